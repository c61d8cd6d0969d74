// Reference ownership for the C API.
//
// Ref owns one strong reference: it steals on construction, releases on destruction,
// and hands the reference back with release(); Ref::borrow takes a new reference to a
// borrowed object.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace capi {

class Ref {
public:
    Ref() noexcept = default;
    explicit Ref(PyObject* stolen) noexcept : ptr_(stolen) {}
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}
    Ref& operator=(Ref&& other) noexcept {
        if (this != &other) {
            reset(std::exchange(other.ptr_, nullptr));
        }
        return *this;
    }
    ~Ref() { Py_XDECREF(ptr_); }

    // A new strong reference to a borrowed object.
    static Ref borrow(PyObject* borrowed) noexcept {
        Py_XINCREF(borrowed);
        return Ref(borrowed);
    }

    PyObject* get() const noexcept { return ptr_; }
    explicit operator bool() const noexcept { return ptr_ != nullptr; }

    // Gives up ownership: the caller now holds the reference.
    [[nodiscard]] PyObject* release() noexcept { return std::exchange(ptr_, nullptr); }

    // Replaces the held reference, dropping the old one after the swap so that a
    // destructor running user code never sees a half-updated handle.
    void reset(PyObject* stolen = nullptr) noexcept {
        PyObject* old = std::exchange(ptr_, stolen);
        Py_XDECREF(old);
    }

private:
    PyObject* ptr_ = nullptr;
};

}  // namespace capi
