// Reading request records from Python objects and writing batch results as Python objects.
#pragma once

#include <expected>
#include <string>

#include "ondrix/types.h"
#include "pyhelp/pyhelp.h"

namespace ondrix::python {

// Every reading error is a text; a Python error raised while reading is cleared into its text.
using ReadError = std::string;

std::expected<LlmRequest, ReadError> read_request(PyObject* o);
std::expected<Json, ReadError> read_json(PyObject* o);

// A new reference, or nullptr with an exception set.
PyObject* batch_to_py(const LlmBatchResponse& batch);
PyObject* json_to_py(const Json& v);

}  // namespace ondrix::python
