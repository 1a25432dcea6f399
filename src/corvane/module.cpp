// Initialisation of corvane._core, the compiled part of the corvane package: NumPy's C API, the
// types and the functions. The package (python/corvane) re-exports them under their public names.
#define CORVANE_NUMPY_IMPORT
#include "corvane/numpy_api.hpp"
#include "corvane/errors.hpp"
#include "corvane/registry.hpp"

#include <cstdint>
#include <string_view>
#include <utility>

#include "network/activation.hpp"

namespace corvane {
namespace {

// Functions that only test builds have.
void add_test_functions([[maybe_unused]] MethodTables& tables) {
#ifdef CORVANE_FAULT_INJECTION
    tables.module.insert(tables.module.end(), {
        {"_fail_next_entry", fail_next_entry, METH_NOARGS, "Test builds: the next entry point fails with MemoryError."},
        {"_fail_allocation", fail_allocation, METH_O, "Test builds: the k-th C++ allocation from now on fails (0 disarms)."},
        {"_allocation_fault_pending", allocation_fault_pending, METH_NOARGS,
         "Test builds: whether the allocation armed by _fail_allocation is still to come."},
        {"_live_allocations", live_allocations, METH_NOARGS, "Test builds: the module's C++ allocations not yet freed."},
    });
#endif
}

PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT, "corvane._core", "The compiled core of corvane.", -1,
    nullptr, nullptr, nullptr, nullptr, nullptr,
};

// Adds the type under its short name; PyModule_AddObject steals the reference only on success.
void add_type(PyObject* module, const char* name, PyTypeObject* type) {
    Py_INCREF(type);
    if (PyModule_AddObject(module, name, reinterpret_cast<PyObject*>(type)) < 0) {
        Py_DECREF(type);
        throw python_error_set{};
    }
}

// The activation names indexed by code, for the conversions written in Python: a new reference.
PyObject* activation_name_tuple() {
    PyRef names(check(PyTuple_New(activation_count)));
    for (std::int32_t code = 0; code < activation_count; ++code) {
        const std::string_view name = activation_names[code];
        PyTuple_SET_ITEM(names.get(), code,  // steals the reference
                         check(PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size()))));
    }
    return names.release();
}

}  // namespace

// Built on first use, when the first type object is made; each table ends with an empty entry.
MethodTables& method_tables() {
    static MethodTables tables = [] {
        MethodTables all;
        for (auto add : {add_model_methods, add_genome_methods, add_config_methods, add_train_methods,
                         add_predict_methods, add_io_methods, add_callback_methods, add_describe_methods,
                         add_pickle_methods, add_keras_methods, add_array_methods, add_fit_methods,
                         add_c_export_methods, add_onnx_export_methods,
                         add_test_functions})
            add(all);
        for (auto* table : {&all.model, &all.genome, &all.module}) table->push_back({nullptr, nullptr, 0, nullptr});
        return all;
    }();
    return tables;
}

}  // namespace corvane

// The module is built with hidden visibility, and before 3.9 PyMODINIT_FUNC does not mark the
// init function visible: without this declaration Python 3.8 cannot find it.
extern "C" __attribute__((visibility("default"))) PyObject* PyInit__core(void);

PyMODINIT_FUNC PyInit__core(void) {
    using namespace corvane;
    return guarded<PyObject*>(nullptr, [] {
        if (_import_array() < 0) {
            PyErr_Print();
            raise(PyExc_ImportError, "numpy.core.multiarray failed to import");
        }
        const std::pair<const char*, PyTypeObject*> types[] = {
            {"Model", &ModelType}, {"Genome", &GenomeType}, {"Alpha", &AlphaType}, {"Genetic", &GeneticType}};
        for (const auto& [name, type] : types) check_status(PyType_Ready(type));
        module_definition.m_methods = method_tables().module.data();
        PyRef module(check(PyModule_Create(&module_definition)));
        for (const auto& [name, type] : types) add_type(module.get(), name, type);
        PyRef names(activation_name_tuple());
        check_status(PyModule_AddObject(module.get(), "_activation_names", names.get()));
        names.release();  // the module holds it now
        return module.release();
    });
}
