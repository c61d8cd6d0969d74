// The stake of one pass: the colour of the last winning number, the chips, the debit.

#include "strategy/live_run.hpp"

#include "strategy/host.hpp"
#include "strategy/interp.hpp"
#include "strategy/loaded.hpp"

namespace chromatrail {

namespace {

constexpr long kLastQuestion = 13;  // the zero re-query asks with n = 1 to 12

}  // namespace

bool report_not_a_number(PyObject* answer, const char* consequence) noexcept {
    Ref line = Ref::steal(PyUnicode_FromFormat(
        "Chromatrail: the host gave %R as the winning number, which is not 0 to 36; %s", answer, consequence));
    return line && host::print(line.get());
}

bool LiveRun::place_stake() noexcept {
    const Loaded& l = loaded();

    // First reading, at the first stake of the run only.
    if (first_round) {
        const int instant = interp::compare(in.table, Py_EQ, l.instant_roulette);
        if (instant < 0) {
            return false;
        }
        result = instant ? host::randint(l.one, l.thirty_six) : host::result_check(in.casino, in.table, l.one);
        if (!result) {
            return false;
        }
        first_round = false;
    }

    // Colour choice. After a zero, ask again for a number that is not zero; red if none comes.
    PyObject* colour = nullptr;
    int zero = interp::compare(result.get(), Py_EQ, l.zero);
    if (zero < 0) {
        return false;
    }
    if (zero) {
        for (long i = 1; zero && i < kLastQuestion; ++i) {
            Ref n = Ref::steal(PyLong_FromLong(i));
            if (!n || !(result = host::result_check(in.casino, in.table, n.get()))) {
                return false;
            }
            if ((zero = interp::compare(result.get(), Py_EQ, l.zero)) < 0) {
                return false;
            }
        }
        if (zero) {
            colour = l.red_text;
        }
    }
    if (colour == nullptr) {
        const int red = interp::contains(red_numbers.get(), result.get());
        const int black = red == 0 ? interp::contains(black_numbers.get(), result.get()) : 0;
        if (red < 0 || black < 0) {
            return false;
        }
        colour = red ? l.red_text : black ? l.black_text : nullptr;
    }
    if (colour == nullptr) {
        // No colour to stake on: no chip is placed and nothing is debited.
        return report_not_a_number(result.get(), "no stake on this spin");
    }

    // Chips: for each unit value, select it once, then one colour click per unit.
    color_bet = colour;
    Ref items = Ref::steal(PyObject_CallMethodNoArgs(unit_counts_dict.get(), l.names.items));
    Ref iterator = items ? Ref::steal(PyObject_GetIter(items.get())) : Ref();
    if (!iterator) {
        return false;
    }
    while (Ref item = Ref::steal(PyIter_Next(iterator.get()))) {
        Ref base_unit_1;
        Ref count;
        if (!interp::unpack_pair(item.get(), base_unit_1, count)) {
            return false;
        }
        if (!host::click_at_base_unit(in.casino, in.table, in.currency, base_unit_1.get(), balance.get(),
                                      in.initial_balance, in.version)) {
            return false;
        }
        Ref clicks = Ref::steal(PyObject_CallOneArg(l.range, count.get()));
        Ref click_iterator = clicks ? Ref::steal(PyObject_GetIter(clicks.get())) : Ref();
        if (!click_iterator) {
            return false;
        }
        while (Ref click = Ref::steal(PyIter_Next(click_iterator.get()))) {
            const bool clicked = colour == l.red_text ? static_cast<bool>(host::click_on_red(in.casino, in.table))
                                                      : static_cast<bool>(host::click_on_black(in.casino, in.table));
            if (!clicked) {
                return false;
            }
        }
        if (PyErr_Occurred()) {
            return false;
        }
    }
    if (PyErr_Occurred()) {
        return false;
    }

    // Debit.
    bet_amount = interp::round2(in.base_unit);
    if (!bet_amount) {
        return false;
    }
    Ref debited = interp::subtract(balance.get(), bet_amount.get());
    Ref rounded = debited ? interp::round2(debited.get()) : Ref();
    if (!rounded) {
        return false;
    }
    balance = std::move(rounded);
    stake_unsettled = true;
    return true;
}

}  // namespace chromatrail
