// The border: everything below src/corvane includes Python through this header only.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <structmember.h>

#include <unistd.h>

#include <utility>

namespace corvane {

// A type object with every slot empty, ready to be filled field by field.
inline PyTypeObject empty_type_object() {
    PyTypeObject type{};
    type.ob_base.ob_base.ob_refcnt = 1;  // as PyVarObject_HEAD_INIT(NULL, 0)
    return type;
}

// Where a thread that CPython ends while the interpreter finalises stays instead, holding
// nothing, until the process exits.
//
// CPython ends a daemon thread that asks for the interpreter lock (or takes it back inside
// Python code it runs) once finalisation has begun, by pthread_exit, whose forced unwinding
// would run through corvane's C++ frames: noexcept destructors and the entry points' guards (the
// process ends in std::terminate) and handlers that catch everything (glibc aborts when the
// unwinding is not rethrown). Where the lock is taken back (released_gil.hpp) and in every
// entry point's guard (errors.hpp) the unwinding is caught and the thread parked, so a daemon
// thread in corvane ends with the process, as a daemon thread running Python does (and as
// newer Pythons end every such thread).
[[noreturn]] inline void park_forever() noexcept {
    for (;;) pause();
}

// Whether CPython is ending this thread: the interpreter finalises and the thread does not hold
// the lock. In a handler, that tells the forced unwinding from corvane's own exceptions, which
// never leave a thread without the lock (a handler of abi::__forced_unwind would tell it too, but
// it binds a reference to an exception object that does not exist, which UBSan reports).
inline bool python_ends_this_thread() {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing() && !PyGILState_Check();
#else
    return _Py_IsFinalizing() && !PyGILState_Check();
#endif
}

// An owned reference. get() borrows, release() hands the reference on.
class PyRef {
public:
    PyRef() = default;
    explicit PyRef(PyObject* owned) : object_(owned) {}  // takes over a new reference (may be null)
    static PyRef borrowed(PyObject* object) {
        Py_XINCREF(object);
        return PyRef(object);
    }
    PyRef(const PyRef&) = delete;
    PyRef& operator=(const PyRef&) = delete;
    PyRef(PyRef&& other) noexcept : object_(other.release()) {}
    PyRef& operator=(PyRef&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    ~PyRef() {
        // In a thread CPython is ending by unwinding it, what the frames hold is left alone
        // rather than freed without the lock.
        if (object_ != nullptr && !python_ends_this_thread()) Py_DECREF(object_);
    }

    PyObject* get() const { return object_; }
    PyObject* release() { return std::exchange(object_, nullptr); }
    void reset(PyObject* owned = nullptr) { Py_XDECREF(std::exchange(object_, owned)); }
    explicit operator bool() const { return object_ != nullptr; }

private:
    PyObject* object_ = nullptr;
};

}  // namespace corvane
