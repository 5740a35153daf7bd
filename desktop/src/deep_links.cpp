/*
 * Keeps one process-wide list of link texts behind a mutex; setting replaces it whole, and reading
 * returns a copy made under the lock.
 */
#include "deep_links.h"

#include <mutex>

namespace veltrane::desktop {
namespace {

struct Links {
  std::mutex mu;
  std::vector<std::string> current;
};
Links& links() {
  static Links l;
  return l;
}

}  // namespace

void set_current_deep_links(std::vector<std::string> given) {
  std::lock_guard lock(links().mu);
  links().current = std::move(given);
}

std::vector<std::string> current_deep_links() {
  std::lock_guard lock(links().mu);
  return links().current;
}

}  // namespace veltrane::desktop
