// Long C++ work with the interpreter's lock released, taking it back now and then to let
// signal handlers run (Ctrl+C raises KeyboardInterrupt within milliseconds, not after the work).
//
//     Ref result = capi::without_gil([](const capi::SignalCheck& check_signals) {
//         return engine_work(check_signals);  // calls check_signals() every few milliseconds
//     });
//
// The body runs without the lock: it must not touch the interpreter. check_signals() takes the
// lock back, runs the pending signal handlers (PyErr_CheckSignals) and releases it again; when
// a handler raised, it throws SignalRaised, which unwinds the body. Once the lock is back for
// good, without_gil turns that into PyError (the handler's exception is set); every other
// exception of the body passes through unchanged, with the lock held.
#pragma once

#include "capi/ref.hpp"

#include <utility>

namespace capi {

// A signal handler raised while the lock was released: its exception waits in the thread state.
struct SignalRaised {};

// The lock released for the lifetime of the object, taken back in its destructor.
class WithoutGil {
public:
    WithoutGil() noexcept : state_(PyEval_SaveThread()) {}
    WithoutGil(const WithoutGil&) = delete;
    WithoutGil& operator=(const WithoutGil&) = delete;
    ~WithoutGil() { PyEval_RestoreThread(state_); }

    // Runs the pending signal handlers with the lock held; true when one of them raised.
    bool signal_raised() noexcept {
        PyEval_RestoreThread(state_);
        const bool raised = PyErr_CheckSignals() != 0;
        state_ = PyEval_SaveThread();
        return raised;
    }

private:
    PyThreadState* state_;
};

// What the body calls to let signal handlers run.
class SignalCheck {
public:
    explicit SignalCheck(WithoutGil& released) noexcept : released_(released) {}
    void operator()() const {
        if (released_.signal_raised()) {
            throw SignalRaised{};
        }
    }

private:
    WithoutGil& released_;
};

// body(check_signals) without the lock; its result, or PyError when a signal handler raised.
template <class Body>
auto without_gil(Body&& body) {
    try {
        WithoutGil released;
        const SignalCheck check(released);
        return std::forward<Body>(body)(check);
    } catch (const SignalRaised&) {
        throw PyError();  // the lock is back: the handler's exception is set
    }
}

}  // namespace capi
