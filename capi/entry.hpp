// The boundary between CPython and the C++ code behind a callable: no C++ exception
// crosses it, and every exception that leaves gets the callable's traceback entry.
// The one unwind that passes it is the forced unwind of a thread that CPython ends at exit
// (capi/unwind.hpp).
#pragma once

#include "capi/ref.hpp"
#include "capi/traceback.hpp"
#include "capi/unwind.hpp"

#include <exception>
#include <new>

namespace capi {

struct EntryPoint {
    const char* qualified_name;  // "Module.callable", as the traceback shows it
    const char* file_name;
    int line;
};

// Called from the handler of catching_all(): leaves set the interpreter's exception that
// the C++ exception being handled stands for. This is the one place where they are told
// apart. (A forced unwind never gets here.)
inline void set_error_from_exception() noexcept {
    try {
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

// With an exception set, adds the traceback entry of the callable at `entry`, whose module
// namespace is `globals` (none for a callable of a module object whose body failed).
inline void add_entry_traceback(const EntryPoint& entry, PyObject* globals) noexcept {
    if (globals != nullptr) {
        add_traceback(entry.qualified_name, entry.file_name, entry.line, globals);
    }
}

// body(), for a function that CPython calls: a C++ exception that leaves it becomes the
// interpreter's, and `failed` (nullptr, -1) is returned. Not noexcept, and neither are the
// functions that call it: only a forced unwind leaves it.
template <class Body, class Result>
Result run_slot(Body&& body, Result failed) {
    return catching_all(body, [failed] {
        set_error_from_exception();
        return failed;
    });
}

// Runs `body` (returning a Ref, or throwing); converts escaping C++ exceptions into Python ones.
// An empty Ref also means an error, with the interpreter's exception set. Not noexcept, and
// neither are the entry functions that call it: only a forced unwind leaves it.
template <class Body>
PyObject* run_entry(const EntryPoint& entry, PyObject* globals, Body&& body) {
    PyObject* result = run_slot([&] { return body().release(); }, static_cast<PyObject*>(nullptr));
    if (result == nullptr) {
        if (!PyErr_Occurred()) {
            PyErr_SetString(PyExc_SystemError, "error return without exception set");
        }
        add_entry_traceback(entry, globals);
    }
    return result;
}

// Runs `body` in place of a call of the callable at `entry`, from within another call: an
// exception that leaves it becomes the interpreter's (as at run_entry) with the traceback entry
// that the call would have added, and goes on as PyError. The one way to add an entry mid-call.
template <class Body>
auto run_as_call(const EntryPoint& entry, PyObject* globals, Body&& body) -> decltype(body()) {
    return catching_all(body, [&]() -> decltype(body()) {
        set_error_from_exception();
        add_entry_traceback(entry, globals);
        throw PyError();
    });
}

}  // namespace capi
