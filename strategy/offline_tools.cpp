#include "strategy/callables.hpp"

namespace chromatrail {

namespace {
capi::Ref not_built(const char* what) noexcept {
    PyErr_Format(PyExc_NotImplementedError, "%s is not built yet", what);
    return {};
}
}  // namespace

capi::Ref simulated_run(const MoneyArgs&) noexcept { return not_built("Chromatrail_Simulator: the simulated run"); }

capi::Ref goal_probability(const MoneyArgs&) noexcept {
    return not_built("Chromatrail_Percentage: the goal probability estimate");
}

capi::Ref optimal_base_unit(const SearchArgs&) noexcept {
    return not_built("Chromatrail_Optimal_Base_Unit: the optimal base unit search");
}

}  // namespace chromatrail
