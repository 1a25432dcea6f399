// Running the core without the interpreter lock.
#pragma once

#include <utility>

#include "corvane/python.hpp"

namespace corvane {

// Releases the interpreter lock for its lifetime; the calling thread must hold it. held(f)
// runs f with the lock taken back (and releases it again, also when f throws): every Python
// call of a hook goes through it, on the thread that made this object.
class ReleasedGil {
public:
    ReleasedGil() : state_(PyEval_SaveThread()) {}
    ~ReleasedGil() { PyEval_RestoreThread(state_); }
    ReleasedGil(const ReleasedGil&) = delete;
    ReleasedGil& operator=(const ReleasedGil&) = delete;

    template <class F>
    decltype(auto) held(F&& f) {
        PyEval_RestoreThread(state_);
        struct Release {
            ReleasedGil* gil;
            ~Release() { gil->state_ = PyEval_SaveThread(); }
        } release{this};
        return std::forward<F>(f)();
    }

private:
    PyThreadState* state_;
};

}  // namespace corvane
