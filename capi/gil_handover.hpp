// Letting other threads run during a long loop of C code that holds the GIL.
//
// The interpreter switches threads only where the GIL is dropped: in its eval loop, at a
// blocking call, or where C code drops it. A loop whose every step is C (a spin source such
// as `itertools.cycle(...).__next__`, plain int and float arithmetic) never enters the eval
// loop, so without a hand-over every other thread of the process waits for its end, and so
// does Ctrl+C when the loop runs outside the main thread (only the main thread runs signal
// handlers, and it needs the GIL for that).
//
// A GilHandover is ticked once per step of such a loop. After a slice of work it checks for
// signals and hands the GIL over: PyEval_SaveThread, then at once PyEval_RestoreThread.
// That lets a waiting thread in, not just in theory, because of how CPython 3.12 switches:
// - a thread that waits for the GIL waits on a condition for the switch interval
//   (sys.getswitchinterval(), 5 ms); if that runs out with no switch made, it sets the
//   interpreter's drop request;
// - with the drop request set, drop_gil (FORCE_SWITCHING, on in every build) does not
//   return until another thread has taken the GIL, and our PyEval_RestoreThread then waits
//   its turn like any thread.
// A hand-over without the request wakes the waiter, but this thread takes the GIL back
// first, and the waiter starts a whole new switch interval: hand-overs more frequent than
// the switch interval would keep it out for good. So a slice lasts twice the switch
// interval: the waiter's wait runs out between two hand-overs and the next one lets it in,
// within about three switch intervals (15 ms) of its asking. With no thread waiting a
// hand-over costs two uncontended mutex round trips. (Where the steps run Python code, the
// eval loop lets waiters in already; a hand-over that restarts such a wait delays it by up
// to one switch interval.)
//
// The slice is counted in ticks, so that the clock is read only at a hand-over: the ticks
// of the next slice are those that took a slice at the pace just seen, at most twice as
// many as this slice's (kFirst for the first slice of a loop, at most kMostTicks). The
// switch interval is read at each hand-over with the interpreter's own reader
// (_PyEval_GetSwitchInterval, cpython/ceval.h), so a sys.setswitchinterval() holds here too.
//
// What a tick means for its caller: another thread may run any Python code during it, as it
// may during any call into user code. It may rebind module attributes, mutate lists and
// dicts, end references held only by them, run the dict watchers. So across a tick the
// caller keeps only strong references (capi::Ref) and values of its own: no borrowed
// pointer, no size or index of a mutable container, no result of a lookup that is not
// looked at again after the tick. A signal handler's exception is thrown as PyError, like
// any other error of a step, and unwinds the loop the same way.
#pragma once

#include "capi/ref.hpp"
#include "capi/unwind.hpp"
#include "capi/without_gil.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace capi {

class GilHandover {
public:
    // One step of the loop done. Throws PyError when a signal handler raises.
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
        // Released and taken back by plain steps, never by a destructor (capi/without_gil.hpp).
        ReleasedGil others_run;
        others_run.release();
        others_run.take_back();
        // Twice the switch interval (in microseconds, as sys.setswitchinterval left it; at most
        // a second here).
        const std::uint64_t slice_ns = 2000 * std::min<std::uint64_t>(_PyEval_GetSwitchInterval(), 1'000'000);
        const std::int64_t spent = std::chrono::nanoseconds(worked - resumed_).count();
        const std::uint64_t at_pace = spent > 0 ? ticks_ * slice_ns / static_cast<std::uint64_t>(spent) : kMostTicks;
        ticks_ = std::clamp<std::uint64_t>(at_pace, 1, std::min(2 * ticks_, kMostTicks));
        left_ = ticks_;
        resumed_ = Clock::now();
    }

    std::uint64_t ticks_ = kFirst;  // the ticks of the current slice
    std::uint64_t left_ = kFirst;   // the ticks left of it
    Clock::time_point resumed_ = Clock::now();
};

}  // namespace capi
