// Running the core without the interpreter lock.
#pragma once

#include <utility>

#include "corvane/python.hpp"

namespace corvane {

// PyEval_RestoreThread(state), parking the thread where CPython would end it.
inline void take_back(PyThreadState* state) noexcept {
    try {
        PyEval_RestoreThread(state);
    } catch (...) {  // nothing but CPython's forced unwinding comes out of it
        park_forever();
    }
}

// Releases the interpreter lock for its lifetime; the calling thread must hold it. held(f)
// runs f with the lock taken back (and releases it again, also when f throws): every Python
// call of a hook goes through it, on the thread that made this object.
class ReleasedGil {
public:
    ReleasedGil() : state_(PyEval_SaveThread()) {}
    ~ReleasedGil() { take_back(state_); }
    ReleasedGil(const ReleasedGil&) = delete;
    ReleasedGil& operator=(const ReleasedGil&) = delete;

    template <class F>
    decltype(auto) held(F&& f) {
        take_back(state_);
        struct Release {
            ReleasedGil* gil;
            ~Release() { gil->state_ = PyEval_SaveThread(); }
        } release{this};
        // The Python code f runs may be ended the same way; the frames between here and the
        // Python call have been unwound by then (their references are left alone: see PyRef),
        // and the thread stays here without giving the lock back, as it does not hold it.
        try {
            return std::forward<F>(f)();
        } catch (...) {
            if (python_ends_this_thread()) park_forever();
            throw;
        }
    }

private:
    PyThreadState* state_;
};

}  // namespace corvane
