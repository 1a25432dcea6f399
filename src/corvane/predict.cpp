// Prediction on NumPy arrays, shared by Model and Genome: the shape check, the conversion to
// double and the compiled network run over the samples, written into a new array.
#include "corvane/predict.hpp"

#include <string>
#include <vector>

#include "corvane/arrays.hpp"
#include "corvane/errors.hpp"
#include "corvane/numpy_api.hpp"
#include "corvane/registry.hpp"
#include "network/compiled.hpp"

namespace corvane {
namespace {

PyArrayObject* as_array(PyObject* object) { return reinterpret_cast<PyArrayObject*>(object); }

// A Genome created from Python holds no network, only counts: it cannot predict.
void check_has_nodes(const Network& network) {
    if (network.node_count == 0)
        raise(PyExc_ValueError, "This object holds no network to predict with (a Genome created from Python has none).");
}

// A new float64 array shaped like `x` with the last dimension set to `outputs`. Left
// uninitialised: the pass writes every element of it.
PyRef result_like(PyArrayObject* x, std::int32_t outputs) {
    const int rank = PyArray_NDIM(x);
    npy_intp shape[3];
    for (int axis = 0; axis < rank; ++axis) shape[axis] = PyArray_DIM(x, axis);
    shape[rank - 1] = outputs;
    return PyRef(check(PyArray_SimpleNew(rank, shape, NPY_DOUBLE)));
}

// The samples of an array of rank 1, 2 or 3 as series of steps, read in place through its
// strides: rank 1 is one series of one step, rank 2 one series of dims[0] steps.
SampleGrid series_of(PyArrayObject* array) {
    const int rank = PyArray_NDIM(array);
    const npy_intp* dims = PyArray_DIMS(array);
    const npy_intp* strides = PyArray_STRIDES(array);
    SampleGrid grid;
    grid.data = PyArray_BYTES(array);
    grid.series = 1;
    grid.steps = 1;
    if (rank == 3) {
        grid.series = dims[0];
        grid.series_stride = strides[0];
    }
    if (rank >= 2) {
        grid.steps = dims[rank - 2];
        grid.step_stride = strides[rank - 2];
    }
    grid.value_stride = strides[rank - 1];
    return grid;
}

// The block scratch of the passes, one per thread, kept from call to call. A pass runs no
// Python code, so no other predict call can use it meanwhile.
BlockEvaluator& block_evaluator() {
    thread_local BlockEvaluator evaluator;
    return evaluator;
}

// The held network over every sample of x, a block at a time, each output row written into
// the (C-ordered) result. A recurrent network runs the series side by side; rank 3 clears the
// state before every series (also for a series of no steps), ranks 1 and 2 continue it. A
// feed-forward network reads no state, so its samples are simply taken in order.
void run_samples(Predictor& predictor, PyArrayObject* x, PyArrayObject* result) {
    const SampleGrid grid = series_of(x);
    double* const out = reinterpret_cast<double*>(PyArray_DATA(result));
    const std::int64_t outputs = predictor.network().outputs;
    const std::int64_t steps = grid.steps;
    auto write = [&](std::int64_t s, std::int64_t t, const double* values, std::int64_t stride) {
        double* row = out + (s * steps + t) * outputs;
        for (std::int64_t j = 0; j < outputs; ++j) row[j] = values[j * stride];
    };
    if (predictor.network().recurrent)
        block_evaluator().recurrent(predictor.compiled(), grid, PyArray_NDIM(x) == 3, predictor.state(), write);
    else
        block_evaluator().feed_forward(predictor.compiled(), grid, predictor.state(), write);
}

// Whether x is one sample that run_one reads as it is: rank 1, native aligned float64 (what
// the conversion would hand on unchanged) or float32 of the base array type (whose conversion
// to double is exact and runs no subclass code).
bool single_sample(PyObject* x) {
    PyArrayObject* array = as_array(x);
    if (PyArray_NDIM(array) != 1 || !PyArray_ISNOTSWAPPED(array) || !PyArray_ISALIGNED(array)) return false;
    const int type = PyArray_TYPE(array);
    return type == NPY_DOUBLE || (type == NPY_FLOAT && PyArray_CheckExact(x));
}

// One sample, the call a control task makes every step: the inputs go straight into the held
// node values and the compiled network runs over them in place, as a block of one lane. This is
// the pass the block evaluator makes for one sample (a feed-forward pass reads only values it
// has written, a recurrent one continues from the state), with the same operations in the same
// order, and it leaves the state holding this sample's values, as that pass does.
template <class T>
void run_one(Predictor& predictor, PyArrayObject* x, double* out) {
    const CompiledNetwork& net = predictor.compiled();
    double* values = predictor.state().data();
    const char* data = PyArray_BYTES(x);
    const npy_intp stride = PyArray_STRIDE(x, 0);
    for (std::int32_t k = 0; k < net.inputs; ++k) values[k] = *reinterpret_cast<const T*>(data + k * stride);
    block_detail::run_block<1>(net, values);
    const double* outputs = values + (net.node_count - net.outputs);
    for (std::int32_t j = 0; j < net.outputs; ++j) out[j] = outputs[j];
}

const Signature& predict_signature() {
    static const Signature signature("predict", Callable::method, {{"x", "O!"}}, 1,
                                     "Predict the the outputs for a given set of samples.");
    return signature;
}

// predict(self, x) for any object that holds a network. A call with one positional array, the
// usual one, is taken without the general parser (which would take it the same way).
PyObject* predict_method(PyObject* args, PyObject* kwargs, Predictor& predictor) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        PyObject* x;  // borrowed
        if (kwargs == nullptr && PyTuple_GET_SIZE(args) == 1 && PyArray_Check(PyTuple_GET_ITEM(args, 0)))
            x = PyTuple_GET_ITEM(args, 0);
        else if (!predict_signature().parse(args, kwargs, &PyArray_Type, &x))
            return nullptr;
        return predict_array(predictor, x);
    });
}

}  // namespace

void check_prediction_input(PyObject* array, const char* name, bool recurrent, std::int32_t inputs) {
    const int rank = PyArray_NDIM(as_array(array));
    const std::string named = name;
    if (rank < 1 || rank > (recurrent ? 3 : 2)) {
        raise(PyExc_ValueError, recurrent ? "Expected " + named +
                                                " to have 1 dimension (one sample in a timeserie), 2 dimensions "
                                                "(one timeseries) or 3 dimensions (multiple timeseries)."
                                          : "Expected " + named +
                                                " to have 1 dimension (one sample) or 2 dimensions (multiple "
                                                "samples).");
    }
    const npy_intp last = PyArray_DIM(as_array(array), rank - 1);
    if (last != inputs) {
        raise(PyExc_ValueError, "Expected last dimension of " + named + " (" + std::to_string(last) +
                                    ") to be equal to the number of inputs of the model (" + std::to_string(inputs) +
                                    ")");
    }
}

// The result for `x`, allocated once the checks have passed. Making an object may run the
// collector and with it Python code that re-initialises the model: the shapes are checked again
// against what the network is now.
PyRef checked_result(const Network& network, PyObject* x) {
    PyRef result = result_like(as_array(x), network.outputs);
    check_prediction_input(x, "x", network.recurrent, network.inputs);
    check_has_nodes(network);
    PyArrayObject* made = as_array(result.get());
    if (PyArray_DIM(made, PyArray_NDIM(made) - 1) != network.outputs)
        raise(PyExc_RuntimeError, "The model was re-initialised while predict ran; call predict again.");
    return result;
}

PyObject* predict_array(Predictor& predictor, PyObject* x) {
    const Network& network = predictor.network();  // its parts are read anew after Python code ran
    // The shape decides which dimensions are read: check it here too, so that no caller can
    // make this routine read past them.
    check_prediction_input(x, "x", network.recurrent, network.inputs);
    check_has_nodes(network);
    if (single_sample(x)) {
        PyRef result = checked_result(network, x);
        // Python code run meanwhile may even have changed x's shape or type in place.
        if (single_sample(x)) {
            double* out = reinterpret_cast<double*>(PyArray_DATA(as_array(result.get())));
            if (PyArray_TYPE(as_array(x)) == NPY_DOUBLE) run_one<double>(predictor, as_array(x), out);
            else run_one<float>(predictor, as_array(x), out);
            return result.release();
        }
    }
    PyRef doubles = as_double_array(x);
    // The conversion may run Python code (an array subclass's __array_finalize__) that
    // reshapes the copy or re-initialises the model: check again what is read and written.
    check_prediction_input(doubles.get(), "x", network.recurrent, network.inputs);
    check_has_nodes(network);
    PyRef result = checked_result(network, doubles.get());
    run_samples(predictor, as_array(doubles.get()), as_array(result.get()));
    return result.release();
}

namespace {

PyObject* Model_predict(PyObject* self, PyObject* args, PyObject* kwargs) {
    return predict_method(args, kwargs, as_model(self)->predictor);
}

PyObject* Genome_predict(PyObject* self, PyObject* args, PyObject* kwargs) {
    return predict_method(args, kwargs, as_genome(self)->predictor);
}
}  // namespace

void add_predict_methods(MethodTables& tables) {
    tables.model.push_back(method_entry(Model_predict, predict_signature()));
    tables.genome.push_back(method_entry(Genome_predict, predict_signature()));
}

}  // namespace corvane
