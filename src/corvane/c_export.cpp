// Model.to_c and Genome.to_c: the generator of C source is written in Python
// (python/corvane/_c_export.py, over the arrays of network_arrays.cpp); these entry points
// declare the signature and pass the call on.
#include "corvane/errors.hpp"
#include "corvane/registry.hpp"

namespace corvane {
namespace {

const Signature& to_c_signature() {
    static const Signature signature(
        "to_c", Callable::method, {{"name", "O"}}, 0,
        "Returns C99 source text computing the network with no dependency beyond <math.h> and <stddef.h>. "
        "Feed-forward: `void NAME_predict(const double *input, double *output)`. Recurrent: the type `NAME_state`, "
        "`size_t NAME_state_size(void)`, `void NAME_clear(NAME_state *state)` and `void NAME_predict(NAME_state "
        "*state, const double *input, double *output)`, one step as predict takes it. `name` must be a C identifier "
        "that is not a keyword; every function and type the text defines starts with it.");
    return signature;
}

PyObject* to_c(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        PyObject* name;  // borrowed
        if (!to_c_signature().parse(args, kwargs, &name)) return nullptr;
        PyRef module(check(PyImport_ImportModule("corvane._c_export")));
        return check(PyObject_CallMethod(module.get(), "to_c", "(OO)", self, name));
    });
}

}  // namespace

void add_c_export_methods(MethodTables& tables) {
    tables.model.push_back(method_entry(to_c, to_c_signature()));
    tables.genome.push_back(method_entry(to_c, to_c_signature()));
}

}  // namespace corvane
