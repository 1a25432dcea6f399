// The `workers` argument of evolve and func_evolve.
#pragma once

#include <cstdint>

#include "corvane/python.hpp"

namespace corvane {

// The thread count for a `workers` argument (borrowed): None gives the cores this process may
// run on; an int >= 1 is taken as it is (bool refused with TypeError, below 1 ValueError).
std::int32_t parse_workers(PyObject* workers);

}  // namespace corvane
