"""The off-line tools written in plain Python: what a user would write without the extension.

The benchmark binds `Percentages` and `Spinward` to the same host objects it gives the
Chromatrail module, so that both play the same spins.
"""

Percentages = None  # the host's module, bound by the benchmark
Spinward = None


def Chromatrail_Simulator(base_unit, initial_balance, goal, max_loss):
    initial_balance = round(initial_balance, 2)
    balance = round(initial_balance, 2)
    max_loss = round(max_loss, 2)
    goal = round(goal, 2)
    red_numbers = [1, 3, 5, 7, 9, 12, 14, 16, 18, 19, 21, 23, 25, 27, 30, 32, 34, 36]
    while balance >= initial_balance - max_loss + base_unit and balance < initial_balance + goal:
        result = Percentages.spin_wheel()
        bet_amount = round(base_unit, 2)
        balance = round(balance - bet_amount, 2)
        if result in red_numbers:
            balance = round(balance + round(2 * bet_amount, 2), 2)
    if balance >= initial_balance + goal:
        return "yes"
    return "no"


def _estimate(base_unit, initial_balance, goal, max_loss):
    result = 0
    repetition = 1000
    for _ in range(repetition):
        if Chromatrail_Simulator(base_unit, initial_balance, goal, max_loss) == "yes":
            result += 1
    return round(result * 100 / repetition, 2)


def Chromatrail_Percentage(base_unit, initial_balance, goal, max_loss):
    print("Please wait while calculating the probability ...")
    return _estimate(base_unit, initial_balance, goal, max_loss)


def Chromatrail_Optimal_Base_Unit(casino, table, currency, initial_balance, goal, max_loss):
    print("Please wait while calculating the optimal base unit ...")
    percentages = []
    base_units = Spinward.get_base_units(casino, table, currency)
    for base_unit in base_units:
        if base_unit <= goal and base_unit <= initial_balance and base_unit <= max_loss:
            percentages.append(_estimate(base_unit, initial_balance, goal, max_loss))
        else:
            percentages.append(0.0)
    max_percentage = max(percentages)
    index = percentages.index(max_percentage)
    return base_units[index], max_percentage
