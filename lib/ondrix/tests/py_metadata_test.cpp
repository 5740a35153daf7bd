// Activity metadata written straight from Python objects must give the upload and the row exactly
// what the JSON tree read from the same objects gives, and refuse exactly what that reading
// refuses.
#include "py_metadata.h"

#include <Python.h>
#include <gtest/gtest.h>

#include <string>

#include "activity/stream.h"
#include "activity_rows.h"
#include "corvith/registry.h"
#include "mirefold/entry_batch.h"
#include "py_records.h"

using namespace ondrix;
using namespace ondrix::activity;
using namespace ondrix::python;
using ondrix::activity::testing::arrow_bytes;

namespace {

// Each test runs in a process of its own; the interpreter stays up to its end.
PyObject* eval(const std::string& expression) {
  if (!Py_IsInitialized()) Py_InitializeEx(0);
  PyObject* globals = PyDict_New();
  PyDict_SetItemString(globals, "__builtins__", PyEval_GetBuiltins());
  PyObject* v = PyRun_String(expression.c_str(), Py_eval_input, globals, globals);
  Py_DECREF(globals);
  if (!v) PyErr_Print();
  return v;
}

AgentActivity record() {
  AgentActivity a;
  a.data.activity_id = "act-1";
  a.data.activity_type = "llm_call";
  a.data.started_at = 1.7e9;
  a.data.completed_at = 1.7e9 + 2.5;
  return a;
}

TEST(PyMetadata, TextAndRowAreThoseOfTheTreeReadFromTheSameObjects) {
  const std::string params =
      "'prompt_params': {'query': 'q \"x\"\\n', 'is_error': False, 'behaviors': {'b': True},"
      " 'guidance': [{'guidance_id': 'g', 'text': 'é'}], 'ratio': 0.1},"
      " 'system_prompt_params': {'allowed_tools': ('run_sql', 'plot'), 'joins': [],"
      " 'filter_op_values': ['=', '<'], 'hide_variables': None, 'dataset_map': {'t': 'd'},"
      " 'table_metadata': {'t1': {'source_config': 'c', 'source_spec': {'k': 1}, 'rows': 3},"
      " 't2': 'x'}, 'behaviors': {'nan': float('nan')}}";
  const std::string cases[] = {
      "{}", "{'tool_call': 'run_sql', 'input_tokens': 120, 'is_error': False}",
      // key order by bytes, escapes, control characters, DEL and text beyond ASCII
      "{'z': 1, 'Z': 2, 'é': 3, 'e': 4, '': 5, 'a\\x01b': '\\x00\\x1f\\x7f\\t\\\\', "
      "'emoji': '\\U0001f600'}",
      // numbers at their edges, and every container
      "{'n': [0, -1, 2**63 - 1, 2**63, 2**64 - 1, -2**63, True, 0.1, -0.0, 1e300, 1e-7, 100.0,"
      " 1e16, 123456789.125, float('inf')], 't': (1, (2,)), 'e': {}, 'l': [], 'none': None}",
      "{'completion_output': 'out', 'completion_timestamp': ' 12.25 ', 'output_tokens': 7.6,"
      " 'guidance': [1, 'two'], 'error_details': {'k': [1, {'d': None}], 'n': [2**64 - 1, -2**63, "
      "1e300, -0.0, 0.1, 5.0]}, " +
          params + "}",
      "{'prompt_params': 'not an object', 'system_prompt_params': [1, 2], 'thinking_trace': 3}",
      "{'a': " + std::string(128, '[') + std::string(128, ']') + "}",  // depth 128 is allowed
  };
  for (const std::string& expression : cases) {
    SCOPED_TRACE(expression);
    PyObject* o = eval(expression);
    ASSERT_NE(o, nullptr);
    auto written = write_metadata_from_py(o);
    auto tree = read_metadata(o);
    ASSERT_TRUE(tree) << tree.error();
    ASSERT_TRUE(written);
    const MetadataText tree_text = write_metadata(*tree);
    EXPECT_EQ(written->text.json.view(), tree_text.json.view());
    EXPECT_EQ(written->text.json.view(),
              tree->dump(-1, ' ', false, Json::error_handler_t::replace));

    const AgentActivity a = record();
    const JsonSource tree_source(*tree);
    RowEntry direct = activity_row(a, &written->source, &written->text);
    RowEntry from_tree = activity_row(a, &tree_source, &tree_text);
    // As text, since a NaN is unequal to itself.
    EXPECT_EQ(Json(direct.flat.columns_json()).dump(), Json(from_tree.flat.columns_json()).dump());
    auto direct_bytes = arrow_bytes(std::move(direct));
    ASSERT_TRUE(direct_bytes);
    EXPECT_EQ(direct_bytes, arrow_bytes(std::move(from_tree)));
    Py_DECREF(o);
  }
}

TEST(PyMetadata, RefusesWhatTheTreeReadingRefuses) {
  const std::string cases[] = {
      "{'s': {1}}",
      "{1: 'non-text key'}",
      "{'big': 2**64}",
      "{'p': {'q': [-2**63 - 1]}}",
      "{'surrogate': '\\ud800'}",
      "{'a': " + std::string(129, '[') + std::string(129, ']') + "}",  // depth 129 is not
      "{'prompt_params': {'x': object()}}",
  };
  for (const std::string& expression : cases) {
    SCOPED_TRACE(expression);
    PyObject* o = eval(expression);
    ASSERT_NE(o, nullptr);
    EXPECT_FALSE(write_metadata_from_py(o));
    EXPECT_FALSE(PyErr_Occurred());
    EXPECT_FALSE(read_metadata(o));
    PyErr_Clear();
    Py_DECREF(o);
  }
  // Not a dict: the tree's way, which takes it.
  PyObject* list = eval("[1, 2]");
  EXPECT_FALSE(write_metadata_from_py(list));
  EXPECT_TRUE(read_metadata(list));
  Py_DECREF(list);
}

}  // namespace
