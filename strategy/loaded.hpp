// What the Chromatrail module makes at load and every call reads: the module's namespace,
// the builtins looked up at load, the interned names and the fixed numbers.
// Written only by the module's execute step; read-only afterwards.
//
// Every pointer here is a strong reference (the module object and its namespace through
// the module guard), so that nothing a call keeps or compares can be freed and replaced by
// another object at the same address. What a load looks up (the builtins, the module's own
// simulator) is looked up again by every load; a failed load drops it.
#pragma once

#include "capi/ref.hpp"
#include "engine/roulette.hpp"

#include <array>

namespace chromatrail {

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
#define CHROMATRAIL_DECLARE_NAME(n) PyObject* n = nullptr;
    CHROMATRAIL_NAMES(CHROMATRAIL_DECLARE_NAME)
#undef CHROMATRAIL_DECLARE_NAME
};

using roulette::kBlackNumbers;
using roulette::kRedNumbers;

struct Loaded {
    PyObject* module = nullptr;    // the one module object of the process (held by the guard)
    PyObject* globals = nullptr;   // its namespace (held by the module)
    PyObject* builtins = nullptr;  // the interpreter's builtins namespace at load
    PyObject* round = nullptr;     // builtins looked up at load
    PyObject* range = nullptr;
    PyObject* max = nullptr;
    // True when `round` is the interpreter's own builtin, whose results the fast path of the
    // simulated run reproduces; a replacement is called as it is, on the general path.
    bool round_is_builtin = false;
    Names names;

    // Fixed numbers.
    std::array<PyObject*, 18> red{};
    std::array<PyObject*, 18> black{};
    PyObject* zero = nullptr;
    PyObject* one = nullptr;
    PyObject* two = nullptr;
    PyObject* six = nullptr;
    PyObject* seven = nullptr;
    PyObject* thirteen = nullptr;
    PyObject* thirty_six = nullptr;
    PyObject* hundred = nullptr;
    PyObject* thousand = nullptr;
    PyObject* half = nullptr;        // 0.5
    PyObject* float_zero = nullptr;  // 0.0

    // Texts.
    PyObject* yes = nullptr;
    PyObject* no = nullptr;
    PyObject* red_text = nullptr;
    PyObject* black_text = nullptr;
    PyObject* strategy_name = nullptr;  // "Chromatrail"
    PyObject* won = nullptr;            // outcome texts of a live run
    PyObject* lost = nullptr;
    PyObject* tied = nullptr;
    PyObject* table_limit = nullptr;
    PyObject* instant_roulette = nullptr;    // "Instant Roulette"
    PyObject* date_format = nullptr;         // "%d/%m/%Y"
    PyObject* probability_notice = nullptr;  // "Please wait while calculating the probability ..."
    PyObject* search_notice = nullptr;       // "Please wait while calculating the optimal base unit ..."

    // The module's own Chromatrail_Simulator function, to tell it from a rebound attribute.
    PyObject* own_simulator = nullptr;
};

// The module's load-time values. Valid once the execute step has run.
const Loaded& loaded() noexcept;

}  // namespace chromatrail
