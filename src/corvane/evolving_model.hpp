// The guard that keeps other threads from changing a model while it evolves.
#pragma once

#include <unistd.h>

#include "corvane/errors.hpp"
#include "corvane/registry.hpp"

namespace corvane {

// Whether a run of the model holds the mark in another thread of this process. A mark set in
// another process (the parent of a forked child, where the run's thread does not exist) is no
// run here.
inline bool evolving_elsewhere(const ModelObject* model) {
    return model->evolving_thread != 0 && model->evolving_process == getpid() &&
           model->evolving_thread != PyThread_get_thread_ident();
}

// Raises RuntimeError when the model is being evolved by a thread other than the caller's.
inline void check_not_evolving(const ModelObject* model) {
    if (evolving_elsewhere(model))
        raise(PyExc_RuntimeError,
              "This model is evolving in another thread; it cannot be changed until that run ends.");
}

// Marks the model as evolving on this thread for its lifetime. Another thread that tries to
// change the model meanwhile (check_not_evolving) gets RuntimeError; the evolving thread itself
// may (a fitness function that re-initialises or trains its own model), as before.
//
// The training methods make it first, before parsing their arguments: parsing, converting
// arrays and reading callbacks can run Python code (an __index__, an array subclass) that lets
// another thread in, so the check and the mark are one step with no Python code between. The
// mark is released by the guard that set it, not restored to what it was: a nested run in the
// same thread leaves it to the outer one, and no mark is ever handed back to a thread that has
// ended. The process id goes with the mark, so a forked child sees no run.
class EvolvingModel {
public:
    explicit EvolvingModel(ModelObject* model) : model_(model) {
        check_not_evolving(model);
        owner_ = model->evolving_thread == 0 || model->evolving_process != getpid();
        if (owner_) {
            model->evolving_thread = PyThread_get_thread_ident();
            model->evolving_process = getpid();
        }
    }
    ~EvolvingModel() {
        if (owner_) model_->evolving_thread = 0;
    }
    EvolvingModel(const EvolvingModel&) = delete;
    EvolvingModel& operator=(const EvolvingModel&) = delete;

private:
    ModelObject* model_;
    bool owner_ = false;
};

}  // namespace corvane
