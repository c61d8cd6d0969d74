// The boundary between CPython and the C++ code behind a callable: no C++ exception
// crosses it, and every exception that leaves gets the callable's traceback entry.
//
// One unwind is no C++ exception and does cross it: the forced unwind of pthread_exit
// (abi::__forced_unwind). Once the runtime is finalizing, CPython ends every other thread
// that asks for the GIL (a daemon thread at exit, in the eval loop, in a blocking call, at
// our own hand-over of the GIL) by pthread_exit, which unwinds that thread's stack, C++
// frames and CPython's own, up to the thread's start. So, on every path from a place where
// the interpreter may run Python code or take the GIL back up to the function that CPython
// called:
// - every `catch (...)` is preceded by `catch (abi::__forced_unwind&) { throw; }`: a
//   handler that ends the forced unwind makes glibc abort the process ("FATAL: exception
//   not rethrown"), and one that calls into the interpreter does so without the GIL;
// - no function is noexcept, the entry functions that CPython calls included: the forced
//   unwind meets a noexcept frame as any exception does, with std::terminate;
// - no destructor takes the GIL back or calls into the interpreter: destructors are
//   noexcept, and one run while another exception unwinds cannot pass a second one. The
//   destructors that run during the forced unwind see no thread state and leave the
//   interpreter alone (capi::holds_gil): Ref leaves its reference to the process's end.
// Frames that run no Python code (arithmetic, argument binding, a traceback entry) may stay
// noexcept.
#pragma once

#include "capi/ref.hpp"
#include "capi/traceback.hpp"

#include <cxxabi.h>

#include <exception>
#include <new>

namespace capi {

struct EntryPoint {
    const char* qualified_name;  // "Module.callable", as the traceback shows it
    const char* file_name;
    int line;
};

// Called from a catch (...) block: leaves set the interpreter's exception that the C++
// exception being handled stands for. This is the one place where they are told apart. A
// forced unwind goes on (its handler should have let it pass before).
inline void set_error_from_exception() {
    try {
        throw;
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (const PyError&) {
        // The interpreter's exception is set already.
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& error) {
        PyErr_SetString(PyExc_SystemError, error.what());
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unexpected C++ exception");
    }
}

// Runs `body` (returning a Ref, or throwing); converts escaping C++ exceptions into Python ones.
// An empty Ref also means an error, with the interpreter's exception set. Not noexcept, and
// neither are the entry functions that call it: only a forced unwind leaves it.
template <class Body>
PyObject* run_entry(const EntryPoint& entry, PyObject* globals, Body&& body) {
    PyObject* result = nullptr;
    try {
        result = body().release();
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        set_error_from_exception();
    }
    if (result == nullptr) {
        if (!PyErr_Occurred()) {
            PyErr_SetString(PyExc_SystemError, "error return without exception set");
        }
        if (globals != nullptr) {  // none for a callable of a module object whose body failed
            add_traceback(entry.qualified_name, entry.file_name, entry.line, globals);
        }
    }
    return result;
}

}  // namespace capi
