// fit: gradient training of the weights and biases of a model's network.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <cmath>
#include <string>

#include "corvane/errors.hpp"
#include "corvane/model_train.hpp"
#include "corvane/registry.hpp"
#include "corvane/seed.hpp"
#include "corvane/workers.hpp"
#include "base/errors.hpp"
#include "training/fit.hpp"

namespace corvane {

namespace {

// Bad numbers never reach a weight: data holding NaN or an infinity is refused before any work.
// A value is NaN or infinite when its exponent bits are all set: one integer test per value,
// or-ed over a block, a loop the compiler vectorises (a branch per value would not be).
void check_finite(const Dataset& data, const char* name) {
    // Reads every value of data.values() block by block and raises ValueError at the first NaN or
    // infinity found.
    const std::vector<double>& values = data.values();
    // Blocks of 256 values: the cheap or-ed test runs over a whole block, and only a block with a
    // hit is scanned again. For 600 values the blocks are [0, 256), [256, 512) and [512, 600).
    constexpr std::size_t block = 256;
    constexpr std::uint64_t exponent = 0x7ff0000000000000u;
    for (std::size_t lo = 0; lo < values.size(); lo += block) {
        // hi is clamped so the last block may be shorter; an empty dataset runs no block and
        // passes.
        const std::size_t hi = std::min(lo + block, values.size());
        bool found = false;
        // Ordinary numbers, zero and subnormals do not have every exponent bit set, so found stays
        // false for them.
        for (std::size_t i = lo; i < hi; ++i) found |= (std::bit_cast<std::uint64_t>(values[i]) & exponent) == exponent;
        if (!found) continue;
        // The second scan finds the first bad value of the block so that the message can tell NaN
        // from an infinity; raise throws, so this scan ends at that value.
        for (std::size_t i = lo; i < hi; ++i)
            if (!std::isfinite(values[i]))
                raise(PyExc_ValueError, std::string("Expected ") + name + " to hold only finite values, got " +
                                  (std::isnan(values[i]) ? "NaN" : "an infinity") + ".");
    }
}

// Built once, on the first call, and used both to parse the arguments and to register the method.
const Signature& Model_fit_signature() {
    static const Signature signature(
        "fit", Callable::method,
        {{"x", "O!"}, {"y", "O!"}, {"epochs", "i", "300"}, {"batch_size", "i", "32"},
         {"validation_data", "O", "None"}, {"verbose", "i", "1"}, {"seed", "O", "None", true},
         {"workers", "O", "None", true}, {"callbacks", "O", "None", true}, {"learning_rate", "d", "0.01"},
         {"beta_1", "d", "0.9"}, {"beta_2", "d", "0.999"}, {"epsilon", "d", "1e-08"},
         {"l2", "d", "0.0", true}},
        0,
        "Trains the weights and biases of the network on a given dataset by gradient descent.\n\n"
        "Nodes, connections and activations stay as they are; every connection's weight and every\n"
        "non-input node's bias is trained with Adam (learning_rate, beta_1, beta_2, epsilon) on the\n"
        "compiled loss plus l2 times the sum of the squared connection weights (weight decay: each\n"
        "weight's gradient gains 2 * l2 * weight; biases are not penalised and the history reports\n"
        "the compiled loss alone), in mini-batches of batch_size samples (series for a recurrent\n"
        "model; -1 for one batch of all), reshuffled every epoch from `seed`. The same seed gives the\n"
        "same weights whatever `workers` is. Returns the history dict of evolve: \"loss\" and each metric (the\n"
        "mean of the batches' values, measured before each step), `\"val_\"` + each with\n"
        "validation_data. Callbacks work as in evolve, given the network after each epoch.\n\n"
        "x and y must hold finite values (ValueError otherwise). A step whose loss or gradient is\n"
        "not finite (an overflow) is skipped, with a warning line at the end of its epoch, so no\n"
        "bad number ever enters the weights. An interrupted or failed call leaves the model as it\n"
        "was.");
    return signature;
}

// Checks and converts every argument with the interpreter lock held, then hands the datasets to
// fit_on_dataset inside run_evolution; the order of the checks decides which error a call with
// several bad arguments raises.
PyObject* Model_fit(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded<PyObject*>(nullptr, [&] {
        ModelObject* model = reinterpret_cast<ModelObject*>(self);
        const EvolvingModel evolving(model);  // first: parsing below can run Python code
        // Refuses a model with no network, one not compiled or one compiled without a loss, before
        // any argument is parsed.
        check_trainable(model);
        PyObject *x, *y, *validation_data, *seed_arg, *workers_arg, *callbacks_arg;  // borrowed
        int epochs, batch_size, verbose;
        FitSettings settings;
        AdamSettings& adam = settings.adam;
        if (!Model_fit_signature().parse(args, kwargs, &PyArray_Type, &x, &PyArray_Type, &y, &epochs, &batch_size,
                                         &validation_data, &verbose, &seed_arg, &workers_arg, &callbacks_arg,
                                         &adam.learning_rate, &adam.beta_1, &adam.beta_2, &adam.epsilon,
                                         &adam.l2))
            throw python_error_set{};
        // fit has no population: pop_size is passed as 1, so only epochs (0 or more) and
        // batch_size (-1 or at least 1) are checked.
        check_settings(1, epochs, batch_size);
        check_adam(adam);
        settings.seed = parse_seed(seed_arg);
        settings.workers = parse_workers(workers_arg);
        const Callbacks callbacks(callbacks_arg);
        const bool validation = has_validation_data(validation_data);
        // The inputs, outputs and mode are taken before the arrays are converted, since conversion
        // may run Python code that re-initialises this model; the snapshot is compared again
        // before the validation data is read and is handed to run_evolution.
        const NetworkShape checked = shape_of(model->network());
        auto [X, Y] = datasets(model, x, y, "x", "y");
        // Checked after conversion, on the values fit will train on, and before any step runs.
        check_finite(X, "x");
        check_finite(Y, "y");
        CheckedArrays val;
        if (validation) {
            check_shape_unchanged(model->network(), checked);
            val = validation_arrays(model, validation_data);
        }
        // The codes are copied, so the settings do not follow a later change to the model's
        // fields.
        settings.loss_codes = model->loss_codes;
        settings.monitor_codes = model->monitor_codes;
        settings.batch_size = batch_size;
        settings.epochs = epochs;
        settings.verbose = verbose;
        // The passes and the steps run without the interpreter lock.
        return run_evolution(model, callbacks, &checked, [&](const Network& start, ReleasedGil&, const Console&,
                                                             EvolutionHooks& hooks) {
            // X and Y are moved into the training, which owns them from here; val is only pointed
            // to and lives until run_evolution returns.
            return fit_on_dataset(start, std::move(X), std::move(Y), validation ? &val.X : nullptr,
                                  validation ? &val.Y : nullptr, settings, hooks);
        });
    });
}

}  // namespace

// Appends fit to the Model method table.
void add_fit_methods(MethodTables& tables) { tables.model.push_back(method_entry(Model_fit, Model_fit_signature())); }

}  // namespace corvane
