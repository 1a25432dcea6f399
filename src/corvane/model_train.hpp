// The pieces that the training methods of Model (evolve, func_evolve, fit) share: the checks of
// the model and the arguments, the conversions of the data, the callbacks' hook and the end of
// a run. All of them run with the interpreter lock held and throw as the guard expects.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>

#include "corvane/arrays.hpp"
#include "corvane/callbacks.hpp"
#include "corvane/console.hpp"
#include "corvane/python.hpp"
#include "corvane/evolving_model.hpp"
#include "corvane/released_gil.hpp"
#include "training/evolution.hpp"

namespace corvane {

struct ModelObject;

// ValueError for a model without nodes: one whose __init__ never ran. A run over networks of no
// nodes would report a loss as if it had trained something.
void check_has_network(const ModelObject* model);

// check_has_network, then RuntimeError unless the model is compiled with a loss.
void check_trainable(const ModelObject* model);

// Settings that no run can use are refused before any work (value_error).
void check_settings(int pop_size, int epochs, int batch_size);

// Whether `validation_data` (borrowed) is given: None gives false, a tuple of two true, anything
// else TypeError.
bool has_validation_data(PyObject* validation_data);

// Checked training arrays converted into datasets of their own (to be reordered); refuses an
// empty x, naming it by x_name.
std::pair<Dataset, Dataset> datasets(const ModelObject* model, PyObject* x, PyObject* y, const char* x_name,
                                     const char* y_name);

// The checked validation arrays of a validation_data tuple, read in place.
CheckedArrays validation_arrays(const ModelObject* model, PyObject* validation_data);

// The history as a dict of lists, one key per column.
PyObject* history_dict(const History& history);

// The epoch-end hook of a run with callbacks: they run with the lock taken back.
std::function<bool(std::int32_t, const History&, const Network&)> epoch_end_hook(ReleasedGil& gil,
                                                                                 const Console& console,
                                                                                 const Callbacks& callbacks,
                                                                                 ModelObject* model);

// The end of a run that completed: the model takes the result's network (compiled, its state
// cleared), then the callbacks' ends run (a callback may restore another network then). When
// one of them fails, the model gets back what it held before (`before`: network and state): a
// failed run changes nothing. Returns the history.
PyObject* finish(ModelObject* model, const Predictor& before, EvolutionResult result, const Callbacks& callbacks,
                 const Console& console);

// The inputs, outputs and mode that data are checked against.
struct NetworkShape {
    std::int32_t inputs;
    std::int32_t outputs;
    bool recurrent;
    bool operator==(const NetworkShape&) const = default;
};

inline NetworkShape shape_of(const Network& network) {
    return {network.inputs, network.outputs, network.recurrent};
}

// ValueError unless `network` still has the shape its data were checked against: code run while
// the arguments were converted (in the calling thread, which the evolving mark lets through)
// may have re-initialised the model.
void check_shape_unchanged(const Network& network, const NetworkShape& checked);

// The frame of a run: the callbacks' beginning, then run(start, gil, console, hooks) without
// the interpreter lock, with the hooks every run has, and the end. The caller marks the model as
// evolving (EvolvingModel) before it reads its arguments. The run works on its own copy `start`:
// code that runs meanwhile cannot change what it started from; `checked`, when given, is the
// shape the data were checked against, which `start` must have.
template <class Run>
PyObject* run_evolution(ModelObject* model, const Callbacks& callbacks, const NetworkShape* checked, Run&& run) {
    const Predictor before = model->predictor;
    const Network& start = before.network();
    if (checked != nullptr) check_shape_unchanged(start, *checked);
    const Console console;
    callbacks.train_begin(model);
    console.after_python();
    EvolutionResult result;
    {
        ReleasedGil gil;
        EvolutionHooks hooks;
        hooks.check_interrupt = [&gil] { gil.held(check_interrupt); };
        hooks.output = console.output(gil);
        if (!callbacks.empty()) hooks.epoch_end = epoch_end_hook(gil, console, callbacks, model);
        result = run(start, gil, console, hooks);
    }
    return finish(model, before, std::move(result), callbacks, console);
}

}  // namespace corvane
