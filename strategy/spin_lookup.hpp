// The cache of the lookup of Percentages.spin_wheel, as the spin loops of the simulated run
// read it. host.cpp looks the operation up, keeps the result and forgets it; its rules are
// written there and nothing else writes these members.
#pragma once

#include "capi/ref.hpp"

#include <cstdint>

namespace chromatrail {

using capi::Ref;

// The result of the last lookup of Percentages.spin_wheel and what keeps it honest.
struct SpinLookup {
    int watcher = -2;  // -2: not registered yet; -1: no watcher to be had, no keeping
    bool valid = false;
    std::uint64_t changes = 0;  // events seen by the watcher
    Ref module;                 // the kept result, or empty
    Ref operation;
    Ref stale_module;  // a forgotten result's references, to be dropped
    Ref stale_operation;
    bool release_pending = false;
    // The namespaces the watcher watches: the module's own, and that of the last module
    // looked up as Percentages. Borrowed: the watcher forgets a namespace at its end.
    PyObject* watched_globals = nullptr;
    PyObject* watched_module = nullptr;
};

// The kept operation, borrowed, while it is certain to be what a new lookup would find:
// kept (the watcher has seen no change of either namespace since) and its module still of
// the module type. nullptr: look it up anew. The pointer is good only until the next call
// into the interpreter; whoever calls it holds a strong reference for the call, which may
// rebind it.
inline PyObject* kept_spin_operation(const SpinLookup& lookup) noexcept {
    return lookup.valid && PyModule_CheckExact(lookup.module.get()) ? lookup.operation.get() : nullptr;
}

}  // namespace chromatrail
