// What the Chromatrail module makes at load and every call reads: the module's namespace,
// the builtins looked up at load, the interned names, the fixed numbers and texts, the
// module's own simulator and the cache of the spin lookup.
//
// One State is built whole by the execute step (module.cpp), owned by the module guard,
// and read-only afterwards, but for the spin-lookup cache (host.cpp). A failed load first
// undoes what that cache registered with the interpreter (host::forget_spin_registrations),
// then clears the State whole; the next load builds it anew, looking up the builtins as they
// are then.
//
// Every member is a strong reference, so that nothing a call keeps or compares can be
// freed and replaced by another object at the same address.
#pragma once

#include "capi/ref.hpp"
#include "engine/roulette.hpp"
#include "engine/session.hpp"
#include "strategy/spin_lookup.hpp"

#include <array>

namespace chromatrail {

using capi::Ref;

using roulette::kBlackNumbers;
using roulette::kRedNumbers;

// Interned names, one per identifier the module looks up or passes as a keyword.
// clang-format off
#define CHROMATRAIL_NAMES(X)                                                                        \
    X(Spinward) X(Percentages) X(Live_Graph) X(time) X(datetime) X(random) X(Chromatrail_Simulator) \
    X(print) X(find_best_combination) X(max_bets) X(is_light) X(mute) X(speak_message)              \
    X(can_I_bet) X(click_at_base_unit) X(click_on_red) X(click_on_black) X(bet_time_closed)         \
    X(result_check) X(la_partage_tables) X(format_time) X(save_balance) X(save_data)                \
    X(send_email) X(get_base_units) X(spin_wheel) X(LiveGraph) X(update_graph) X(keep_alive)        \
    X(run) X(sleep) X(now) X(date) X(strftime) X(randint) X(from_addr) X(items)
// clang-format on

struct Names {
#define CHROMATRAIL_DECLARE_NAME(n) Ref n;
    CHROMATRAIL_NAMES(CHROMATRAIL_DECLARE_NAME)
#undef CHROMATRAIL_DECLARE_NAME
};

struct State {
    Ref globals;   // the module's namespace
    Ref builtins;  // the interpreter's builtins namespace at load
    Ref round;     // builtins looked up at load
    Ref range;
    Ref max;
    // True when `round` is the interpreter's own builtin, whose results the fast path of the
    // simulated run reproduces; a replacement is called as it is, on the general path.
    bool round_is_builtin = false;
    Names names;

    // Fixed numbers and texts, made from the tables below.
    Ref red_numbers;  // tuples of kRedNumbers and kBlackNumbers, in their order
    Ref black_numbers;
    Ref zero, one, two, six, seven, thirty_six, hundred, repetition;
    Ref half, float_zero;
    Ref yes, no, red_text, black_text, strategy_name, won, lost, tied, table_limit, instant_roulette, date_format,
        probability_notice, search_notice;

    // The module's own Chromatrail_Simulator function, to tell it from a rebound attribute.
    Ref own_simulator;

    mutable SpinLookup spin_lookup;
};

struct IntConstant {
    Ref State::*member;
    long value;
};
inline constexpr IntConstant kIntConstants[] = {
    {&State::zero, 0},  {&State::one, 1},         {&State::two, 2},       {&State::six, 6},
    {&State::seven, 7}, {&State::thirty_six, 36}, {&State::hundred, 100}, {&State::repetition, session::kRepetition},
};

struct FloatConstant {
    Ref State::*member;
    double value;
};
inline constexpr FloatConstant kFloatConstants[] = {{&State::half, roulette::kLaPartageShare},
                                                    {&State::float_zero, 0.0}};

// Texts, interned.
struct TextConstant {
    Ref State::*member;
    const char* text;
};
inline constexpr TextConstant kTextConstants[] = {
    {&State::yes, "yes"},
    {&State::no, "no"},
    {&State::red_text, "red"},
    {&State::black_text, "black"},
    {&State::strategy_name, "Chromatrail"},
    {&State::won, "Won"},  // outcome texts of a live run
    {&State::lost, "Lost"},
    {&State::tied, "Tied"},
    {&State::table_limit, "Table Limit"},
    {&State::instant_roulette, "Instant Roulette"},
    {&State::date_format, "%d/%m/%Y"},
    {&State::probability_notice, "Please wait while calculating the probability ..."},
    {&State::search_notice, "Please wait while calculating the optimal base unit ..."},
};

// The module's State. Throws RuntimeError, as PyError, when the module is not loaded.
const State& state();

}  // namespace chromatrail
