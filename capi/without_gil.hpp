// Long C++ work with the interpreter's lock released, taking it back now and then to let
// signal handlers run (Ctrl+C raises KeyboardInterrupt within milliseconds, not after the work).
//
//     Result result = capi::without_gil([](const capi::SignalCheck& check_signals) {
//         return engine_work(check_signals);  // calls check_signals() every few milliseconds
//     });
//
// The body runs without the lock: it must not touch the interpreter. check_signals() takes the
// lock back, runs the pending signal handlers (PyErr_CheckSignals) and releases it again; when
// a handler raised, it throws SignalRaised, which unwinds the body. Once the lock is back for
// good, without_gil turns that into PyError (the handler's exception is set); every other
// exception of the body is thrown again, with the lock held. The lock is taken back inside the
// handler, and the exception thrown on from there: no std::exception_ptr, whose copy and
// release are symbols of a newer C++ runtime (CXXABI_1.3.13) than the wheel may need.
//
// The lock is taken back by plain statements, never by a destructor: once the runtime is
// finalizing, CPython ends a thread that asks for the lock (a daemon thread at exit) by
// pthread_exit inside PyEval_RestoreThread, and that forced unwind must pass through the body
// and every frame above it (capi/unwind.hpp).
#pragma once

#include "capi/ref.hpp"
#include "capi/unwind.hpp"

#include <optional>
#include <utility>

namespace capi {

// A signal handler raised while the lock was released: its exception waits in the thread state.
struct SignalRaised {};

// The lock of this thread while it is released: saved by release(), taken back by take_back().
class ReleasedGil {
public:
    ReleasedGil() noexcept = default;
    ReleasedGil(const ReleasedGil&) = delete;
    ReleasedGil& operator=(const ReleasedGil&) = delete;
    ~ReleasedGil() = default;  // takes nothing back: see the top of this file

    void release() noexcept { state_ = PyEval_SaveThread(); }

    // Takes the lock back. A forced unwind from it goes on with the lock not held (state_ is
    // gone with the thread).
    void take_back() {
        PyThreadState* const state = std::exchange(state_, nullptr);
        passing_forced_unwind([state] { PyEval_RestoreThread(state); });
    }

    // Runs the pending signal handlers with the lock held; true when one of them raised.
    bool signal_raised() {
        take_back();
        const bool raised = PyErr_CheckSignals() != 0;
        release();
        return raised;
    }

private:
    PyThreadState* state_ = nullptr;
};

// What the body calls to let signal handlers run.
class SignalCheck {
public:
    explicit SignalCheck(ReleasedGil& released) noexcept : released_(released) {}
    void operator()() const {
        if (released_.signal_raised()) {
            throw SignalRaised{};
        }
    }

private:
    ReleasedGil& released_;
};

// body(check_signals) without the lock; its result, or PyError when a signal handler raised.
template <class Body>
auto without_gil(Body&& body) {
    ReleasedGil released;
    const SignalCheck check(released);
    std::optional<decltype(body(check))> result;
    released.release();
    catching_all([&] { result.emplace(std::forward<Body>(body)(check)); },
                 [&released] {
                     released.take_back();
                     try {
                         throw;
                     } catch (const SignalRaised&) {
                         throw PyError();  // the lock is back: the handler's exception is set
                     }
                 });
    released.take_back();
    return std::move(*result);
}

}  // namespace capi
