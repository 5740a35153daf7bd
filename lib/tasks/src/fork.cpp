#include "tasks/fork.h"

#include <pthread.h>

#include <array>
#include <atomic>
#include <mutex>

namespace veltrane::tasks::fork {
namespace {

constexpr std::size_t PLACES = static_cast<std::size_t>(ForkOrder::Count);

// Constant-initialised and trivially destroyed: a fork during the exit still finds it.
struct Place {
  Handlers handlers;
  std::atomic<bool> joined{false};  // raised once the handlers are written
  // Whether this fork's prepare handler ran: a place joined while a fork is under way gets
  // neither its parent's nor its child's handler, which would undo a prepare that never ran.
  bool armed = false;
};
constinit std::array<Place, PLACES> g_table{};
constinit std::once_flag g_registered;

void run_prepare() {
  for (auto& p : g_table) {
    p.armed = p.joined.load(std::memory_order_acquire);
    if (p.armed && p.handlers.prepare) p.handlers.prepare();
  }
}
void run_in_parent() {
  for (auto it = g_table.rbegin(); it != g_table.rend(); ++it)
    if (it->armed && it->handlers.in_parent) it->handlers.in_parent();
}
void run_in_child() {
  for (auto it = g_table.rbegin(); it != g_table.rend(); ++it)
    if (it->armed && it->handlers.in_child) it->handlers.in_child();
}

}  // namespace

void join(ForkOrder place, Handlers handlers) noexcept {
  std::call_once(g_registered, [] { ::pthread_atfork(run_prepare, run_in_parent, run_in_child); });
  Place& p = g_table[static_cast<std::size_t>(place)];
  if (p.joined.load(std::memory_order_acquire)) return;  // a place is taken once
  p.handlers = handlers;
  p.joined.store(true, std::memory_order_release);
}

}  // namespace veltrane::tasks::fork
