// Model.to_keras and corvane.from_keras: the conversions are written in Python
// (python/corvane/_keras.py, over the arrays of network_arrays.cpp); these entry points declare
// their signatures and pass the call on.
#include "corvane/errors.hpp"
#include "corvane/registry.hpp"

namespace corvane {
namespace {

// corvane._keras.<function>(argument).
PyObject* call_keras_module(const char* function, PyObject* argument) {
    // The import happens at call time, so a failure shows only when a conversion is asked for;
    // check turns the null into python_error_set, keeping Python's exception as set.
    PyRef module(check(PyImport_ImportModule("corvane._keras")));
    // The "(O)" format passes the argument as the one positional argument, even when it is itself
    // a tuple; the new reference returned goes to the caller.
    return check(PyObject_CallMethod(module.get(), function, "(O)", argument));
}

const Signature& Model_to_keras_signature() {
    static const Signature signature("to_keras", Callable::method, {}, 0,
                                     "Convert the Corvane model to a Keras model.\n\n"
                                     "A Keras functional model of one single-unit Dense layer per node (named\n"
                                     "\"node\" and its index) that computes what predict computes. Needs Keras (the\n"
                                     "extra 'keras'); feed-forward models only, and ValueError for a network with a\n"
                                     "node that leads to no output.");
    return signature;
}

PyObject* Model_to_keras(PyObject* self, PyObject*) {
    // The second parameter is unused because the signature declares no parameters; self is handed
    // to the Python function as it stands.
    return guarded<PyObject*>(nullptr, [&] { return call_keras_module("to_keras", self); });
}

const Signature& corvane_from_keras_signature() {
    static const Signature signature(
        "from_keras", Callable::function, {{"keras_model", "O"}}, 1,
        "Convert a Keras model to a Corvane model. This only works for Keras models that have been exported from "
        "Corvane using `model.to_keras()` with unmodified architecture.");
    return signature;
}

PyObject* corvane_from_keras(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        PyObject* keras_model;  // borrowed
        // A false parse means the parser has already set TypeError; returning nullptr reports it
        // with that exception kept.
        if (!corvane_from_keras_signature().parse(args, kwargs, &keras_model)) return nullptr;
        return call_keras_module("from_keras", keras_model);
    });
}

}  // namespace

// Appends to the shared tables: to_keras becomes a Model method and from_keras a module-level
// function.
void add_keras_methods(MethodTables& tables) {
    tables.model.push_back(method_entry(Model_to_keras, Model_to_keras_signature()));
    tables.module.push_back(method_entry(corvane_from_keras, corvane_from_keras_signature()));
}

}  // namespace corvane
