// Argument conversions that follow Python's number protocols rather than exact types:
// __index__ for unsigned integers, __float__ (and __index__) for floats. TypeErrors name the
// parameter, as the conversions of pyhelp.h do.
#pragma once

#include "pyhelp/pyhelp.h"

namespace veltrane::py {

// Any object with __index__ (int, bool, numpy integers) from 0 to 2^64 - 1; OverflowError
// outside that range, TypeError for anything else.
bool arg_index_uint64(PyObject* o, const char* param, uint64_t& out);

// Whatever float() accepts through __float__ or __index__ (not strings).
bool arg_float_protocol(PyObject* o, const char* param, double& out);

}  // namespace veltrane::py
