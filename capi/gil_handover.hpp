// Letting other threads run during a long loop of C code that holds the GIL.
//
// The interpreter switches threads only where the GIL is dropped: in its eval loop, at a
// blocking call, or where C code drops it. A loop whose every step is C (a spin source such
// as `itertools.cycle(...).__next__`, plain int and float arithmetic) never enters the eval
// loop, so without a hand-over every other thread of the process waits for its end, and so
// does Ctrl+C when the loop runs outside the main thread (only the main thread runs signal
// handlers, and it needs the GIL for that).
//
// How CPython 3.12 switches, and so what a hand-over has to do:
// - a thread that waits for the GIL waits on a condition for the switch interval
//   (sys.getswitchinterval(), 5 ms); if that runs out with no switch made, it sets the
//   interpreter's drop request, in the eval breaker;
// - the eval loop reads the eval breaker at every call of a Python function and every
//   backward jump. On the drop request it drops the GIL, and drop_gil (FORCE_SWITCHING, on
//   in every build) does not return until another thread has taken it; then it waits its
//   turn like any thread. So a waiting thread runs about one switch interval after it asked.
// - a release without the request (PyEval_SaveThread, then PyEval_RestoreThread at once)
//   wakes the waiter, but the releasing thread takes the GIL back first, and the waiter
//   starts a whole new switch interval: a release of our own, at whatever pace, makes the
//   waiter's wait longer than the eval loop would, never shorter.
// The drop request itself is internal to the interpreter. So a GilHandover does not release
// the GIL itself: after a slice of work it checks for signals and calls `let_others_run`, a
// Python function that does nothing (make_let_others_run). Its call passes through the
// eval loop's own check, which does all the eval loop does between two bytecodes: the
// switch on a drop request, the signal handlers, the pending calls, the garbage collection
// it scheduled, an exception that PyThreadState_SetAsyncExc set for this thread. Where no
// thread asked for the GIL, that call is all a hand-over costs (tens of nanoseconds); a
// waiting thread runs at most one slice after its drop request. A profiler or a tracer sees
// the calls of let_others_run as those of any Python function. The check is the same with
// a spin source that runs Python code, whose own calls pass through it already: the
// hand-over never starts a waiter's wait anew. Only a loop run at the recursion limit, where
// that call would raise RecursionError, releases the GIL itself, every two switch intervals:
// a waiter's wait starts anew at a release, runs out before the next one, and that release
// waits until the waiter took the GIL.
//
// The slice is counted in ticks, so that the clock is read only at a hand-over: the ticks
// of the next slice are those that took a slice at the pace just seen, at most twice as
// many as this slice's (kFirst for the first slice of a loop, at most kMostTicks). A slice
// is a 200th of the switch interval (25 microseconds by default), read at each hand-over
// with the interpreter's own reader (_PyEval_GetSwitchInterval, cpython/ceval.h), so that a
// sys.setswitchinterval() holds here too.
//
// What a tick means for its caller: another thread may run any Python code during it, as it
// may during any call into user code, and this thread may run a signal handler, a pending
// call or a finalizer. They may rebind module attributes, mutate lists and dicts, end
// references held only by them, run the dict watchers. So across a tick the caller keeps
// only strong references (capi::Ref) and values of its own: no borrowed pointer, no size or
// index of a mutable container, no result of a lookup that is not looked at again after the
// tick. An exception of the check (a signal handler's, an asynchronous one) is thrown as
// PyError, like any other error of a step, and unwinds the loop the same way; its traceback
// starts where it would have with the check made in C, without an entry for let_others_run.
//
// At exit the interpreter ends a daemon thread that takes the GIL back in the check by
// pthread_exit; that forced unwind passes through the call as through a call of a Python
// spin source (capi/unwind.hpp).
#pragma once

#include "capi/ref.hpp"
#include "capi/unwind.hpp"
#include "capi/without_gil.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace capi {

// `let_others_run`, the function a GilHandover calls, as a function of the module `module_name`:
// made once, at the module's load.
inline Ref make_let_others_run(const char* module_name) {
    Ref globals = steal_or_throw(PyDict_New());
    Ref name = steal_or_throw(PyUnicode_FromString(module_name));
    require(PyDict_SetItemString(globals.get(), "__name__", name.get()));
    Ref defined =
        steal_or_throw(PyRun_String("def let_others_run():\n    pass\n", Py_file_input, globals.get(), globals.get()));
    PyObject* function = PyDict_GetItemString(globals.get(), "let_others_run");  // borrowed
    if (function == nullptr || !PyFunction_Check(function)) {
        PyErr_SetString(PyExc_SystemError, "let_others_run is not defined");
        throw PyError();
    }
    return Ref::new_ref(function);
}

class GilHandover {
public:
    // `let_others_run` is borrowed: made by make_let_others_run, it outlives the loop.
    explicit GilHandover(PyObject* let_others_run) noexcept : let_others_run_(let_others_run) {}

    // One step of the loop done. Throws PyError when the check raises.
    void tick() {
        if (--left_ != 0) [[likely]] {
            return;
        }
        hand_over();
    }

private:
    using Clock = std::chrono::steady_clock;
    static constexpr std::uint64_t kFirst = 1024;
    static constexpr std::uint64_t kMostTicks = std::uint64_t{1} << 24;

    CHROMATRAIL_NOINLINE void hand_over() {
        const Clock::time_point worked = Clock::now();
        require(PyErr_CheckSignals());
        // The switch interval (in microseconds, as sys.setswitchinterval left it; at most a
        // second here), in nanoseconds.
        const std::uint64_t interval_ns = 1000 * std::min<std::uint64_t>(_PyEval_GetSwitchInterval(), 1'000'000);
        if (room_for_a_frame()) [[likely]] {
            check_eval_breaker();
        } else if (std::chrono::nanoseconds(worked - released_).count() >= static_cast<std::int64_t>(2 * interval_ns)) {
            release_and_take_back();
        }
        const std::uint64_t slice_ns = interval_ns / 200;
        const std::int64_t spent = std::chrono::nanoseconds(worked - resumed_).count();
        const std::uint64_t at_pace = spent > 0 ? ticks_ * slice_ns / static_cast<std::uint64_t>(spent) : kMostTicks;
        ticks_ = std::clamp<std::uint64_t>(at_pace, 1, std::min(2 * ticks_, kMostTicks));
        left_ = ticks_;
        resumed_ = Clock::now();
    }

    // Whether the call of let_others_run stays within the recursion limits: a loop run at the
    // limit must not fail for a frame of the hand-over's own.
    static bool room_for_a_frame() noexcept {
        const PyThreadState* const tstate = PyThreadState_Get();
        return tstate->py_recursion_remaining > 0 && tstate->c_recursion_remaining > 0;
    }

    // let_others_run(); an exception of it loses the traceback entry of that frame.
    void check_eval_breaker() {
        PyObject* result = nullptr;
        passing_forced_unwind([&] { result = PyObject_CallNoArgs(let_others_run_); });
        if (result != nullptr) [[likely]] {
            Py_DECREF(result);
            return;
        }
        PyObject* const error = PyErr_GetRaisedException();
        if (error != nullptr) {
            PyObject* const traceback = PyException_GetTraceback(error);
            if (traceback != nullptr && PyTraceBack_Check(traceback)) {
                const auto* const entry = reinterpret_cast<PyTracebackObject*>(traceback);
                Ref code = Ref::steal(reinterpret_cast<PyObject*>(PyFrame_GetCode(entry->tb_frame)));
                if (code.get() == PyFunction_GET_CODE(let_others_run_)) {
                    PyObject* const rest = reinterpret_cast<PyObject*>(entry->tb_next);
                    static_cast<void>(
                        PyException_SetTraceback(error, rest != nullptr ? rest : Py_None));  // cannot fail
                }
            }
            Py_XDECREF(traceback);
        }
        PyErr_SetRaisedException(error);
        throw PyError();
    }

    // Without room for that frame: the GIL released and taken back at once, after two switch
    // intervals since the last time. A waiting thread's drop request has come meanwhile, and
    // the release waits until it took the GIL (see the top of this file).
    void release_and_take_back() {
        // Released and taken back by plain steps, never by a destructor (capi/without_gil.hpp).
        ReleasedGil others_run;
        others_run.release();
        others_run.take_back();
        released_ = Clock::now();
    }

    PyObject* let_others_run_;
    std::uint64_t ticks_ = kFirst;  // the ticks of the current slice
    std::uint64_t left_ = kFirst;   // the ticks left of it
    Clock::time_point resumed_ = Clock::now();
    Clock::time_point released_ = resumed_;  // the last release_and_take_back()
};

}  // namespace capi
