// evolve and func_evolve: argument checks and conversions around the training loops of the core.
#include "corvane/model_train.hpp"

#include <algorithm>
#include <functional>
#include <string>

#include "corvane/arrays.hpp"
#include "corvane/callbacks.hpp"
#include "corvane/console.hpp"
#include "corvane/errors.hpp"
#include "corvane/registry.hpp"
#include "corvane/seed.hpp"
#include "corvane/evolving_model.hpp"
#include "corvane/released_gil.hpp"
#include "corvane/workers.hpp"
#include "training/evolution.hpp"

namespace corvane {

// Compares the network's current shape with the one taken before the arguments were converted; any
// difference in inputs, outputs or mode means the converted data may no longer fit, so the call
// raises ValueError instead of training.
void check_shape_unchanged(const Network& network, const NetworkShape& checked) {
    if (shape_of(network) != checked)
        raise(PyExc_ValueError,
              "The model was re-initialised while its arguments were read; the data no longer fit its inputs, "
              "outputs or mode.");
}

// A model made by Model_new alone holds a default Predictor whose network has no nodes, while
// __init__ refuses fewer than one input and one output; a node count of zero is the sign that
// __init__ never ran.
void check_has_network(const ModelObject* model) {
    if (model->network().node_count == 0)
        raise(PyExc_ValueError, "This model holds no network: its __init__ never ran (Model.__new__ alone makes none).");
}

// The checks run in this order, so a model with no network reports that first, and an uncompiled
// one is reported before a missing loss. func_evolve does not use this check, since it needs no
// loss.
void check_trainable(const ModelObject* model) {
    check_has_network(model);
    if (!model->compiled)
        raise(PyExc_RuntimeError, "You must compile your model before evolving. Use `model.compile(loss)`.");
    if (!model->loss_set)
        raise(PyExc_RuntimeError, "Please set the loss function uring compilation. Use `model.compile(loss)`.");
}

// epochs may be 0, which runs no epoch; batch_size 0 or -5 raises, while -1 stands for one batch
// of all samples. func_evolve passes -1 here to skip the batch check.
void check_settings(int pop_size, int epochs, int batch_size) {
    if (pop_size < 1) raise(PyExc_ValueError, "pop_size must be at least 1, got " + std::to_string(pop_size) + ".");
    if (epochs < 0) raise(PyExc_ValueError, "epochs must not be negative, got " + std::to_string(epochs) + ".");
    if (batch_size != -1 && batch_size < 1)
        raise(PyExc_ValueError,
              "batch_size must be -1 (one batch) or at least 1, got " + std::to_string(batch_size) + ".");
}

// Builds one list per history column, stored under the column's key; the PyRef owners release the
// dict and the current list if a conversion or an insertion throws.
PyObject* history_dict(const History& history) {
    PyRef dict(check(PyDict_New()));
    for (const HistoryColumn& column : history) {
        PyRef list(check(PyList_New(static_cast<Py_ssize_t>(column.values.size()))));
        for (std::size_t e = 0; e < column.values.size(); ++e) {
            // Integer columns, such as the size monitor, become Python ints, the double truncated
            // toward zero by the cast; all others become floats.
            PyObject* value = column.integer ? PyLong_FromLong(static_cast<long>(column.values[e]))
                                             : PyFloat_FromDouble(column.values[e]);
            PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(e), check(value));  // steals the reference
        }
        // PyDict_SetItemString takes its own reference, so the dict holds the list and the PyRef
        // drops the one made here at the end of each pass.
        check_status(PyDict_SetItemString(dict.get(), column.key.c_str(), list.get()));
    }
    return dict.release();
}

namespace {

// Only a 1-D or 2-D result is accepted; a 0-D or 3-D array raises ValueError naming its rank.
void check_result_rank(int rank) {
    if (rank != 1 && rank != 2)
        raise(PyExc_ValueError, "Expected the result of train_func to have 1 dimension (one loss per genome) or 2 "
                                "dimensions (losses in the first column), got " + std::to_string(rank) + ".");
}

// The rows of a train_func result: a 1-D array gives one value per row, a 2-D array its rows.
// Only the first `wanted` rows (one per candidate) and the first column decide; the rest is
// not read, so a huge array of no elements, say (10**12, 0), costs nothing.
std::vector<LossList> to_rows(PyObject* result, std::size_t wanted) {
    if (!PyArray_Check(result))
        raise(PyExc_TypeError,
              std::string("Expected train_func to return a NumPy array, got ") + Py_TYPE(result)->tp_name + ".");
    // The rank is checked on the object as returned, before conversion, so a wrong rank is
    // reported without converting the array.
    check_result_rank(PyArray_NDIM(reinterpret_cast<PyArrayObject*>(result)));
    PyRef array = as_double_array(result);
    const ArrayView view(array.get());
    // The rank of the converted array is the one read: the conversion may have run Python code.
    check_result_rank(view.rank);
    const int rank = view.rank;
    // At most one row per candidate is read. With 200 candidates, a result of shape (300,) gives
    // 200 rows of one value each, and one of shape (150, 3) gives 150 rows holding only the first
    // column.
    const npy_intp rows = std::min<npy_intp>(view.dims[0], static_cast<npy_intp>(wanted));
    // A 2-D result with no columns, such as (200, 0), gives rows with no value; a 1-D result
    // always has one column.
    const npy_intp columns = rank == 2 ? std::min<npy_intp>(view.dims[1], 1) : 1;
    std::vector<LossList> table(static_cast<std::size_t>(rows), LossList(static_cast<std::size_t>(columns)));
    for (npy_intp r = 0; r < rows; ++r)
        for (npy_intp c = 0; c < columns; ++c) table[r][c] = rank == 2 ? view.at(r, c) : view.at(r);
    return table;
}

// train_func called with one genome per candidate, in candidate order.
std::vector<LossList> score_with(PyObject* train_func, Population& candidates) {
    // The list holds one new Genome per candidate, in the same order, so row i of the result
    // scores candidates[i].
    PyRef genomes(check(PyList_New(static_cast<Py_ssize_t>(candidates.size()))));
    for (std::size_t i = 0; i < candidates.size(); ++i)
        PyList_SET_ITEM(genomes.get(), static_cast<Py_ssize_t>(i), check(make_genome(candidates[i])));  // steals
    // train_func is called with the whole list as its one positional argument; an exception from
    // it propagates through check.
    PyRef result(check(PyObject_CallFunctionObjArgs(train_func, genomes.get(), nullptr)));
    return to_rows(result.get(), candidates.size());
}

// Calls validation_func with a Genome of the generation's best network and converts its result
// with PyFloat_AsDouble, so floats and objects convertible to float are accepted.
double validate_with(PyObject* validation_func, const Network& best) {
    PyRef genome(check(make_genome(best)));
    PyRef result(check(PyObject_CallFunctionObjArgs(validation_func, genome.get(), nullptr)));
    const double value = PyFloat_AsDouble(result.get());
    // -1.0 is also a valid loss, so only a set Python error marks the conversion as failed.
    if (value == -1.0 && PyErr_Occurred()) throw python_error_set{};
    return value;
}

// Gathers the evolution settings; the loss and monitor codes are copied from the model, and the
// variation comes from the model's optimizer field.
EvolutionSettings settings_of(const ModelObject* model, int pop_size, int batch_size, int epochs, int verbose,
                              std::uint64_t seed, std::int32_t workers) {
    EvolutionSettings settings;
    settings.loss_codes = model->loss_codes;
    settings.monitor_codes = model->monitor_codes;
    settings.pop_size = pop_size;
    settings.batch_size = batch_size;
    settings.epochs = epochs;
    settings.verbose = verbose;
    settings.seed = seed;
    settings.workers = workers;
    settings.variation = variation_of(model->optimizer);
    return settings;
}

}  // namespace

// None means no validation; any other value must be a tuple of exactly two items, whose arrays are
// checked later by validation_arrays. A list [x, y] or a 3-tuple raises TypeError.
bool has_validation_data(PyObject* validation_data) {
    if (validation_data == Py_None) return false;
    if (!(PyTuple_Check(validation_data) && PyTuple_GET_SIZE(validation_data) == 2))
        raise(PyExc_TypeError, "validation_data must be a tuple (x_val, y_val) of two NumPy arrays.");
    return true;
}

std::pair<Dataset, Dataset> datasets(const ModelObject* model, PyObject* x, PyObject* y, const char* x_name,
                                     const char* y_name) {
    const Network& network = model->network();
    auto [X, Y] = checked_datasets(x, y, x_name, y_name, network.recurrent, network.inputs, network.outputs);
    // The names in the message are those of the caller's arguments, so evolve reports x_train and
    // fit reports x.
    if (X.empty()) raise(PyExc_ValueError, std::string("Expected ") + x_name + " to hold at least one sample.");
    return {std::move(X), std::move(Y)};
}

// The validation arrays are checked against the current network's inputs, outputs and mode and are
// read in place; an x_val with no series raises ValueError.
CheckedArrays validation_arrays(const ModelObject* model, PyObject* validation_data) {
    const Network& network = model->network();
    CheckedArrays arrays = checked_arrays(PyTuple_GET_ITEM(validation_data, 0), PyTuple_GET_ITEM(validation_data, 1),
                                          "x_val", "y_val", network.recurrent, network.inputs, network.outputs);
    if (arrays.X.series() == 0) raise(PyExc_ValueError, "Expected x_val to hold at least one sample.");
    return arrays;
}

// The returned function captures gil, console and callbacks by reference, so it must not outlive
// them; it takes the interpreter lock back for the callbacks and returns whether they asked to
// stop.
std::function<bool(std::int32_t, const History&, const Network&)> epoch_end_hook(ReleasedGil& gil,
                                                                                 const Console& console,
                                                                                 const Callbacks& callbacks,
                                                                                 ModelObject* model) {
    return [&gil, &console, &callbacks, model](std::int32_t epoch, const History& history, const Network& best) {
        return gil.held([&] {
            const bool stop = callbacks.epoch_end(model, epoch, history, best);
            // Run after the callbacks' Python code and before the lock is released again, while
            // the lock is still held.
            console.after_python();
            return stop;
        });
    };
}

// Installs the best network and its state, then runs the train-end callbacks; if they throw, the
// model is given back its network from before the run and the exception goes on.
PyObject* finish(ModelObject* model, const Predictor& before, EvolutionResult result, const Callbacks& callbacks,
                 const Console& console) {
    // The history dict is built before the model changes, so a failure here leaves the model as it
    // was.
    PyRef history(history_dict(result.history));
    model->predictor.assign(std::move(result.best), std::move(result.state));
    try {
        callbacks.train_end(result.history);
    } catch (...) {
        model->predictor.assign(before);
        throw;
    }
    console.after_python();
    return history.release();
}

namespace {

const Signature& Model_evolve_signature() {
    static const Signature signature(
        "evolve", Callable::method,
        {{"x_train", "O!"}, {"y_train", "O!"}, {"pop_size", "i", "100"}, {"batch_size", "i", "-1"},
         {"epochs", "i", "100"}, {"validation_data", "O", "None"}, {"verbose", "i", "1"}, {"seed", "O", "None", true},
         {"workers", "O", "None", true}, {"callbacks", "O", "None", true}},
        0,
        "Evolves the network on a given dataset.\n\n"
        "x_train and y_train have the shapes (samples, inputs) and (samples, outputs), or for a recurrent model\n"
        "(series, steps, inputs) and (series, steps, outputs). Every generation measures the population of\n"
        "`pop_size` networks and as many children on one mini-batch of `batch_size` samples (-1: one batch of all),\n"
        "so an epoch is one generation per batch; the model then takes the best member of the last generation.\n"
        "`validation_data` is a pair (x, y) measured after every epoch. `verbose` is 0 (silent), 1 (a line per\n"
        "batch) or 2 (a line per epoch). `seed` (an int from 0 to `2**64 - 1`) makes the run reproducible,\n"
        "`workers` is the number of threads (None: every core; no result depends on it) and `callbacks` a list of\n"
        "callbacks (corvane.callbacks). The model must be compiled with a loss.\n\n"
        "Returns the history: a dict of lists with one value per epoch, under \"loss\", each metric, `\"val_\"` and\n"
        "each of them with validation_data, and \"size\" with that monitor. An interrupted or failed call leaves the\n"
        "model as it was.");
    return signature;
}

// Same order of checks as fit: the model is marked as evolving, checked, its arguments parsed and
// converted, and the datasets handed to evolve_on_dataset inside run_evolution.
PyObject* Model_evolve(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded<PyObject*>(nullptr, [&] {
        ModelObject* model = as_model(self);
        const EvolvingModel evolving(model);  // first: parsing below can run Python code
        check_trainable(model);
        PyObject *x, *y, *validation_data, *seed_arg, *workers_arg, *callbacks_arg;  // borrowed
        int pop_size, batch_size, epochs, verbose;
        if (!Model_evolve_signature().parse(args, kwargs, &PyArray_Type, &x, &PyArray_Type, &y, &pop_size,
                                            &batch_size, &epochs, &validation_data, &verbose, &seed_arg,
                                            &workers_arg, &callbacks_arg))
            throw python_error_set{};
        check_settings(pop_size, epochs, batch_size);
        const std::uint64_t seed = parse_seed(seed_arg);
        const std::int32_t workers = parse_workers(workers_arg);
        const Callbacks callbacks(callbacks_arg);
        const bool validation = has_validation_data(validation_data);
        const NetworkShape checked = shape_of(model->network());
        // The training data is converted and owned here, then moved into the evolution at the call
        // below.
        auto [X, Y] = datasets(model, x, y, "x_train", "y_train");
        // The validation data is only read: it stays in its arrays.
        CheckedArrays val;
        if (validation) {
            check_shape_unchanged(model->network(), checked);
            val = validation_arrays(model, validation_data);
        }
        // The settings are copied out of the model before the interpreter lock is released, so
        // later changes to its fields do not reach the run.
        const EvolutionSettings settings = settings_of(model, pop_size, batch_size, epochs, verbose, seed, workers);
        // Breeding, mutation and measurement run without the interpreter lock.
        return run_evolution(model, callbacks, &checked, [&](const Network& start, ReleasedGil&, const Console&,
                                                             EvolutionHooks& hooks) {
            return evolve_on_dataset(start, std::move(X), std::move(Y), validation ? &val.X : nullptr,
                                     validation ? &val.Y : nullptr, settings, hooks);
        });
    });
}

const Signature& Model_func_evolve_signature() {
    static const Signature signature(
        "func_evolve", Callable::method,
        {{"train_func", "O"}, {"pop_size", "i", "100"}, {"epochs", "i", "100"}, {"verbose", "i", "1"},
         {"validation_func", "O", "None"}, {"seed", "O", "None", true}, {"workers", "O", "None", true},
         {"callbacks", "O", "None", true}},
        0,
        "Evolves the network on a given fitness function.\n\n"
        "Every generation, `train_func` gets a list of 2 x `pop_size` Genome objects (the population and its\n"
        "children) and returns a NumPy array of one loss per genome: lower is better. An epoch is one generation;\n"
        "the model then takes the best member of the last one. `validation_func`, when given, is called with the\n"
        "generation's best genome and returns a number, recorded as `\"val_loss\"`. `verbose`, `seed`, `workers` and\n"
        "`callbacks` work as in evolve. Each genome holds a network of its own and may be kept after the call.\n"
        "Compiling first is needed only for the optimizer and monitors: loss and metrics are optional.\n\n"
        "Returns the history: a dict of lists with one value per epoch (\"loss\", and \"val_loss\" and \"size\" when\n"
        "measured). An interrupted or failed call leaves the model as it was.");
    return signature;
}

// Unlike evolve, this needs no loss, only a network: train_func supplies the losses, so a model
// compiled without a loss, or never compiled, is accepted.
PyObject* Model_func_evolve(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded<PyObject*>(nullptr, [&] {
        ModelObject* model = as_model(self);
        const EvolvingModel evolving(model);  // first: parsing below can run Python code
        PyObject *train_func, *validation_func, *seed_arg, *workers_arg, *callbacks_arg;  // borrowed
        int pop_size, epochs, verbose;
        if (!Model_func_evolve_signature().parse(args, kwargs, &train_func, &pop_size, &epochs, &verbose,
                                                 &validation_func, &seed_arg, &workers_arg, &callbacks_arg))
            throw python_error_set{};
        check_has_network(model);
        // No batches here: -1 passes the batch check, and the settings carry -1 as well.
        check_settings(pop_size, epochs, -1);
        const std::uint64_t seed = parse_seed(seed_arg);
        const std::int32_t workers = parse_workers(workers_arg);
        const Callbacks callbacks(callbacks_arg);
        const EvolutionSettings settings = settings_of(model, pop_size, -1, epochs, verbose, seed, workers);
        // Breeding and mutation run without the interpreter lock; the user's functions with it.
        return run_evolution(model, callbacks, nullptr, [&](const Network& start, ReleasedGil& gil,
                                                            const Console& console, EvolutionHooks& hooks) {
            // Scores each generation's candidates by calling train_func with the lock taken back;
            // gil and console are captured by reference and live as long as this call of
            // run_evolution.
            hooks.score = [&gil, &console, train_func](Population& candidates) {
                return gil.held([&] {
                    std::vector<LossList> scores = score_with(train_func, candidates);
                    console.after_python();
                    return scores;
                });
            };
            // hooks.validate is set only when validation_func is given, so val_loss is measured
            // only then.
            if (validation_func != Py_None)
                hooks.validate = [&gil, &console, validation_func](const Network& best) {
                    return gil.held([&] {
                        const double value = validate_with(validation_func, best);
                        console.after_python();
                        return value;
                    });
                };
            return evolve_on_function(start, settings, hooks);
        });
    });
}

}  // namespace

// Appends evolve and func_evolve to the Model method table.
void add_train_methods(MethodTables& tables) {
    tables.model.insert(tables.model.end(), {method_entry(Model_evolve, Model_evolve_signature()),
                                             method_entry(Model_func_evolve, Model_func_evolve_signature())});
}

}  // namespace corvane
