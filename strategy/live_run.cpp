#include "strategy/callables.hpp"

namespace chromatrail {

capi::Ref live_run(const LiveRunArgs&) noexcept {
    PyErr_SetString(PyExc_NotImplementedError, "Chromatrail_Strategy: the live run is not built yet");
    return {};
}

}  // namespace chromatrail
