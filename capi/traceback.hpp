// Traceback entries for exceptions that leave a C++ callable, so that the interpreter's
// traceback names the callable ("Module.callable") like a Python-level frame would.
#pragma once

#include "capi/ref.hpp"

#include <frameobject.h>

namespace capi {

// With an exception set, appends a frame named `function_name` to its traceback.
// The exception itself is never replaced: if the frame cannot be built, it is left as it was.
inline void add_traceback(const char* function_name, const char* file_name, int line, PyObject* globals) noexcept {
    PyObject* exc = PyErr_GetRaisedException();
    if (exc == nullptr) {
        return;
    }
    Ref code = Ref::steal(reinterpret_cast<PyObject*>(PyCode_NewEmpty(file_name, function_name, line)));
    Ref frame;
    if (code) {
        frame = Ref::steal(reinterpret_cast<PyObject*>(
            PyFrame_New(PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(code.get()), globals, nullptr)));
    }
    PyErr_Clear();
    PyErr_SetRaisedException(exc);
    if (frame) {
        PyTraceBack_Here(reinterpret_cast<PyFrameObject*>(frame.get()));
    }
}

}  // namespace capi
