// The registry of the module: the object records behind the Python types, the type objects,
// the method tables and the entry points the files of the module share. Each Python type has
// one file; the Model's methods are spread over files by topic.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <vector>

#include "corvane/python.hpp"
#include "corvane/signature.hpp"
#include "network/network.hpp"
#include "network/predictor.hpp"
#include "variation/settings.hpp"

namespace corvane {

// The counts and the mode of a Model or Genome are those of its network; nothing else holds them.
// The network is held with its compiled form and node state (Predictor): it is read through
// network() and replaced only through predictor.assign(), which compiles it again.
struct ModelObject {
    PyObject_HEAD
    Predictor predictor;
    bool compiled;
    bool loss_set;
    std::vector<std::int32_t> loss_codes;
    std::vector<std::int32_t> monitor_codes;
    PyObject* optimizer;  // owned; null before compile
    unsigned long evolving_thread;  // the thread running evolve, func_evolve or fit on it, else 0
    pid_t evolving_process;         // the process that thread is in (a forked child sees no run)
    bool stop_training;  // set by a callback to end the run after the current epoch

    const Network& network() const noexcept { return predictor.network(); }
};

struct GenomeObject {
    PyObject_HEAD
    Predictor predictor;  // no nodes when made from Python: only the counts and the mode

    const Network& network() const noexcept { return predictor.network(); }
};

struct AlphaObject {
    PyObject_HEAD
    double mutation_rate;
};

struct GeneticObject {
    PyObject_HEAD
    VariationSettings settings;  // checked: every object holds settings a run can use
};

extern PyTypeObject ModelType;
extern PyTypeObject GenomeType;
extern PyTypeObject AlphaType;
extern PyTypeObject GeneticType;

inline ModelObject* as_model(PyObject* self) { return reinterpret_cast<ModelObject*>(self); }

inline GenomeObject* as_genome(PyObject* self) { return reinterpret_cast<GenomeObject*>(self); }

// The network with its compiled form and state of `self`, a Model or a Genome (a slot or
// method of either type).
inline Predictor& own_predictor(PyObject* self) {
    return PyObject_TypeCheck(self, &ModelType) ? as_model(self)->predictor : as_genome(self)->predictor;
}
inline const Network& own_network(PyObject* self) { return own_predictor(self).network(); }
// The same for an argument: TypeError for an object that is neither.
const Network& network_of(PyObject* object);
const Predictor& predictor_of(PyObject* object);

// model.cpp: the counts, the mode and clear() of Model and Genome alike.
PyObject* get_inputs(PyObject* self, void*);
PyObject* get_outputs(PyObject* self, void*);
PyObject* get_recurrent(PyObject* self, void*);
PyObject* clear_state(PyObject* self, PyObject* unused);

// A new Model holding `network` (pass a copy, or move one in), not compiled; made without
// running __init__, which would first build a network of its own.
PyObject* make_model(Network network);

// A new Genome holding a complete copy of `network` (or `network` moved in), compiled, its state
// cleared; made without running __init__, which would only give it counts. Both throw
// python_error_set when the object cannot be made; they run inside `guarded`.
PyObject* make_genome(const Network& network);
PyObject* make_genome(Network&& network);

// The method tables of Model and Genome and the module's functions. Each topic file adds its
// entries (method_entry(function, its Signature)) in one function of its own, so a new method
// is one entry in its topic file; module.cpp calls these functions once, in the order below,
// and ends each table. A new topic file declares its function here and is called there.
struct MethodTables {
    std::vector<PyMethodDef> model, genome, module;
};
MethodTables& method_tables();
void add_model_methods(MethodTables& tables);     // model.cpp: get_nodes, get_connections, clear
void add_genome_methods(MethodTables& tables);    // genome.cpp: clear
void add_config_methods(MethodTables& tables);    // model_config.cpp: compile, evaluate
void add_train_methods(MethodTables& tables);     // model_train.cpp: evolve, func_evolve
void add_predict_methods(MethodTables& tables);   // predict.cpp: predict
void add_io_methods(MethodTables& tables);        // model_io.cpp: save, load
void add_callback_methods(MethodTables& tables);  // callbacks.cpp: set_network
void add_describe_methods(MethodTables& tables);  // describe.cpp: summary, to_dot, layout
void add_pickle_methods(MethodTables& tables);    // pickle.cpp: __reduce__, __setstate__, (un)pack_genomes

void add_keras_methods(MethodTables& tables);     // keras.cpp: to_keras, from_keras
void add_array_methods(MethodTables& tables);     // network_arrays.cpp: _network_arrays, _model_from_arrays
void add_fit_methods(MethodTables& tables);       // model_fit.cpp: fit
void add_c_export_methods(MethodTables& tables);  // c_export.cpp: to_c
void add_onnx_export_methods(MethodTables& tables);  // onnx_export.cpp: to_onnx

// Slots and attributes that the type files take from the topic files.
PyObject* Model_get_stop_training(PyObject* self, void*);  // callbacks.cpp
int Model_set_stop_training(PyObject* self, PyObject* value, void*);
PyObject* Model_repr(PyObject* self);  // describe.cpp
PyObject* Genome_repr(PyObject* self);
// pickle.cpp: the declarations of pickling, shared by every type.
const Signature& reduce_signature();
const Signature& setstate_signature();
PyObject* Alpha___reduce__(PyObject* self, PyObject* unused);

// optimizers.cpp: the default optimizer; an optimizer by its name (null for an unknown name),
// and whether an object is an optimizer compile takes.
PyObject* optimizer_by_name(const char* name);
bool is_optimizer(PyObject* object);
// genetic.cpp: a Genetic with its default settings; the variation settings of a compiled
// optimizer (Alpha's for Alpha, for none and for anything that is not a Genetic).
PyObject* genetic_by_name();
VariationSettings variation_of(PyObject* optimizer);

}  // namespace corvane
