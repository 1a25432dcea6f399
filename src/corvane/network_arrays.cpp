// The network as NumPy arrays, for the conversions written in Python (python/corvane/_keras.py
// and those to come): corvane._core._network_arrays reads a Model's or Genome's network,
// corvane._core._model_from_arrays builds a Model from such arrays, checked by the core.
#include <cstring>
#include <string>
#include <vector>

#include "corvane/arrays.hpp"
#include "corvane/errors.hpp"
#include "corvane/registry.hpp"
#include "base/errors.hpp"
#include "network/network_arrays.hpp"

namespace corvane {
namespace {

// A new one-dimensional array of `type` holding the values.
template <class T>
PyRef array_of(const std::vector<T>& values, int type) {
    // NumPy takes the dimensions by pointer, so the length needs a named variable; a length of 0
    // gives an empty array.
    npy_intp size = static_cast<npy_intp>(values.size());
    // PyArray_SimpleNew makes a C-contiguous array, so one memcpy can fill it. The element size of
    // `type` must equal sizeof(T): NPY_DOUBLE with double values, NPY_INT32 with 32-bit integers.
    PyRef array(check(PyArray_SimpleNew(1, &size, type)));
    // Skips memcpy for an empty vector, whose data() may be null.
    if (!values.empty())
        std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array.get())), values.data(), values.size() * sizeof(T));
    return array;
}

// The values of a one-dimensional array (or sequence) of numbers as doubles.
std::vector<double> doubles_of(PyObject* object) {
    PyRef array = as_double_array(object, 1, 1);
    const ArrayView view(array.get());
    // Copies element by element through the view rather than with memcpy, so strided input arrays
    // are read correctly too.
    std::vector<double> values(static_cast<std::size_t>(view.dims[0]));
    for (npy_intp i = 0; i < view.dims[0]; ++i) values[static_cast<std::size_t>(i)] = view.at(i);
    return values;
}

// The values of a one-dimensional array (or sequence) of integers, each of which must fit 32
// bits; floats are refused by NumPy's safe cast.
std::vector<std::int32_t> integers_of(PyObject* object, const char* what) {
    // PyArray_FromAny steals the descriptor reference.
    PyRef array(check(PyArray_FromAny(object, PyArray_DescrFromType(NPY_INT64), 1, 1, NPY_ARRAY_ALIGNED, nullptr)));
    // NPY_ARRAY_ALIGNED makes the int64 read below properly aligned, and PyArray_GETPTR1 follows
    // the strides, so non-contiguous input is read correctly.
    PyArrayObject* a = reinterpret_cast<PyArrayObject*>(array.get());
    const npy_intp size = PyArray_DIM(a, 0);
    std::vector<std::int32_t> values(static_cast<std::size_t>(size));
    for (npy_intp i = 0; i < size; ++i) {
        const auto value = *static_cast<const std::int64_t*>(PyArray_GETPTR1(a, i));
        // Values are widened to int64 first and then range-checked; 2147483648 in `sources`, for
        // example, raises "The sources hold 2147483648, which does not fit 32 bits."
        if (value < INT32_MIN || value > INT32_MAX)
            raise(PyExc_ValueError, std::string("The ") + what + " hold " + std::to_string(value) +
                                        ", which does not fit 32 bits.");
        // The check above makes this narrowing lossless.
        values[static_cast<std::size_t>(i)] = static_cast<std::int32_t>(value);
    }
    return values;
}

const Signature& corvane_network_arrays_signature() {
    static const Signature signature(
        "_network_arrays", Callable::function, {{"network", "O"}}, 1,
        "The network of a Model or Genome as a dict: inputs, outputs and recurrent, per node 'biases' (float64) and "
        "'activations' (int32 codes), and per connection 'sources', 'targets' (int32) and 'weights' (float64): the "
        "connections a saved file keeps, in source-then-target order.");
    return signature;
}

PyObject* corvane_network_arrays(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        PyObject* object;  // borrowed
        // A failed parse has already set the Python error, so returning null is enough.
        if (!corvane_network_arrays_signature().parse(args, kwargs, &object)) return nullptr;
        // network_of decides what counts as a Model or Genome; the five arrays below are built
        // from this one snapshot.
        const NetworkArrays arrays = network_arrays(network_of(object));
        PyRef biases = array_of(arrays.biases, NPY_DOUBLE);
        PyRef activations = array_of(arrays.activations, NPY_INT32);
        PyRef sources = array_of(arrays.sources, NPY_INT32);
        PyRef targets = array_of(arrays.targets, NPY_INT32);
        PyRef weights = array_of(arrays.weights, NPY_DOUBLE);
        // The "O" format adds its own reference to each array, so the PyRefs still drop theirs
        // when they go out of scope and the dict keeps the arrays alive. A failure while building
        // any array throws before the dict is made.
        return check(Py_BuildValue("{s:i,s:i,s:O,s:O,s:O,s:O,s:O,s:O}", "inputs", arrays.inputs, "outputs",
                                   arrays.outputs, "recurrent", arrays.recurrent ? Py_True : Py_False, "biases",
                                   biases.get(), "activations", activations.get(), "sources", sources.get(),
                                   "targets", targets.get(), "weights", weights.get()));
    });
}

const Signature& corvane_model_from_arrays_signature() {
    static const Signature signature(
        "_model_from_arrays", Callable::function,
        {{"inputs", "i"}, {"outputs", "i"}, {"recurrent", "p"}, {"biases", "O"}, {"activations", "O"},
         {"sources", "O"}, {"targets", "O"}, {"weights", "O"}},
        8,
        "A new Model with the nodes and connections of these arrays, in the form _network_arrays gives (the "
        "connections in any order). ValueError when the counts cannot hold a model, the lengths disagree, or a "
        "connection names a node outside the network or a pair named before.");
    return signature;
}

PyObject* corvane_model_from_arrays(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        NetworkArrays arrays;
        // The "p" format writes an int, not a bool, so it is converted by hand below.
        int recurrent = 0;
        PyObject *biases, *activations, *sources, *targets, *weights;  // borrowed
        if (!corvane_model_from_arrays_signature().parse(args, kwargs, &arrays.inputs, &arrays.outputs, &recurrent,
                                                          &biases, &activations, &sources, &targets, &weights))
            return nullptr;
        arrays.recurrent = recurrent != 0;
        // The conversions run in argument order and the first failure raises. No model exists
        // until all five have passed.
        arrays.biases = doubles_of(biases);
        arrays.activations = integers_of(activations, "activation codes");
        arrays.sources = integers_of(sources, "sources");
        arrays.targets = integers_of(targets, "targets");
        arrays.weights = doubles_of(weights);
        // Lengths, counts and node indices are checked by network_from_arrays, not here; only
        // conversion and 32-bit range are checked above.
        return make_model(network_from_arrays(arrays));
    });
}

}  // namespace

void add_array_methods(MethodTables& tables) {
    // These entries go into the module table, which method_tables ends with its empty entry after
    // every add function has run.
    tables.module.push_back(method_entry(corvane_network_arrays, corvane_network_arrays_signature()));
    tables.module.push_back(method_entry(corvane_model_from_arrays, corvane_model_from_arrays_signature()));
}

}  // namespace corvane
