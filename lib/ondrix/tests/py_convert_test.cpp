// Writing a batch result as Python objects when the interpreter's memory runs out for one
// response: that response alone becomes an error entry naming the cause.
#include <Python.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "py_records.h"

using namespace ondrix;
using namespace ondrix::python;

namespace {

// Python's own allocators, wrapped so that blocks above a size are refused as an exhausted
// address space would refuse them: the interpreter raises its real MemoryError.
constexpr std::size_t REFUSED_ABOVE = 4u << 20;
std::atomic<bool> refusing{false};
PyMemAllocatorEx inner_obj, inner_mem;

bool refused(std::size_t n) { return refusing.load() && n > REFUSED_ABOVE; }

void* wrapped_malloc(void* ctx, std::size_t n) {
  auto* inner = static_cast<PyMemAllocatorEx*>(ctx);
  return refused(n) ? nullptr : inner->malloc(inner->ctx, n);
}
void* wrapped_calloc(void* ctx, std::size_t count, std::size_t size) {
  auto* inner = static_cast<PyMemAllocatorEx*>(ctx);
  return refused(count * size) ? nullptr : inner->calloc(inner->ctx, count, size);
}
void* wrapped_realloc(void* ctx, void* p, std::size_t n) {
  auto* inner = static_cast<PyMemAllocatorEx*>(ctx);
  return refused(n) ? nullptr : inner->realloc(inner->ctx, p, n);
}
void wrapped_free(void* ctx, void* p) {
  auto* inner = static_cast<PyMemAllocatorEx*>(ctx);
  inner->free(inner->ctx, p);
}

// Each test runs in a process of its own; the interpreter stays up to its end.
void start_python_with_refusing_allocators() {
  Py_InitializeEx(0);
  for (auto [domain, inner] :
       {std::pair{PYMEM_DOMAIN_OBJ, &inner_obj}, std::pair{PYMEM_DOMAIN_MEM, &inner_mem}}) {
    PyMem_GetAllocator(domain, inner);
    PyMemAllocatorEx wrapped{inner, wrapped_malloc, wrapped_calloc, wrapped_realloc, wrapped_free};
    PyMem_SetAllocator(domain, &wrapped);
  }
}

LlmResponse answered(std::string output, std::string activity_id) {
  LlmResponse r;
  r.is_error = false;
  r.completion.emplace();
  r.completion->output = std::move(output);
  r.completion->model = "gemini-3.1-flash-lite";
  r.activity_data.emplace();
  r.activity_data->activity_id = std::move(activity_id);
  r.activity_data->activity_type = "llm_call";
  r.activity_data->credits = 1.5;
  return r;
}

std::string text_of(PyObject* dict, const char* key) {
  PyObject* v = PyDict_GetItemString(dict, key);
  const char* u = v && PyUnicode_Check(v) ? PyUnicode_AsUTF8(v) : nullptr;
  return u ? u : "";
}

}  // namespace

TEST(PyConvert, AResponseThatCannotBeConvertedFailsAloneNamingTheCause) {
  start_python_with_refusing_allocators();
  LlmBatchResponse batch;
  batch.responses.push_back(answered("first answer", "act-1"));
  batch.responses.push_back(answered(std::string(8u << 20, 'x'), "act-2"));  // too big now
  batch.responses.push_back(answered("third answer", "act-3"));

  refusing = true;
  PyObject* out = batch_to_py(batch);
  refusing = false;
  if (!out) PyErr_Print();
  ASSERT_NE(out, nullptr);
  PyObject* responses = PyDict_GetItemString(out, "responses");
  ASSERT_TRUE(responses && PyList_Check(responses));
  ASSERT_EQ(PyList_GET_SIZE(responses), 3);

  for (Py_ssize_t i : {0, 2}) {  // delivered as they are
    PyObject* r = PyList_GET_ITEM(responses, i);
    EXPECT_EQ(PyDict_GetItemString(r, "is_error"), Py_False);
    PyObject* c = PyDict_GetItemString(r, "completion");
    ASSERT_TRUE(c && PyDict_Check(c));
    EXPECT_EQ(text_of(c, "output"), i == 0 ? "first answer" : "third answer");
  }

  PyObject* failed = PyList_GET_ITEM(responses, 1);
  EXPECT_EQ(PyDict_GetItemString(failed, "is_error"), Py_True);
  EXPECT_EQ(PyDict_GetItemString(failed, "completion"), Py_None);
  PyObject* errors = PyDict_GetItemString(failed, "errors");
  ASSERT_TRUE(errors && PyList_Check(errors));
  ASSERT_EQ(PyList_GET_SIZE(errors), 1);
  PyObject* e = PyList_GET_ITEM(errors, 0);
  EXPECT_EQ(text_of(e, "error_type"), "conversion_error");
  EXPECT_TRUE(text_of(e, "error_message").starts_with("Conversion error: MemoryError"))
      << text_of(e, "error_message");
  // the call's record still arrives: it may have been charged
  PyObject* activity = PyDict_GetItemString(failed, "activity_data");
  ASSERT_TRUE(activity && PyDict_Check(activity));
  EXPECT_EQ(text_of(activity, "activity_id"), "act-2");
  EXPECT_FALSE(PyErr_Occurred());
  Py_DECREF(out);
}
