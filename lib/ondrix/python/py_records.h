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
// Activity metadata: dict (str keys), list, tuple, str, int, float, bool and None only.
std::expected<Json, ReadError> read_metadata(PyObject* o);
// The text of the pending Python exception, which is cleared.
ReadError take_python_error();
// A Python int as a signed, else unsigned, 64-bit JSON integer.
std::expected<Json, ReadError> int_json(PyObject* o);

// A new reference, or nullptr with an exception set. A response that cannot be converted
// becomes an error entry ("conversion_error") naming the cause; the others convert as they are.
PyObject* batch_to_py(const LlmBatchResponse& batch);
PyObject* json_to_py(const Json& v);

}  // namespace ondrix::python
