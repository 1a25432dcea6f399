// Genetic, the optimizer whose mutation, breeding and selection settings can be chosen
// (corvane.optimizers.Genetic). The object holds the core's settings; evolve and func_evolve
// copy them into the run. Its signature, parser, attributes, docstring, repr and pickle state
// all come from the one declaration of the settings (variation/settings.hpp).
#include <array>
#include <cstddef>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "base/errors.hpp"
#include "corvane/errors.hpp"
#include "corvane/registry.hpp"
#include "corvane/subclass_state.hpp"
#include "variation/settings.hpp"

namespace corvane {
namespace {

GeneticObject* as_genetic(PyObject* self) { return reinterpret_cast<GeneticObject*>(self); }

constexpr std::size_t setting_count = std::size(variation_settings);

// The parser unit of a setting: a whole number, a name (or None), or a float.
const char* unit_of(const SettingInfo& setting) {
    return setting.rule.kind == SettingRule::count ? "i" : setting.rule.kind == SettingRule::choice ? "O" : "d";
}

// A setting's value as Python writes it: 0.05, 5.0, 4, 'random', None.
std::string python_text(const SettingInfo& setting, double value) {
    if (setting.rule.kind == SettingRule::count) return std::to_string(static_cast<std::int32_t>(value));
    if (setting.rule.kind == SettingRule::choice) {
        const auto code = static_cast<std::int32_t>(value);
        if (code < 0) return "None";
        std::string quoted(1, '\'');  // appended piece by piece: GCC 12 misreads "'" + string
        return quoted.append(setting.rule.names[code]).append(1, '\'');
    }
    std::string text = number_text(value);
    if (text.find_first_of(".ein") == std::string::npos) text += ".0";
    return text;
}

// The docstring: what the optimizer does, a line per setting, and the settings that make it Alpha.
std::string genetic_doc() {
    std::string doc =
        "Evolution by mutation, crossover and tournament selection with settings you choose.\n\n"
        "Each child of a generation is mutated a chosen number of times. One mutation is a decision\n"
        "tree: a normal step for every bias and weight; otherwise a change of activations; otherwise,\n"
        "each tested only when the ones before it failed, adding a node, removing a node, removing a\n"
        "connection or adding one. Tournaments fill the next population; a share of the parent pairs\n"
        "is crossed, the others cloned. A random first population holds the model's network and\n"
        "independent random networks of its shape.\n\n"
        "Settings (keyword only, read-only attributes), with the values each takes:\n\n";
    const VariationSettings alpha;
    std::string as_alpha;  // three arguments a line
    for (int differing = 0; const SettingInfo& setting : variation_settings) {
        doc += "- " + std::string(setting.name) + " (" + range_text(setting.rule) + "): " + std::string(setting.doc) + "\n";
        if (setting.get(alpha) == setting.genetic_default) continue;
        as_alpha += (differing == 0 ? "" : differing % 3 == 0 ? ",\n" : ", ") + std::string(setting.name) + "=" +
                    python_text(setting, setting.get(alpha));
        ++differing;
    }
    return doc + "\nGenetic(" + as_alpha + ")\nevolves exactly as Alpha does.";
}

const Signature& Genetic_init_signature() {
    static const Signature signature = [] {
        static std::array<std::string, setting_count> defaults;
        std::vector<Parameter> parameters;
        for (std::size_t i = 0; i < setting_count; ++i) {
            const SettingInfo& setting = variation_settings[i];
            defaults[i] = python_text(setting, setting.genetic_default);
            parameters.push_back({setting.name.data(), unit_of(setting), defaults[i].c_str(), i == 0});
        }
        return Signature("Genetic", Callable::constructor, std::move(parameters), 0, genetic_doc());
    }();
    return signature;
}

// The code of a named setting's argument: null (omitted) gives Genetic's default.
double choice_code(const SettingInfo& setting, PyObject* value) {
    if (value == nullptr) return setting.genetic_default;
    if (value == Py_None && setting.rule.none_too) return any_activation;
    const std::string expected = std::string(setting.name) + " must be " + choice_text(setting.rule);
    if (!PyUnicode_Check(value)) raise(PyExc_TypeError, expected + ", not " + Py_TYPE(value)->tp_name + ".");
    const std::string name = utf8_of(value);
    for (std::size_t i = 0; i < setting.rule.names.size(); ++i)
        if (setting.rule.names[i] == name) return static_cast<double>(i);
    raise(PyExc_ValueError, expected + ", got '" + name + "'.");
}

// Parses and checks the arguments into `settings`; false with the parser's TypeError set.
bool parse_settings(PyObject* args, PyObject* kwargs, VariationSettings& settings) {
    struct Argument {
        double number;
        int count;
        PyObject* name;  // borrowed; null when omitted
    };
    std::array<Argument, setting_count> given{};
    std::array<void*, setting_count> targets{};  // each read back by the parser as its unit's pointer type
    for (std::size_t i = 0; i < setting_count; ++i) {
        const char unit = *unit_of(variation_settings[i]);
        targets[i] = unit == 'i' ? static_cast<void*>(&given[i].count)
                                 : unit == 'O' ? static_cast<void*>(&given[i].name) : &given[i].number;
    }
    const bool parsed = [&]<std::size_t... I>(std::index_sequence<I...>) {
        return Genetic_init_signature().parse(args, kwargs, targets[I]...);
    }(std::make_index_sequence<setting_count>{});
    if (!parsed) return false;
    for (std::size_t i = 0; i < setting_count; ++i) {
        const SettingInfo& setting = variation_settings[i];
        const char unit = *unit_of(setting);
        setting.set(settings, unit == 'i' ? given[i].count : unit == 'O' ? choice_code(setting, given[i].name)
                                                                         : given[i].number);
    }
    check_variation(settings);
    return true;
}

PyObject* Genetic_new(PyTypeObject* type, PyObject*, PyObject*) {
    return guarded<PyObject*>(nullptr, [&] {
        PyObject* self = check(type->tp_alloc(type, 0));
        new (&as_genetic(self)->settings) VariationSettings{};  // Alpha's settings until __init__
        return self;
    });
}

// The object changes only when every argument is good.
int Genetic_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded(-1, [&] {
        VariationSettings settings;
        if (!parse_settings(args, kwargs, settings)) return -1;
        as_genetic(self)->settings = settings;
        return 0;
    });
}

// The settings trivially destruct: nothing to destroy before the memory goes.
void Genetic_dealloc(PyObject* self) { Py_TYPE(self)->tp_free(self); }

// A setting's value as the keyword argument that gives it: float, int, str or None (a new reference).
PyObject* setting_object(const SettingInfo& setting, const VariationSettings& settings) {
    const double value = setting.get(settings);
    if (setting.rule.kind == SettingRule::count) return check(PyLong_FromLong(static_cast<long>(value)));
    if (setting.rule.kind != SettingRule::choice) return check(PyFloat_FromDouble(value));
    if (value < 0) Py_RETURN_NONE;
    const std::string_view name = setting.rule.names[static_cast<std::size_t>(value)];
    return check(PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size())));
}

// The settings as the keyword arguments that make them: a dict from name to value, in the
// order the constructor takes them.
PyObject* settings_dict(const VariationSettings& settings) {
    PyRef dict(check(PyDict_New()));
    for (const SettingInfo& setting : variation_settings) {
        PyRef value(setting_object(setting, settings));
        check_status(PyDict_SetItemString(dict.get(), setting.name.data(), value.get()));
    }
    return dict.release();
}

// Type name, then every setting as name=repr(value) in the order the constructor takes them (the
// order of settings_dict), so that the text evaluates back to the same optimizer.
PyObject* Genetic_repr(PyObject* self) {
    return guarded<PyObject*>(nullptr, [&] {
        PyRef settings(settings_dict(as_genetic(self)->settings));
        std::string text = std::string(Py_TYPE(self)->tp_name) + "(";
        PyObject *name, *value;  // borrowed
        Py_ssize_t position = 0;
        while (PyDict_Next(settings.get(), &position, &name, &value)) {
            PyRef shown(check(PyObject_Repr(value)));
            text += (position > 1 ? ", " : "") + utf8_of(name) + "=" + utf8_of(shown.get());
        }
        text += ")";
        return check(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
    });
}

// (type(self), (), (settings as keyword arguments, a subclass's part of the state or None)); for a
// subclass with its own __setstate__, _rebuild(type(self), (settings, None)) and that part.
PyObject* Genetic___reduce__(PyObject* self, PyObject*) {
    return guarded<PyObject*>(nullptr, [&] {
        PyRef settings(settings_dict(as_genetic(self)->settings));
        PyRef extra(subclass_state(self));
        if (has_own_setstate(self, &GeneticType))
            return rebuild_value(self, check(Py_BuildValue("(OO)", settings.get(), Py_None)), extra.get());
        return check(Py_BuildValue("(O()(OO))", reinterpret_cast<PyObject*>(Py_TYPE(self)), settings.get(),
                                   extra.get()));
    });
}

// The settings of a pickled state, checked as the constructor checks its arguments. A state
// corvane did not write (an unknown name, a value of another type or out of range) is refused
// with ValueError whatever the constructor would raise, as Model's and Genome's states are;
// an interrupt or a failed allocation passes through as it is.
bool settings_of_state(PyObject* args, PyObject* kwargs, VariationSettings& settings) {
    std::string reason;
    try {
        if (parse_settings(args, kwargs, settings)) return true;
    } catch (const python_error_set&) {
    } catch (const value_error& error) {
        reason = error.what();
    } catch (const type_error& error) {
        reason = error.what();
    }
    if (reason.empty()) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError) && !PyErr_ExceptionMatches(PyExc_ValueError) &&
            !PyErr_ExceptionMatches(PyExc_OverflowError))
            return false;  // anything else (MemoryError, KeyboardInterrupt) is kept
        PyObject *type, *value, *traceback;
        PyErr_Fetch(&type, &value, &traceback);
        PyRef owned_type(type), owned_value(value), owned_traceback(traceback);
        PyRef text(value != nullptr ? PyObject_Str(value) : nullptr);
        reason = text ? utf8_of(text.get()) : "unreadable";
        PyErr_Clear();
    }
    raise(PyExc_ValueError, "The pickled Genetic state has settings this corvane does not take: " + reason);
}

// A refused state leaves the object as it was.
PyObject* Genetic___setstate__(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        PyObject* state;  // borrowed
        if (!setstate_signature().parse(args, kwargs, &state)) return nullptr;
        if (!PyTuple_Check(state) || PyTuple_GET_SIZE(state) != 2 || !PyDict_Check(PyTuple_GET_ITEM(state, 0)))
            raise(PyExc_ValueError, "The pickled Genetic state is not a tuple of its settings and attributes.");
        PyObject* given = PyTuple_GET_ITEM(state, 0);  // borrowed
        // Earlier builds sized a random first population's biases with random_scale too.
        const char *added = "random_bias_scale", *sized_as = "random_scale";
        PyRef named(check(PyDict_Copy(given)));
        if (PyDict_GetItemString(given, added) == nullptr) {
            PyObject* scale = PyDict_GetItemString(given, sized_as);  // borrowed
            if (scale != nullptr) check_status(PyDict_SetItemString(named.get(), added, scale));
        }
        PyRef no_arguments(check(PyTuple_New(0)));
        VariationSettings settings;
        if (!settings_of_state(no_arguments.get(), named.get(), settings)) return nullptr;
        const SubclassAttributes attributes(self, PyTuple_GET_ITEM(state, 1), "Genetic state");
        as_genetic(self)->settings = settings;
        attributes.apply();
        Py_RETURN_NONE;
    });
}

PyMethodDef* Genetic_methods() {
    static PyMethodDef methods[] = {
        method_entry(Genetic___reduce__, reduce_signature()),
        method_entry(Genetic___setstate__, setstate_signature()),
        {nullptr, nullptr, 0, nullptr},
    };
    return methods;
}

// The settings, read-only: an optimizer given to compile keeps what it was made with. Numbers
// are members read from the struct; a named setting has a getter (the closure is its declaration).
PyObject* Genetic_get_setting(PyObject* self, void* closure) {
    return guarded<PyObject*>(nullptr, [&] {
        return setting_object(*static_cast<const SettingInfo*>(closure), as_genetic(self)->settings);
    });
}

struct Attributes {
    std::vector<PyMemberDef> members;
    std::vector<PyGetSetDef> getset;
};

Attributes& Genetic_attributes() {
    static Attributes attributes = [] {
        Attributes all;
        for (const SettingInfo& setting : variation_settings) {
            const char* name = setting.name.data();
            char* doc = const_cast<char*>(setting.doc.data());
            if (setting.rule.kind == SettingRule::choice) {
                all.getset.push_back({name, Genetic_get_setting, nullptr, doc, const_cast<SettingInfo*>(&setting)});
                continue;
            }
            const int type = setting.rule.kind == SettingRule::count ? T_INT : T_DOUBLE;
            const auto offset = static_cast<Py_ssize_t>(offsetof(GeneticObject, settings) + setting.offset);
            all.members.push_back({name, type, offset, READONLY, doc});
        }
        all.members.push_back({nullptr, 0, 0, 0, nullptr});
        all.getset.push_back({nullptr, nullptr, nullptr, nullptr, nullptr});
        return all;
    }();
    return attributes;
}

}  // namespace

PyTypeObject GeneticType = [] {
    PyTypeObject type = empty_type_object();
    type.tp_name = "corvane.optimizers.Genetic";
    type.tp_basicsize = sizeof(GeneticObject);
    type.tp_dealloc = Genetic_dealloc;
    type.tp_repr = Genetic_repr;
    type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE;
    type.tp_doc = Genetic_init_signature().doc();
    type.tp_methods = Genetic_methods();
    type.tp_members = Genetic_attributes().members.data();
    type.tp_getset = Genetic_attributes().getset.data();
    type.tp_init = Genetic_init;
    type.tp_new = Genetic_new;
    return type;
}();

PyObject* genetic_by_name() { return check(PyObject_CallObject(reinterpret_cast<PyObject*>(&GeneticType), nullptr)); }

VariationSettings variation_of(PyObject* optimizer) {
    if (optimizer != nullptr && PyObject_TypeCheck(optimizer, &GeneticType)) return as_genetic(optimizer)->settings;
    return VariationSettings{};
}

}  // namespace corvane
