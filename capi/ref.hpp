// Reference ownership for the C API, and the one way an error set in the interpreter
// travels through the C++ code.
//
// Rules of use
//
// - A Ref owns one strong reference, or none. It is made from a pointer only by naming
//   what becomes of that pointer's reference:
//       Ref::steal(p)    takes over the new reference p, as most C-API calls return it;
//       Ref::new_ref(p)  adds a reference to the borrowed p (a tuple item, a dict value).
//   Either takes nullptr and gives an empty Ref.
// - A function that makes a reference returns a Ref, never an owned PyObject*. A plain
//   PyObject* parameter or member is borrowed: whoever passes it keeps it alive meanwhile.
// - release() hands the reference over: to a C-API call that steals it, or to the
//   interpreter as a result at the module boundary.
// - Py_INCREF and Py_DECREF are written in this file only.
// - A C-API call that can fail is wrapped in require() (or steal_or_throw() for a new
//   reference): when it fails, with the interpreter's exception set, PyError is thrown,
//   which unwinds to the module boundary (capi/entry.hpp), dropping the Refs on its way.
//   Code that handles the interpreter's exception catches PyError and then reads the
//   exception from the interpreter; nothing else of it lives in the C++ object.
// - Assignment drops the old reference only after the new one is in place, so that a
//   destructor running user code never sees a half-updated Ref.
// - A Ref is made, assigned and destroyed with the GIL held, but for one case: the forced
//   unwind of a thread that CPython ends at exit (capi/unwind.hpp), which destroys Refs. Its
//   thread state is gone then, and so is the GIL; the Ref leaves its reference alone, to the
//   end of the process. A debug build asserts the rule at each reference operation (as
//   pybind11 does), allowing the one case only while the runtime is finalizing, so that a
//   Ref dropped without the GIL by mistake is not hidden by the exit path's rule.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cassert>
#include <utility>

namespace capi {

// Whether this thread holds the GIL: it has a thread state, which it drops with the GIL
// (PyEval_SaveThread, or the interpreter's own switches) and takes back with it.
inline bool holds_gil() noexcept { return _PyThreadState_UncheckedGet() != nullptr; }

// Whether the runtime is finalizing (from then on a thread that asks for the GIL is ended),
// or finalized (at process exit, when static holders go).
inline bool runtime_finalizing() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing() != 0 || Py_IsInitialized() == 0;
#else
    return _Py_IsFinalizing() != 0 || Py_IsInitialized() == 0;
#endif
}

class Ref {
public:
    Ref() noexcept = default;
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}
    Ref& operator=(Ref&& other) noexcept {
        if (this != &other) {
            PyObject* old = std::exchange(ptr_, std::exchange(other.ptr_, nullptr));
            assert(old == nullptr || holds_gil());
            Py_XDECREF(old);
        }
        return *this;
    }
    // Py_XDECREF, on a thread that holds the GIL. Py_DECREF leaves an immortal object's
    // count alone: the GIL is looked for only with the others, which saves the call where
    // it counts (small ints, None, True and False).
    ~Ref() {
        assert(ptr_ == nullptr || holds_gil() || runtime_finalizing());
        if (ptr_ != nullptr && !_Py_IsImmortal(ptr_) && holds_gil()) {
            Py_DECREF(ptr_);
        }
    }

    // Takes over the new reference `stolen`.
    [[nodiscard]] static Ref steal(PyObject* stolen) noexcept { return Ref(stolen); }

    // A new strong reference to the borrowed `borrowed`.
    [[nodiscard]] static Ref new_ref(PyObject* borrowed) noexcept {
        assert(borrowed == nullptr || holds_gil());
        Py_XINCREF(borrowed);
        return Ref(borrowed);
    }

    PyObject* get() const noexcept { return ptr_; }
    explicit operator bool() const noexcept { return ptr_ != nullptr; }

    // Gives up ownership: the caller now holds the reference.
    [[nodiscard]] PyObject* release() noexcept { return std::exchange(ptr_, nullptr); }

    // Drops the reference held, after the handle is already empty.
    void reset() noexcept {
        PyObject* old = std::exchange(ptr_, nullptr);
        assert(old == nullptr || holds_gil());
        Py_XDECREF(old);
    }

private:
    explicit Ref(PyObject* owned) noexcept : ptr_(owned) {}

    PyObject* ptr_ = nullptr;
};

// Thrown where a C-API call has failed and left its exception set in the interpreter:
// the C++ object carries nothing, the interpreter's error indicator is the error. It is
// no std::exception, so that no handler of C++ errors takes it for one.
struct PyError {
    PyError() noexcept { assert(PyErr_Occurred() != nullptr); }
};

// The result of a C-API call that returns a pointer, nullptr meaning an error set.
inline PyObject* require(PyObject* result) {
    if (result == nullptr) {
        throw PyError();
    }
    return result;
}

// The result of a C-API call that returns -1 on error and 0 (or another status) otherwise.
inline int require(int status) {
    if (status == -1) {
        throw PyError();
    }
    return status;
}

// The answer of a C-API test that returns 1, 0, or -1 on error (PyObject_IsTrue,
// PySequence_Contains, PyObject_RichCompareBool).
inline bool require_truth(int truth) { return require(truth) != 0; }

// The new reference a C-API call returns, nullptr meaning an error set.
[[nodiscard]] inline Ref steal_or_throw(PyObject* result) { return Ref::steal(require(result)); }

}  // namespace capi
