// The guard that keeps other threads from changing a model while it evolves.
#pragma once

#include "corvane/errors.hpp"
#include "corvane/registry.hpp"

namespace corvane {

// Marks the model as evolving on this thread for its lifetime. Another thread that tries to
// change the model meanwhile (check_not_evolving) gets RuntimeError; the evolving thread itself
// may (a fitness function that re-initialises or trains its own model), as before.
class EvolvingModel {
public:
    explicit EvolvingModel(ModelObject* model) : model_(model), previous_thread_(model->evolving_thread) {
        model->evolving_thread = PyThread_get_thread_ident();
    }
    ~EvolvingModel() { model_->evolving_thread = previous_thread_; }
    EvolvingModel(const EvolvingModel&) = delete;
    EvolvingModel& operator=(const EvolvingModel&) = delete;

private:
    ModelObject* model_;
    unsigned long previous_thread_;
};

// Raises RuntimeError when the model is being evolved by a thread other than the caller's.
inline void check_not_evolving(const ModelObject* model) {
    if (model->evolving_thread != 0 && model->evolving_thread != PyThread_get_thread_ident())
        raise(PyExc_RuntimeError,
              "This model is evolving in another thread; it cannot be changed until that run ends.");
}

}  // namespace corvane
