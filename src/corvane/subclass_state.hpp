// What a Python subclass of Model, Genome, Alpha or Genetic adds to its base's pickled state:
// its instance dictionary and __slots__ values (as copyreg's default reduce takes them), or what
// its own __getstate__ returns. The base's __reduce__ carries it beside the base's own state.
#pragma once

#include <utility>
#include <vector>

#include "corvane/python.hpp"
#include "corvane/signature.hpp"

namespace corvane {

// The subclass's part of the state of `self` (a new reference): what type(self).__getstate__
// returns when the subclass defines one; otherwise the instance dictionary when it holds
// anything, paired as (dict or None, {slot: value}) with the slots that are set, and None when
// there is neither. None for an object of the base type itself.
PyObject* subclass_state(PyObject* self);

// Whether type(self) has a __setstate__ other than `base`'s. Its object is then pickled as
// _rebuild(type, base state) followed by its own __setstate__(subclass_state(self)), as Python
// pickles any object whose class defines __setstate__.
bool has_own_setstate(PyObject* self, PyTypeObject* base);

// (corvane._core._rebuild, (type(self), base_state), extra): the reduce value of an object whose
// subclass has its own __setstate__. Takes `base_state` over.
PyObject* rebuild_value(PyObject* self, PyObject* base_state, PyObject* extra);

// corvane._core._rebuild(cls, state), the function rebuild_value names.
const Signature& rebuild_signature();
PyObject* corvane_rebuild(PyObject* module, PyObject* args, PyObject* kwargs);

// The subclass's part of a state being restored by the base's __setstate__: None, a dict of
// attributes, or (dict or None, dict of slot values or None). Everything is checked when it is
// made, before the object changes (ValueError naming `type_name` for a state corvane does not
// write, TypeError for a __dict__ that is not a dict); apply() then puts it in.
class SubclassAttributes {
public:
    SubclassAttributes(PyObject* self, PyObject* state, const char* type_name);
    void apply() const;

private:
    PyObject* self_;                                  // borrowed
    PyObject* dict_ = nullptr;                        // borrowed from the state
    PyRef own_dict_;                                  // the object's __dict__ that dict_ goes into
    std::vector<std::pair<PyRef, PyRef>> slots_;  // each slot's descriptor and its value
};

}  // namespace corvane
