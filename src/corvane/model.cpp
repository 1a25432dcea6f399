// The Model type: creation, members, the recurrent property and the methods that only look at
// or reset the network. The training, prediction, file and Keras methods live in their own files.
#include <new>
#include <string>

#include "corvane/errors.hpp"
#include "corvane/registry.hpp"
#include "corvane/seed.hpp"
#include "corvane/evolving_model.hpp"
#include "network/describe.hpp"

namespace corvane {

namespace {

PyObject* Model_new(PyTypeObject* type, PyObject*, PyObject*) {
    return guarded<PyObject*>(nullptr, [&] {
        PyObject* self = check(type->tp_alloc(type, 0));
        // tp_alloc gives zeroed memory and runs no constructor: build the C++ members in place.
        ModelObject* model = as_model(self);
        new (&model->predictor) Predictor();
        new (&model->loss_codes) std::vector<std::int32_t>();
        new (&model->monitor_codes) std::vector<std::int32_t>();
        model->optimizer = nullptr;
        model->evolving_thread = 0;
        model->evolving_process = 0;
        model->stop_training = false;
        return self;
    });
}

// The optimizer is the one Python reference a model holds; an optimizer subclass that keeps its
// model makes a cycle, which the collector can only see and break through these two.
int Model_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(as_model(self)->optimizer);
    return 0;
}

int Model_clear_references(PyObject* self) {
    Py_CLEAR(as_model(self)->optimizer);
    return 0;
}

void Model_dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    ModelObject* model = as_model(self);
    model->predictor.~Predictor();
    model->loss_codes.~vector();
    model->monitor_codes.~vector();
    Py_CLEAR(model->optimizer);
    Py_TYPE(self)->tp_free(self);
}

const Signature& Model_init_signature() {
    static const Signature signature(
        "Model", Callable::constructor,
        {{"inputs", "i"}, {"outputs", "i"}, {"size", "i", "-1"}, {"recurrent", "p", "False"}, {"seed", "O", "None", true}},
        0, "A Corvane model that can be evolved on datasets and fitness functions.");
    return signature;
}

int Model_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded(-1, [&] {
        int inputs, outputs, size, recurrent;
        PyObject* seed;  // borrowed
        if (!Model_init_signature().parse(args, kwargs, &inputs, &outputs, &size, &recurrent, &seed)) return -1;
        check_not_evolving(as_model(self));
        if (inputs < 1 || outputs < 1) raise(PyExc_ValueError, "A model needs at least one input and one output.");
        const long long minimum = static_cast<long long>(inputs) + outputs;
        if (size != -1 && !counts_fit(inputs, outputs, size))
            raise(PyExc_ValueError, "The size of a model (" + std::to_string(size) +
                                        ") must be -1 or at least its inputs plus outputs (" +
                                        std::to_string(minimum) + ").");
        if (size == -1 && minimum > INT32_MAX) throw std::bad_alloc();
        Random random = stream(parse_seed(seed), stream_kind::initial_network, 0, 0);
        ModelObject* model = as_model(self);
        // Build the whole network first so that a failure leaves the object as it was.
        Network network(inputs, outputs, recurrent != 0);
        if (size != -1) network.reset(size);
        network.randomize(random);
        model->predictor.assign(std::move(network));
        model->compiled = false;
        return 0;
    });
}

// The counts and the mode are read from the network.
PyObject* Model_get_size(PyObject* self, void*) { return PyLong_FromLong(as_model(self)->network().node_count); }

int Model_set_recurrent(PyObject* self, PyObject* value, void*) {
    return guarded(-1, [&] {
        if (value == nullptr) raise(PyExc_TypeError, "The recurrent attribute cannot be deleted.");
        if (!PyBool_Check(value)) raise(PyExc_TypeError, "The recurrent attribute must be a boolean.");
        check_not_evolving(as_model(self));
        as_model(self)->predictor.set_recurrent(value == Py_True);
        return 0;
    });
}

const Signature& Model_clear_signature() {
    static const Signature signature(
        "clear", Callable::method, {}, 0,
        "Clears the recurrent state of the model, preparing it for a new sequence of inputs.");
    return signature;
}

const Signature& Model_get_nodes_signature() {
    static const Signature signature("get_nodes", Callable::method, {}, 0,
                                     "Returns a list of nodes contained in the network.");
    return signature;
}

PyObject* Model_get_nodes(PyObject* self, PyObject*) {
    return guarded<PyObject*>(nullptr, [&] {
        const Network& network = as_model(self)->network();
        PyRef list(check(PyList_New(network.node_count)));
        for (std::int32_t i = 0; i < network.node_count; ++i) {
            PyObject* item = check(Py_BuildValue("(i,{s:d,s:s})", i, "bias", network.biases[i], "activation",
                                                 activation_label(network.activations[i]).data()));
            PyList_SET_ITEM(list.get(), i, item);  // steals the reference
        }
        return list.release();
    });
}

const Signature& Model_get_connections_signature() {
    static const Signature signature("get_connections", Callable::method, {}, 0,
                                     "Returns a list of connections contained in the network.\n\n"
                                     "One tuple (source, target, {\"weight\": w}) per connection, in order of source\n"
                                     "then target. The nodes are numbered inputs first, outputs last.");
    return signature;
}

PyObject* Model_get_connections(PyObject* self, PyObject*) {
    return guarded<PyObject*>(nullptr, [&] {
        const Network& network = as_model(self)->network();
        PyRef list(check(PyList_New(static_cast<Py_ssize_t>(network.connection_count()))));
        Py_ssize_t next = 0;
        for (std::size_t c = 0; c < network.keys.size(); ++c) {
            PyObject* item = check(Py_BuildValue("(i,i, {s: d})", network.source(c), network.target(c), "weight",
                                                 network.weights[c]));
            PyList_SET_ITEM(list.get(), next++, item);  // steals the reference
        }
        return list.release();
    });
}

PyGetSetDef Model_getset[] = {
    {"size", Model_get_size, nullptr, "Total number of nodes in the model (including inputs and outputs).", nullptr},
    {"inputs", get_inputs, nullptr, "The number of inputs of the model.", nullptr},
    {"outputs", get_outputs, nullptr, "The number of outputs of the model.", nullptr},
    {"recurrent", get_recurrent, Model_set_recurrent, "Returns whether the network is recurrent or not.",
     nullptr},
    {"stop_training", Model_get_stop_training, Model_set_stop_training,
     "Set to True by a callback to end evolve, func_evolve or fit after the current epoch.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

PyTypeObject ModelType = [] {
    PyTypeObject type = empty_type_object();
    type.tp_name = "corvane.Model";
    type.tp_basicsize = sizeof(ModelObject);
    type.tp_itemsize = 0;
    type.tp_dealloc = Model_dealloc;
    type.tp_repr = Model_repr;
    type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC;
    type.tp_traverse = Model_traverse;
    type.tp_clear = Model_clear_references;
    type.tp_doc = Model_init_signature().doc();
    type.tp_methods = method_tables().model.data();
    type.tp_getset = Model_getset;
    type.tp_init = Model_init;
    type.tp_new = Model_new;
    return type;
}();

void add_model_methods(MethodTables& tables) {
    tables.model.insert(tables.model.end(), {method_entry(Model_get_nodes, Model_get_nodes_signature()),
                                             method_entry(Model_get_connections, Model_get_connections_signature()),
                                             method_entry(clear_state, Model_clear_signature())});
}

const Predictor& predictor_of(PyObject* object) {
    if (!PyObject_TypeCheck(object, &ModelType) && !PyObject_TypeCheck(object, &GenomeType))
        raise(PyExc_TypeError, std::string("Expected a Model or Genome, got ") + Py_TYPE(object)->tp_name + ".");
    return own_predictor(object);
}

const Network& network_of(PyObject* object) { return predictor_of(object).network(); }

PyObject* get_inputs(PyObject* self, void*) { return PyLong_FromLong(own_network(self).inputs); }
PyObject* get_outputs(PyObject* self, void*) { return PyLong_FromLong(own_network(self).outputs); }
PyObject* get_recurrent(PyObject* self, void*) { return PyBool_FromLong(own_network(self).recurrent); }

PyObject* clear_state(PyObject* self, PyObject*) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        own_predictor(self).clear_state();
        Py_RETURN_NONE;
    });
}

PyObject* make_model(Network network) {
    // Made by the type's __new__ alone, which leaves a model that is not compiled, holds no
    // optimizer and is not evolving, as __init__ would; __init__ would also read a seed and draw
    // a random network only to have it replaced (callbacks make a model every epoch). The
    // network is complete before it is moved in (a move cannot fail), so the model never holds
    // parts of two.
    PyRef model(check(Model_new(&ModelType, nullptr, nullptr)));
    as_model(model.get())->predictor.assign(std::move(network));
    return model.release();
}

}  // namespace corvane
