// Model.to_onnx and Genome.to_onnx: the graph is built in Python (python/corvane/_onnx_export.py,
// over the arrays of network_arrays.cpp, with the onnx package imported there); these entry
// points declare the signature and pass the call on.
#include "corvane/errors.hpp"
#include "corvane/registry.hpp"

namespace corvane {
namespace {

const Signature& to_onnx_signature() {
    static const Signature signature(
        "to_onnx", Callable::method, {{"dtype", "O", "'float64'", true}}, 0,
        "Returns the network as an onnx.ModelProto (needs the onnx package: the extra 'onnx'). One input "
        "'input' of shape (batch, inputs) and one output 'output' of shape (batch, outputs) for a feed-forward "
        "network; (batch, steps, inputs) and (batch, steps, outputs) for a recurrent one, each series run from a "
        "cleared state as predict runs a 3-D array. `dtype` is 'float64' (the default) or 'float32' (or the NumPy "
        "dtype or type of either): the precision of the input, the output and every computation.");
    return signature;
}

PyObject* to_onnx(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        PyObject* dtype;  // borrowed; null when not given
        if (!to_onnx_signature().parse(args, kwargs, &dtype)) return nullptr;
        PyRef module(check(PyImport_ImportModule("corvane._onnx_export")));
        if (dtype == nullptr) return check(PyObject_CallMethod(module.get(), "to_onnx", "(O)", self));
        return check(PyObject_CallMethod(module.get(), "to_onnx", "(OO)", self, dtype));
    });
}

}  // namespace

void add_onnx_export_methods(MethodTables& tables) {
    tables.model.push_back(method_entry(to_onnx, to_onnx_signature()));
    tables.genome.push_back(method_entry(to_onnx, to_onnx_signature()));
}

}  // namespace corvane
