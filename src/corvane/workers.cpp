#include "corvane/workers.hpp"

#include <string>

#include "corvane/errors.hpp"
#include "training/pool.hpp"

namespace corvane {

std::int32_t parse_workers(PyObject* workers) {
    if (workers == Py_None) return available_cores();
    if (PyBool_Check(workers) || !PyLong_Check(workers))
        raise(PyExc_TypeError, std::string("workers must be an int or None, got ") + Py_TYPE(workers)->tp_name + ".");
    int overflow = 0;
    const long long value = PyLong_AsLongLongAndOverflow(workers, &overflow);
    if (value == -1 && PyErr_Occurred()) throw python_error_set{};
    if (overflow < 0 || (overflow == 0 && value < 1))
        raise(PyExc_ValueError, "workers must be at least 1, got " +
                                    (overflow ? std::string("a huge negative int") : std::to_string(value)) + ".");
    // More threads than candidates would only wait: a huge count is as good as the largest int.
    return overflow > 0 || value > INT32_MAX ? INT32_MAX : static_cast<std::int32_t>(value);
}

}  // namespace corvane
