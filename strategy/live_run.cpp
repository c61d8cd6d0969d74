// The live run: one stake per spin on the colour of the last winning number, from the set-up
// to the report. live_run() makes a LiveRun afresh for every call and takes it through its
// steps in this order; nothing of it outlives the call:
//
//   set-up        clock, number lists, rounded limits, unit values and table maximums
//   light wait    mute once and one pair of notices while the table is lit
//   graph start   with liveStats only
//   spin loop     while the goal is ahead, the balance above the loss floor and the stake
//                 fits the table: the series point and the stake (colour, chips, debit), then
//                 the settlement (even-money credit, la partage refund)
//   final point   and the outcome ("Won", "Lost", "Tied", "Table Limit")
//   finish        duration and date, stored series and record, report, graph hand-over
//
// Whatever a step calls may raise: capi::PyError then ends the run at once, and the
// interpreter's exception reaches the caller as it was.

#include "capi/call.hpp"
#include "strategy/callables.hpp"
#include "strategy/host.hpp"
#include "strategy/money_py.hpp"
#include "strategy/py.hpp"
#include "strategy/state.hpp"

#include <cstddef>
#include <cstdlib>
#include <utility>

#ifndef CHROMATRAIL_DEFAULT_FROM_ADDR
#error "CHROMATRAIL_DEFAULT_FROM_ADDR must be defined by the build"
#endif

namespace chromatrail {

namespace {

using capi::Ref;
using py::Obj;

constexpr long kLastQuestion = 13;  // the zero re-query asks with n = 1 to 12

// A stake of 0 or less would leave the balance where it is, so the run would never end.
void refuse_empty_stake(PyObject* base_unit) {
    Ref stake = py::round2(base_unit);
    if (py::le(stake, state().zero)) {
        refusal::empty_stake(base_unit, stake.get());
    }
}

// One line on standard output about a host answer that is not a winning number.
void report_not_a_number(PyObject* answer, const char* consequence) {
    Ref line = capi::steal_or_throw(PyUnicode_FromFormat(
        "Chromatrail: the host gave %R as the winning number, which is not 0 to 36; %s", answer, consequence));
    host::print(line);
}

// The report's sender address: the environment variable CHROMATRAIL_FROM_ADDR when it is set
// and not empty, read at every run; otherwise the address fixed when the module was built.
Ref sender_address() {
#ifdef _WIN32
    wchar_t* value = nullptr;
    std::size_t length = 0;
    if (_wdupenv_s(&value, &length, L"CHROMATRAIL_FROM_ADDR") == 0 && value != nullptr) {
        Ref text = value[0] != L'\0' ? Ref::steal(PyUnicode_FromWideChar(value, -1)) : Ref();
        std::free(value);
        if (text || PyErr_Occurred()) {
            return capi::steal_or_throw(text.release());
        }
    }
#else
    const char* value = std::getenv("CHROMATRAIL_FROM_ADDR");
    if (value != nullptr && value[0] != '\0') {
        return capi::steal_or_throw(PyUnicode_DecodeFSDefault(value));
    }
#endif
    return capi::text(CHROMATRAIL_DEFAULT_FROM_ADDR);
}

class LiveRun {
public:
    explicit LiveRun(const LiveRunArgs& args) noexcept : in(args) {}

    void set_up();
    void light_wait();
    void start_graph();
    void spin_loop();
    void final_point();
    void name_outcome();
    void finish();

private:
    // The stop levels. goal_balance: initial_balance + goal. lowest_balance: the loss floor
    // initial_balance - max_loss plus one stake, the lowest balance that may still stake.
    Ref goal_balance();
    Ref lowest_balance();
    bool goal_ahead();        // balance < goal_balance
    bool above_loss_floor();  // balance >= lowest_balance
    bool stake_fits();        // round(base_unit, 2) <= the colour-bet maximum

    bool live_stats() const { return py::truth(in.liveStats); }
    void append_point();         // spins += [spin - 1]; balances += [balance]
    void show_point(Obj stake);  // update_graph with the run's series, then keep_alive

    void refuse_plain_stuck_stake();  // before the chips of a stake of plain numbers
    void place_stake();
    void settle_spin();
    PyObject* colour_of(Obj number);  // the red or black text, or nullptr for any other number

    const LiveRunArgs& in;  // the 11 arguments, borrowed from the caller; `number` is never read

    Ref goal;      // rounded at set-up
    Ref max_loss;  // rounded at set-up
    Ref start;     // time.time() at set-up
    Ref red_numbers;
    Ref black_numbers;
    Ref balance;
    Ref spin;      // settled spins plus one
    Ref spins;     // graph x-values, grown in place
    Ref balances;  // graph y-values, grown in place
    bool first_round = true;
    Ref unit_counts_dict;
    Ref max_bets;
    Ref max_color;
    Ref live_graph = Ref::new_ref(Py_None);
    Ref result = Ref::new_ref(Py_None);  // last winning number read; the outcome text at the end

    // The most recent stake. The colour texts are the module's constants (borrowed).
    PyObject* color_bet = nullptr;
    Ref bet_amount;
    bool stake_unsettled = false;  // placed and not yet settled: a stake is credited at most once

    PyObject* color_win = nullptr;  // colour of the most recent red or black number
};

// ---------------------------------------------------------------------------------------
// Set-up, light wait, graph start.

void LiveRun::set_up() {
    const State& s = state();
    start = host::time_now();
    red_numbers = capi::steal_or_throw(PySequence_List(s.red_numbers.get()));
    black_numbers = capi::steal_or_throw(PySequence_List(s.black_numbers.get()));
    balance = py::round2(in.initial_balance);
    max_loss = py::round2(in.max_loss);
    goal = py::round2(in.goal);
    refusal::check_loss_limit(max_loss.get(), in.max_loss);  // +inf: the run could never stop on a loss
    spin = Ref::new_ref(s.one.get());
    spins = capi::steal_or_throw(PyList_New(0));
    balances = capi::steal_or_throw(PyList_New(0));
    first_round = true;
    unit_counts_dict = host::find_best_combination(in.casino, in.table, in.currency, in.base_unit, in.version);
    max_bets = host::max_bets(in.casino, in.table);
    max_color = capi::steal_or_throw(PyObject_GetItem(max_bets.get(), s.six.get()));
}

// Mutes once and gives one pair of spoken notices, 7 seconds apart, while the host says
// the table is lit; then asks again without pause until it is not.
void LiveRun::light_wait() {
    bool mute_called = false;
    bool message_told = false;
    for (;;) {
        capi::require(PyErr_CheckSignals());
        if (!py::truth(host::is_light(in.casino, in.table))) {
            return;
        }
        if (!mute_called) {
            host::mute(in.casino, in.table);
            mute_called = true;
        }
        if (!message_told) {
            host::speak_message();
            host::sleep(state().seven);
            host::speak_message();
            message_told = true;
        }
    }
}

void LiveRun::start_graph() {
    if (!live_stats()) {
        return;
    }
    const State& s = state();
    live_graph = host::new_live_graph(in.initial_balance);
    Ref first_x = py::list_of({s.zero});
    Ref first_y = py::list_of({in.initial_balance});
    host::update_graph(live_graph, first_x, first_y, s.zero);
    host::keep_alive(live_graph);
}

// ---------------------------------------------------------------------------------------
// The spin loop and its stop test.

Ref LiveRun::goal_balance() { return py::add(in.initial_balance, goal); }

Ref LiveRun::lowest_balance() {
    Ref floor = py::sub(in.initial_balance, max_loss);
    Ref stake = py::round2(in.base_unit);
    return py::add(floor, stake);
}

bool LiveRun::goal_ahead() {
    Ref level = goal_balance();
    return py::lt(balance, level);
}

bool LiveRun::above_loss_floor() {
    Ref lowest = lowest_balance();
    return py::ge(balance, lowest);
}

bool LiveRun::stake_fits() {
    Ref stake = py::round2(in.base_unit);
    return py::le(stake, max_color);
}

void LiveRun::append_point() {
    Ref x = py::sub(spin, state().one);
    capi::require(PyList_Append(spins.get(), x.get()));
    capi::require(PyList_Append(balances.get(), balance.get()));
}

void LiveRun::show_point(Obj stake) {
    host::update_graph(live_graph, spins, balances, stake);
    host::keep_alive(live_graph);
}

// A stake that would leave the balance unchanged could never end the run. With plain numbers
// and the interpreter's round the debit runs no code of the caller's, so it is tried before
// any chip is placed; if it fails (an int too large for a float), it is made again at its
// place, where its error belongs. With other number types it is their own code and keeps its
// place after the chips; the refusal follows it (place_stake).
void LiveRun::refuse_plain_stuck_stake() {
    if (!state().round_is_builtin || !refusal::plain(in.base_unit) || !refusal::plain(balance.get())) {
        return;
    }
    Ref stake = py::round2(in.base_unit);
    Ref debited;
    try {
        Ref debit = py::sub(balance, stake);
        debited = py::round2(debit);
    } catch (const capi::PyError&) {
        PyErr_Clear();
        return;
    }
    refusal::check_debit(debited.get(), balance.get(), stake.get());
}

void LiveRun::spin_loop() {
    for (;;) {
        capi::require(PyErr_CheckSignals());
        if (!goal_ahead() || !above_loss_floor() || !stake_fits()) {
            return;
        }
        if (py::truth(host::can_I_bet(in.casino, in.table))) {
            refuse_plain_stuck_stake();
            append_point();
            if (live_stats()) {
                Ref stake = py::round2(in.base_unit);
                show_point(stake);
            }
            place_stake();
        }
        if (!py::truth(host::bet_time_closed(in.casino, in.table))) {
            continue;
        }
        if (py::truth(host::can_I_bet(in.casino, in.table))) {
            settle_spin();
        }
    }
}

// ---------------------------------------------------------------------------------------
// The stake of one pass: the colour of the last winning number, the chips, the debit.

PyObject* LiveRun::colour_of(Obj number) {
    const State& s = state();
    if (py::contains(red_numbers, number)) {
        return s.red_text.get();
    }
    if (py::contains(black_numbers, number)) {
        return s.black_text.get();
    }
    return nullptr;
}

void LiveRun::place_stake() {
    const State& s = state();

    // First reading, at the first stake of the run only.
    if (first_round) {
        if (py::eq(in.table, s.instant_roulette)) {
            result = host::randint(s.one, s.thirty_six);
        } else {
            result = host::result_check(in.casino, in.table, s.one);
        }
        first_round = false;
    }

    // Colour choice. After a zero, ask again for a number that is not zero; red if none comes.
    PyObject* colour = nullptr;
    bool zero = py::eq(result, s.zero);
    if (zero) {
        for (long i = 1; zero && i < kLastQuestion; ++i) {
            Ref n = capi::steal_or_throw(PyLong_FromLong(i));
            result = host::result_check(in.casino, in.table, n);
            zero = py::eq(result, s.zero);
        }
        if (zero) {
            colour = s.red_text.get();
        }
    }
    if (colour == nullptr) {
        colour = colour_of(result);
    }
    if (colour == nullptr) {
        // No colour to stake on: no chip is placed and nothing is debited.
        report_not_a_number(result.get(), "no stake on this spin");
        return;
    }

    // Chips: for each unit value, select it once, then one colour click per unit.
    color_bet = colour;
    Ref items = capi::call_method(unit_counts_dict, s.names.items.get());
    Ref iterator = capi::steal_or_throw(PyObject_GetIter(items.get()));
    while (Ref item = capi::next(iterator.get())) {
        auto [unit_value, count] = py::unpack_pair(item);
        host::click_at_base_unit(in.casino, in.table, in.currency, unit_value, balance, in.initial_balance, in.version);
        Ref clicks = capi::call(s.range, count);
        Ref click_iterator = capi::steal_or_throw(PyObject_GetIter(clicks.get()));
        while (Ref click = capi::next(click_iterator.get())) {
            if (colour == s.red_text.get()) {
                host::click_on_red(in.casino, in.table);
            } else {
                host::click_on_black(in.casino, in.table);
            }
        }
    }

    // Debit; refused when it leaves the balance unchanged.
    bet_amount = py::round2(in.base_unit);
    Ref debit = py::sub(balance, bet_amount);
    Ref debited = py::round2(debit);
    refusal::check_debit(debited.get(), balance.get(), bet_amount.get());
    balance = std::move(debited);
    stake_unsettled = true;
}

// ---------------------------------------------------------------------------------------
// Settlement of a spin: even-money win, la partage refund. The winning number is asked its
// questions in this order, each by its own comparison: red, then black; for a stake on the
// colour that won, whether it is not 0; on a la partage table, whether it is 0. An answer
// that is neither red nor black is asked once more whether it is 0: if not, it is no winning
// number, reported, and credits nothing.

void LiveRun::settle_spin() {
    const State& s = state();
    spin = py::add(spin, s.one);
    result = host::result_check(in.casino, in.table, s.one);

    PyObject* colour = colour_of(result);
    bool winning_number = true;
    if (colour != nullptr) {
        color_win = colour;
    } else if (!py::eq(result, s.zero)) {
        report_not_a_number(result.get(), "nothing is credited for this spin");
        winning_number = false;
    }
    // Only a stake not yet settled is credited, and only on a winning number.
    const bool credit = stake_unsettled && winning_number;
    stake_unsettled = false;

    // Win: the stake comes back with an equal win.
    if (credit && color_bet == color_win && py::ne(result, s.zero)) {
        Ref won = py::mul(s.two, bet_amount);
        Ref credited = py::add(balance, won);
        balance = py::round2(credited);
    }

    // La partage: half the stake back when zero wins. Asked at every settlement.
    Ref tables = host::la_partage_tables();
    if (py::contains(tables, in.table) && py::eq(result, s.zero) && credit) {
        Ref half = py::mul(s.half, bet_amount);
        Ref refund = py::round2(half);
        balance = py::add(balance, refund);  // not rounded again
    }
}

// ---------------------------------------------------------------------------------------
// After the loop: the final point and the outcome.

void LiveRun::final_point() {
    append_point();
    if (live_stats()) {
        show_point(state().zero);
    }
}

void LiveRun::name_outcome() {
    const State& s = state();
    Ref level = goal_balance();
    if (py::ge(balance, level)) {
        result = Ref::new_ref(s.won.get());
        return;
    }
    Ref lowest = lowest_balance();
    if (py::lt(balance, lowest) && py::ne(balance, in.initial_balance)) {
        result = Ref::new_ref(s.lost.get());
        return;
    }
    result = Ref::new_ref(py::eq(balance, in.initial_balance) ? s.tied.get() : s.table_limit.get());
}

// ---------------------------------------------------------------------------------------
// The end: duration and date, the stored series and run record, the report e-mail, and the
// hand-over to the graph window.

void LiveRun::finish() {
    const State& s = state();

    // Duration in whole seconds, the fraction dropped.
    Ref end = host::time_now();
    Ref elapsed = py::sub(end, start);
    Ref seconds = py::to_int(elapsed);
    Ref total_time = host::format_time(seconds);
    Ref formatted_date = host::today_text(s.date_format);

    host::save_balance(spins);
    host::save_balance(balances);
    Ref record = py::list_of({formatted_date, in.casino, s.strategy_name, in.base_unit, in.initial_balance, goal,
                              balance, result, total_time});
    host::save_data(record);

    const host::Report report{in.casino,   in.table,         in.to_addr,           result.get(),
                              in.currency, in.base_unit,     in.initial_balance,   balance.get(),
                              goal.get(),  total_time.get(), s.strategy_name.get()};
    Ref from_addr = sender_address();
    host::send_email(report, from_addr);

    if (live_stats()) {
        host::run_graph(live_graph);
    }
}

}  // namespace

Ref live_run(const LiveRunArgs& args) {
    refuse_empty_stake(args.base_unit);
    LiveRun run(args);
    run.set_up();
    run.light_wait();
    run.start_graph();
    run.spin_loop();
    run.final_point();
    run.name_outcome();
    run.finish();
    return Ref::new_ref(Py_None);
}

}  // namespace chromatrail
