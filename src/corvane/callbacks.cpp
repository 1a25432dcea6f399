/*
 * Checks and holds the callback objects of a training run and calls their on_train_begin,
 * on_epoch_end and on_train_end hooks; it also gives Model its stop_training attribute and its
 * _set_network method. The constructor checks each item of the list before keeping it. train_begin
 * clears stop_training, attaches the model to every callback, then calls every on_train_begin.
 * epoch_end gives the callbacks a copy of the model holding the best network and a logs dict from
 * the history, and returns the stop_training flag that a callback may set through the setter.
 * train_end passes the logs of the last epoch.
 */
#include "corvane/callbacks.hpp"

#include <string>

#include "corvane/errors.hpp"
#include "corvane/registry.hpp"
#include "corvane/evolving_model.hpp"

namespace corvane {

namespace {

// The hooks every callback must have; check_protocol walks these names and the Callbacks methods
// call them.
const char* const protocol[] = {"on_train_begin", "on_epoch_end", "on_train_end"};

// A missing attribute or a non-callable one gives a TypeError naming the index and type; any other
// lookup error, such as one raised by a property, propagates as python_error_set.
void check_protocol(PyObject* item, Py_ssize_t index) {
    for (const char* name : protocol) {
        PyRef method(PyObject_GetAttrString(item, name));
        if (!method) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw python_error_set{};
            PyErr_Clear();
        }
        if (!method || !PyCallable_Check(method.get()))
            raise(PyExc_TypeError, "callbacks[" + std::to_string(index) + "] (" + Py_TYPE(item)->tp_name +
                                       ") is not a callback: it has no method " + name +
                                       "; derive it from corvane.callbacks.Callback.");
    }
}

// The values of epoch `epoch` under the history keys.
PyRef epoch_logs(const History& history, std::size_t epoch) {
    PyRef logs(check(PyDict_New()));
    for (const HistoryColumn& column : history) {
        // A column shorter than `epoch` is skipped, so its key is left out of that epoch's dict
        // rather than filled in.
        if (column.values.size() <= epoch) continue;
        const double value = column.values[epoch];
        // Integer columns become Python ints by truncation through long (3.0 gives 3); the others
        // stay floats.
        PyRef item(check(column.integer ? PyLong_FromLong(static_cast<long>(value)) : PyFloat_FromDouble(value)));
        check_status(PyDict_SetItemString(logs.get(), column.key.c_str(), item.get()));
    }
    return logs;
}

// A copy of `model` (its compiled configuration included) that holds `network`.
PyRef model_copy(const ModelObject* model, const Network& network) {
    // make_model gives a new model holding `network`; the compiled configuration is then copied
    // field by field.
    PyRef copy(check(make_model(network)));
    ModelObject* target = reinterpret_cast<ModelObject*>(copy.get());
    target->compiled = model->compiled;
    target->loss_set = model->loss_set;
    target->loss_codes = model->loss_codes;
    target->monitor_codes = model->monitor_codes;
    // Py_XSETREF takes over one reference and releases the target's old optimizer, so the
    // increment comes first; a null optimizer is allowed.
    Py_XINCREF(model->optimizer);
    Py_XSETREF(target->optimizer, model->optimizer);
    return copy;
}

void call(PyObject* item, const char* name, PyObject* first, PyObject* second = nullptr) {
    PyRef method(check(PyObject_GetAttrString(item, name)));
    // The result is dropped; check turns an exception from the hook into python_error_set, which
    // ends the run.
    PyRef result(check(PyObject_CallFunctionObjArgs(method.get(), first, second, nullptr)));
}

}  // namespace

Callbacks::Callbacks(PyObject* callbacks) {
    // With None, items_ stays empty and every hook does nothing.
    if (callbacks == Py_None) return;
    if (!PyList_Check(callbacks))
        raise(PyExc_TypeError, std::string("callbacks must be a list of callbacks or None, got ") +
                                   Py_TYPE(callbacks)->tp_name + ".");
    // The check below may run Python code that changes the caller's list, so the loop reads a
    // copy.
    PyRef items(check(PySequence_List(callbacks)));  // a snapshot, since checking may run Python code
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
        PyObject* item = PyList_GET_ITEM(items.get(), i);  // borrowed
        check_protocol(item, i);
        // A reference of its own, so the item outlives the snapshot list.
        items_.push_back(PyRef::borrowed(item));
    }
}

void Callbacks::train_begin(ModelObject* model) const {
    model->stop_training = false;
    PyObject* self = reinterpret_cast<PyObject*>(model);
    for (const PyRef& item : items_) {
        // set_model is used when the callback has one; otherwise the model attribute is set
        // directly.
        if (PyObject_HasAttrString(item.get(), "set_model")) call(item.get(), "set_model", self);
        else check_status(PyObject_SetAttrString(item.get(), "model", self));
    }
    // Every callback is attached before any on_train_begin runs, so each hook can rely on every
    // callback having its model.
    for (const PyRef& item : items_) {
        PyRef logs(check(PyDict_New()));
        call(item.get(), "on_train_begin", logs.get());
    }
}

bool Callbacks::epoch_end(ModelObject* model, std::int32_t epoch, const History& history, const Network& best) const {
    // One copy, shared by every callback of this epoch.
    PyRef best_model = model_copy(model, best);
    PyRef index(check(PyLong_FromLong(epoch)));
    for (const PyRef& item : items_) {
        check_status(PyObject_SetAttrString(item.get(), "best_model", best_model.get()));
        // Each callback gets its own dict: one that changes its logs changes nothing of the others.
        PyRef logs = epoch_logs(history, static_cast<std::size_t>(epoch));
        call(item.get(), "on_epoch_end", index.get(), logs.get());
    }
    // Read after all callbacks ran, so any one of them can stop training.
    return model->stop_training;
}

void Callbacks::train_end(const History& history) const {
    // The epoch count comes from the first column; an empty history gives an empty dict.
    const std::size_t epochs = history.empty() ? 0 : history.front().values.size();
    for (const PyRef& item : items_) {
        PyRef logs = epochs == 0 ? PyRef(check(PyDict_New())) : epoch_logs(history, epochs - 1);
        call(item.get(), "on_train_end", logs.get());
    }
}

}  // namespace corvane

namespace corvane {

PyObject* Model_get_stop_training(PyObject* self, void*) {
    return PyBool_FromLong(reinterpret_cast<ModelObject*>(self)->stop_training);
}

int Model_set_stop_training(PyObject* self, PyObject* value, void*) {
    return guarded(-1, [&] {
        // A null value means the attribute is being deleted.
        if (value == nullptr) raise(PyExc_TypeError, "The stop_training attribute cannot be deleted.");
        // PyObject_IsTrue returns -1 on error, which check_status raises.
        const int truth = PyObject_IsTrue(value);
        check_status(truth);
        reinterpret_cast<ModelObject*>(self)->stop_training = truth != 0;
        return 0;
    });
}

const Signature& Model_set_network_signature() {
    static const Signature signature(
        "_set_network", Callable::method, {{"source", "O"}}, 1,
        "Replaces the network by a copy of the network of `source`, a Model or Genome of the same inputs and "
        "outputs (how EarlyStopping restores the best epoch's network).");
    return signature;
}

PyObject* Model_set_network(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        PyObject* source;  // borrowed
        if (!Model_set_network_signature().parse(args, kwargs, &source)) return nullptr;
        ModelObject* model = reinterpret_cast<ModelObject*>(self);
        check_not_evolving(model);
        const Predictor& held = predictor_of(source);
        const Network& network = held.network();
        // A network with fewer nodes than its inputs and outputs together counts as no network.
        if (network.node_count < network.inputs + network.outputs)
            raise(PyExc_ValueError, "The genome holds no network: only genomes that evolution made have one.");
        if (network.inputs != model->network().inputs || network.outputs != model->network().outputs)
            raise(PyExc_ValueError, "The network has other inputs or outputs than the model.");
        // The predictor is copied with its state, not only the network.
        model->predictor.assign(held);  // the source's state comes with its network
        Py_RETURN_NONE;
    });
}

void add_callback_methods(MethodTables& tables) {
    tables.model.push_back(method_entry(Model_set_network, Model_set_network_signature()));
}

}  // namespace corvane
