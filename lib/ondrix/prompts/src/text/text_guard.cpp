/*
 * Checks JSON values for nesting depth and valid UTF-8 with one iterative walk, whose pending
 * containers wait on a heap vector, so deep input cannot exhaust the call stack. nesting_depth
 * runs it for the depth alone; params_acceptable runs it with a limit and text checks and keeps
 * only the verdict.
 */
#include "text/text_guard.h"

#include <utility>
#include <vector>

#include "utf8/utf8.h"

namespace ondrix::prompts::detail {

namespace {
// Walks every value once; stops early when `max_depth` is passed or a text is not UTF-8.
// Returns the deepest nesting seen.
std::size_t walk(const nlohmann::json& root, std::size_t max_depth, bool check_text, bool& ok) {
  ok = true;
  std::size_t deepest = 0;
  std::vector<std::pair<const nlohmann::json*, std::size_t>> stack;
  stack.emplace_back(&root, 0);
  while (!stack.empty()) {
    // Copied, not referenced: the pop and later pushes would leave a reference into the vector
    // dangling.
    auto [v, depth] = stack.back();
    stack.pop_back();
    // Only a root string gets here, since child strings are checked in visit and never pushed.
    if (v->is_string()) {
      if (check_text && !veltrane::utf8::is_valid(v->get_ref<const std::string&>())) {
        ok = false;
        return deepest;
      }
      continue;
    }
    if (!v->is_structured()) continue;
    // A scalar root has depth 0, [] has 1 and [[1]] has 2.
    const std::size_t inner = depth + 1;
    if (inner > deepest) deepest = inner;
    if (inner > max_depth) {
      ok = false;
      return deepest;
    }
    // Leaves are looked at in place; only containers wait on the stack.
    auto visit = [&](const nlohmann::json& child) {
      if (child.is_structured()) {
        stack.emplace_back(&child, inner);
        return true;
      }
      return !(check_text && child.is_string() &&
               !veltrane::utf8::is_valid(child.get_ref<const std::string&>()));
    };
    if (v->is_object()) {
      for (auto it = v->begin(); it != v->end(); ++it) {
        if ((check_text && !veltrane::utf8::is_valid(it.key())) || !visit(it.value())) {
          ok = false;
          return deepest;
        }
      }
    } else {
      for (const auto& e : *v)
        if (!visit(e)) {
          ok = false;
          return deepest;
        }
    }
  }
  return deepest;
}
}  // namespace

std::size_t nesting_depth(const nlohmann::json& v) {
  bool ok;
  // The largest size_t as limit can never be exceeded, so the walk always finishes and ok needs no
  // look.
  return walk(v, static_cast<std::size_t>(-1), false, ok);
}

bool params_acceptable(const nlohmann::json& v, std::size_t max_depth) {
  bool ok;
  walk(v, max_depth, true, ok);
  return ok;
}

}  // namespace ondrix::prompts::detail
