// The subclass's part of a pickled state (see subclass_state.hpp).
#include "corvane/subclass_state.hpp"

#include <string>

#include "corvane/errors.hpp"
#include "corvane/registry.hpp"

namespace corvane {
namespace {

[[noreturn]] void bad_state(const char* type_name, const std::string& reason) {
    raise(PyExc_ValueError, std::string("The pickled ") + type_name + " " + reason + ".");
}

// The attribute `name` of a type as its instances see it, found in the dictionaries of its MRO
// (borrowed; null when no class defines it). Runs no Python code for a str name.
PyObject* lookup_on_type(PyTypeObject* type, PyObject* name) {
    PyObject* mro = type->tp_mro;  // borrowed
    if (mro == nullptr) return nullptr;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
        PyObject* dict = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i))->tp_dict;  // borrowed
        if (dict == nullptr) continue;
        PyObject* found = PyDict_GetItemWithError(dict, name);  // borrowed
        if (found != nullptr) return found;
        if (PyErr_Occurred()) throw python_error_set{};
    }
    return nullptr;
}

PyObject* lookup_on_type(PyTypeObject* type, const char* name) {
    PyRef text(check(PyUnicode_InternFromString(name)));
    return lookup_on_type(type, text.get());
}

// Whether the subclass defines __getstate__ (Python 3.11 gives every object one, object's, which
// makes the default state taken below).
bool has_own_getstate(PyTypeObject* type) {
    PyObject* own = lookup_on_type(type, "__getstate__");  // borrowed
    return own != nullptr && own != lookup_on_type(&PyBaseObject_Type, "__getstate__");
}

// The instance dictionary when it holds anything, else None.
PyObject* instance_dict(PyObject* self) {
    if (Py_TYPE(self)->tp_dictoffset != 0) {
        PyRef dict(check(PyObject_GetAttrString(self, "__dict__")));
        if (PyDict_Check(dict.get()) && PyDict_GET_SIZE(dict.get()) > 0) return dict.release();
    }
    Py_RETURN_NONE;
}

// {name: value} of the __slots__ of the subclass that are set, as copyreg._slotnames names them
// (private names mangled); null when none is set.
PyObject* slot_values(PyObject* self) {
    PyRef copyreg(check(PyImport_ImportModule("copyreg")));
    PyRef names(check(PyObject_CallMethod(copyreg.get(), "_slotnames", "O", reinterpret_cast<PyObject*>(Py_TYPE(self)))));
    PyRef sequence(check(PySequence_Fast(names.get(), "copyreg._slotnames gave no sequence")));
    PyRef values;
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(sequence.get()); ++i) {
        PyObject* name = PySequence_Fast_ITEMS(sequence.get())[i];  // borrowed
        PyRef value(PyObject_GetAttr(self, name));
        if (!value) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw python_error_set{};
            PyErr_Clear();  // a slot that was never set
            continue;
        }
        if (!values) values = PyRef(check(PyDict_New()));
        check_status(PyDict_SetItem(values.get(), name, value.get()));
    }
    return values.release();
}

// A writable slot of `self` named `name` (its member descriptor, borrowed), else null.
PyObject* slot_of(PyObject* self, PyObject* name) {
    if (!PyUnicode_CheckExact(name)) return nullptr;
    PyObject* descriptor = lookup_on_type(Py_TYPE(self), name);  // borrowed
    if (descriptor == nullptr || !PyObject_TypeCheck(descriptor, &PyMemberDescr_Type) ||
        !PyObject_TypeCheck(self, PyDescr_TYPE(descriptor)))
        return nullptr;
    const PyMemberDef* member = reinterpret_cast<PyMemberDescrObject*>(descriptor)->d_member;
    return member->type == T_OBJECT_EX && (member->flags & READONLY) == 0 ? descriptor : nullptr;
}

}  // namespace

PyObject* subclass_state(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    if ((type->tp_flags & Py_TPFLAGS_HEAPTYPE) == 0) Py_RETURN_NONE;  // a type of this module
    if (has_own_getstate(type)) return check(PyObject_CallMethod(self, "__getstate__", nullptr));
    PyRef dict(instance_dict(self));
    PyRef slots(slot_values(self));
    if (!slots) return dict.release();
    return check(Py_BuildValue("(OO)", dict.get(), slots.get()));
}

bool has_own_setstate(PyObject* self, PyTypeObject* base) {
    return lookup_on_type(Py_TYPE(self), "__setstate__") != lookup_on_type(base, "__setstate__");
}

PyObject* rebuild_value(PyObject* self, PyObject* base_state, PyObject* extra) {
    PyRef owned_state(base_state);
    PyRef module(check(PyImport_ImportModule("corvane._core")));
    PyRef rebuild(check(PyObject_GetAttrString(module.get(), "_rebuild")));
    return check(Py_BuildValue("(O(OO)O)", rebuild.get(), reinterpret_cast<PyObject*>(Py_TYPE(self)), base_state,
                               extra));
}

SubclassAttributes::SubclassAttributes(PyObject* self, PyObject* state, const char* type_name) : self_(self) {
    if (state == Py_None) return;
    PyObject* slots = nullptr;  // borrowed
    if (PyDict_Check(state)) {
        dict_ = state;
    } else if (PyTuple_Check(state)) {
        if (PyTuple_GET_SIZE(state) != 2) bad_state(type_name, "has attributes that are not a dict and slot values");
        dict_ = PyTuple_GET_ITEM(state, 0) == Py_None ? nullptr : PyTuple_GET_ITEM(state, 0);
        slots = PyTuple_GET_ITEM(state, 1) == Py_None ? nullptr : PyTuple_GET_ITEM(state, 1);
        if (slots != nullptr && !PyDict_Check(slots)) bad_state(type_name, "has slot values that are not a dict");
    } else {
        bad_state(type_name, "has an attribute dictionary that is not a dict");
    }
    if (dict_ != nullptr) {
        if (!PyDict_Check(dict_)) bad_state(type_name, "has an attribute dictionary that is not a dict");
        if (Py_TYPE(self)->tp_dictoffset == 0) bad_state(type_name, "has attributes this object cannot hold");
    }
    if (slots != nullptr) {
        PyObject *name, *value;  // borrowed
        Py_ssize_t position = 0;
        while (PyDict_Next(slots, &position, &name, &value)) {
            PyObject* descriptor = slot_of(self, name);  // borrowed
            if (descriptor == nullptr) bad_state(type_name, "has values of slots this object does not have");
            slots_.emplace_back(PyRef::borrowed(descriptor), PyRef::borrowed(value));
        }
    }
    // Fetched before anything changes: a subclass may give __dict__ as something else, which the
    // state's attributes cannot go into.
    if (dict_ != nullptr) {
        own_dict_ = PyRef(check(PyObject_GetAttrString(self, "__dict__")));
        if (!PyDict_Check(own_dict_.get()))
            raise(PyExc_TypeError, std::string("The attribute dictionary of this ") + Py_TYPE(self)->tp_name + " is a " +
                                       Py_TYPE(own_dict_.get())->tp_name +
                                       ", not a dict: the pickled attributes cannot go into it.");
    }
}

void SubclassAttributes::apply() const {
    if (own_dict_) check_status(PyDict_Update(own_dict_.get(), dict_));
    for (const auto& [descriptor, value] : slots_)
        check_status(Py_TYPE(descriptor.get())->tp_descr_set(descriptor.get(), self_, value.get()));
}

const Signature& rebuild_signature() {
    static const Signature signature(
        "_rebuild", Callable::function, {{"cls", "O"}, {"state", "O"}}, 2,
        "A new object of `cls`, a subclass of Model, Genome or Genetic, made by cls.__new__(cls) and given "
        "`state` by the base's __setstate__: how pickle makes an object whose class has a __setstate__ of "
        "its own, before it calls that.");
    return signature;
}

PyObject* corvane_rebuild(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        PyObject *cls, *state;  // borrowed
        if (!rebuild_signature().parse(args, kwargs, &cls, &state)) return nullptr;
        PyTypeObject* base = nullptr;
        for (PyTypeObject* type : {&ModelType, &GenomeType, &GeneticType})
            if (PyType_Check(cls) && PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(cls), type)) base = type;
        if (base == nullptr)
            raise(PyExc_TypeError, std::string("_rebuild makes Model, Genome and Genetic objects, not ") +
                                       (PyType_Check(cls) ? reinterpret_cast<PyTypeObject*>(cls)->tp_name
                                                          : Py_TYPE(cls)->tp_name) + ".");
        PyRef object(check(PyObject_CallMethod(cls, "__new__", "O", cls)));
        if (!PyObject_TypeCheck(object.get(), base))
            raise(PyExc_TypeError, std::string("_rebuild: ") + reinterpret_cast<PyTypeObject*>(cls)->tp_name +
                                       ".__new__ returned a " + Py_TYPE(object.get())->tp_name + ".");
        // The base's own __setstate__, whatever the subclass puts in its place.
        PyObject* setstate = lookup_on_type(base, "__setstate__");  // borrowed
        PyRef done(check(PyObject_CallFunctionObjArgs(setstate, object.get(), state, nullptr)));
        return object.release();
    });
}

}  // namespace corvane
