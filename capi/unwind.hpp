// The one unwind that crosses the module boundary: the forced unwind of pthread_exit.
//
// Once the runtime is finalizing, CPython ends every other thread that asks for the GIL (a
// daemon thread at exit: in the eval loop, after a blocking call, at our own hand-over of
// the GIL) by pthread_exit, which unwinds that thread's stack with abi::__forced_unwind,
// C++ frames and CPython's own, up to the thread's start. It is no C++ exception, and it
// must pass. So, on every path from a place where the interpreter may run Python code or
// take the GIL back up to the function that CPython called:
// - no `catch (...)` but that of catching_all() below, which lets the forced unwind go on:
//   a handler that ends it makes glibc abort the process ("FATAL: exception not
//   rethrown"), and one that calls into the interpreter does so without the GIL. Code that
//   must do something on any exception goes through it: capi::run_entry and
//   capi::run_as_call (capi/entry.hpp) turn the exception into the interpreter's,
//   capi::cleaning_up_on_error (capi/call.hpp) releases a resource and lets it go on;
// - no function is noexcept, the entry functions that CPython calls included: the forced
//   unwind meets a noexcept frame as any exception does, with std::terminate;
// - no destructor takes the GIL back or calls into the interpreter: destructors are
//   noexcept, and one run while another exception unwinds cannot pass a second one. The
//   destructors that run during the forced unwind see no thread state (holds_gil() is
//   false) and leave the interpreter alone: a Ref leaves its reference to the process's end.
// Frames that run no Python code (arithmetic, argument binding, a traceback entry) may stay
// noexcept.
//
// abi::__forced_unwind is the C++ face that libstdc++ gives this unwind; its handlers below
// are there only with libstdc++ (__GLIBCXX__). The Microsoft runtime ends such a thread
// without unwinding it, and libc++ runs no catch handler during a forced unwind: there the
// two functions are a plain `catch (...)` and a plain call.
#pragma once

#include <version>  // defines __GLIBCXX__ with libstdc++

#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif

// A function never inlined, in the compiler's own spelling (MSVC has no GNU attributes).
#if defined(__GNUC__) || defined(__clang__)
#define CHROMATRAIL_NOINLINE [[gnu::noinline]]
#elif defined(_MSC_VER)
#define CHROMATRAIL_NOINLINE __declspec(noinline)
#else
#define CHROMATRAIL_NOINLINE
#endif

namespace capi {

// The handlers bind abi::__forced_unwind& to the null object that the C++ runtime gives
// for a foreign exception; the reference is never read, and UndefinedBehaviorSanitizer's
// null check is off for these two functions alone (never inlined, so that it stays off).

// body(), or, when a C++ exception leaves it, on_exception() inside its handler (where
// `throw;` and std::current_exception() see it). A forced unwind goes on.
template <class Body, class OnException>
#if defined(__GNUC__) || defined(__clang__)
__attribute__((noinline, no_sanitize("null")))
#endif
auto catching_all(Body&& body, OnException&& on_exception) -> decltype(body()) {
    try {
        return body();
#if defined(__GLIBCXX__)
    } catch (abi::__forced_unwind&) {
        throw;
#endif
    } catch (...) {
        return on_exception();
    }
}

// step(), which may start a forced unwind: the handler passes it on at once. That changes
// nothing in a plain build; under AddressSanitizer the rethrow is where the stack below is
// unpoisoned, as at any throw. ASan does not see a forced unwind start, and the next frame
// of ours that cleans up would otherwise find the red zones of the frames left in place
// below it (a false stack-buffer-overflow).
template <class Step>
#if defined(__GNUC__) || defined(__clang__)
__attribute__((noinline, no_sanitize("null")))
#endif
void passing_forced_unwind(Step&& step) {
#if defined(__GLIBCXX__)
    try {
        step();
    } catch (abi::__forced_unwind&) {
        throw;
    }
#else
    step();
#endif
}

}  // namespace capi
