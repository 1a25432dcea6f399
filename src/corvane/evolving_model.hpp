// The guard that keeps other threads from changing a model while it evolves.
#pragma once

namespace corvane {

struct ModelObject;

// Marks the model as evolving on this thread for its lifetime. Another thread that tries to
// change the model meanwhile (check_not_evolving) gets RuntimeError; the evolving thread itself
// may (a fitness function that re-initialises or trains its own model), as before.
class EvolvingModel {
public:
    explicit EvolvingModel(ModelObject* model);
    ~EvolvingModel();
    EvolvingModel(const EvolvingModel&) = delete;
    EvolvingModel& operator=(const EvolvingModel&) = delete;

private:
    ModelObject* model_;
    unsigned long previous_thread_;
};

// Raises RuntimeError "This model is evolving in another thread ..." when the model is being
// evolved by a thread other than the caller's.
void check_not_evolving(const ModelObject* model);

}  // namespace corvane
