/*
 * Marks a model with the calling thread while an EvolvingModel lives and puts the earlier mark
 * back when it ends, so check_not_evolving raises RuntimeError only for callers in another thread.
 */
#include "corvane/evolving_model.hpp"

#include "corvane/errors.hpp"
#include "corvane/registry.hpp"

namespace corvane {

EvolvingModel::EvolvingModel(ModelObject* model) : model_(model), previous_thread_(model->evolving_thread) {
    model->evolving_thread = PyThread_get_thread_ident();
}

EvolvingModel::~EvolvingModel() { model_->evolving_thread = previous_thread_; }

namespace {

const char* const evolving_message =
    "This model is evolving in another thread; it cannot be changed until that run ends.";

bool evolving_elsewhere(const ModelObject* model) {
    // Zero means no mark; the marking thread itself passes, so it may still change its own model.
    return model->evolving_thread != 0 && model->evolving_thread != PyThread_get_thread_ident();
}

}  // namespace

void check_not_evolving(const ModelObject* model) {
    if (evolving_elsewhere(model)) raise(PyExc_RuntimeError, evolving_message);
}

}  // namespace corvane
