/*
 * Derives a parser format, keyword list and text-signature docstring from one parameter list, then
 * parses calls with it. The constructor builds all three in a single pass; parse() first writes
 * every declared default into its target, then hands the same targets to CPython's parser.
 */
#include "corvane/signature.hpp"

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace corvane {

Signature::Signature(const char* name, Callable kind, std::vector<Parameter> parameters,
                     int positional_only, const std::string& doc)
    : name_(name), parameters_(std::move(parameters)) {
    std::string shown = kind == Callable::method ? "$self" : "";
    bool optional = false;
    bool keyword_only = false;
    for (std::size_t i = 0; i < parameters_.size(); ++i) {
        const Parameter& parameter = parameters_[i];
        // '|' goes in only once, before the first defaulted parameter; '$' likewise before the
        // first keyword-only one. Example: required "a" ("O"), then b="1" ("i"), positional_only
        // 1, gives format "O|i:name" and shown "a, /, b=1".
        if (parameter.default_text != nullptr && !optional) {
            format_ += '|';
            optional = true;
        }
        if (parameter.keyword_only && !keyword_only) {
            format_ += '$';
            shown += shown.empty() ? "*" : ", *";
            keyword_only = true;
        }
        format_ += parameter.unit;
        keywords_.push_back(static_cast<int>(i) < positional_only ? "" : parameter.name);
        if (!shown.empty()) shown += ", ";
        shown += parameter.name;
        if (parameter.default_text != nullptr) shown += std::string("=") + parameter.default_text;
        if (static_cast<int>(i) + 1 == positional_only) shown += ", /";
    }
    // The parser needs the keyword array ended by a null entry.
    keywords_.push_back(nullptr);
    // Text after ':' is the function name the parser puts in its error messages.
    format_ += ':' + name_;
    doc_ = name_ + "(" + shown + ")\n--\n\n" + doc;
}

int Signature::flags() const { return parameters_.empty() ? METH_NOARGS : METH_VARARGS | METH_KEYWORDS; }

namespace {

// Stores the default of `parameter` in its target, taken from the argument list.
void store_default(const Parameter& parameter, va_list& targets) {
    const std::string unit = parameter.unit;
    if (unit == "O!") (void)va_arg(targets, PyTypeObject*);
    // A required parameter still consumes its target, so later targets stay aligned.
    void* target = va_arg(targets, void*);
    const char* text = parameter.default_text;
    if (text == nullptr) return;
    if (unit == "i") *static_cast<int*>(target) = static_cast<int>(std::strtol(text, nullptr, 10));
    else if (unit == "p") *static_cast<int*>(target) = std::strcmp(text, "True") == 0;
    else if (unit == "d") *static_cast<double*>(target) = std::strtod(text, nullptr);
    else if (unit == "s") *static_cast<const char**>(target) = "";  // only '' is declared as a default
    else *static_cast<PyObject**>(target) = std::strcmp(text, "None") == 0 ? Py_None : nullptr;
}

}  // namespace

bool Signature::parse(PyObject* args, PyObject* kwargs, ...) const {
    va_list targets;
    va_start(targets, kwargs);
    // The parser leaves the target of an optional argument that was not passed untouched, so
    // defaults go in first.
    for (const Parameter& parameter : parameters_) store_default(parameter, targets);
    va_end(targets);
    // The first pass consumed the list, so it is started again for the parser.
    va_start(targets, kwargs);
    const int parsed = PyArg_VaParseTupleAndKeywords(args, kwargs, format_.c_str(),
                                                     const_cast<char**>(keywords_.data()), targets);
    va_end(targets);
    return parsed != 0;
}

}  // namespace corvane
