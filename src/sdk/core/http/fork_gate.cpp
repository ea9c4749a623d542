#include "sdk/core/http/fork_gate.hpp"

#include <pthread.h>

#include <atomic>

namespace corvinthal::tls {

namespace {

thread_local unsigned t_depth = 0;  // how many times this thread holds it
std::atomic<unsigned> g_inside{0};  // threads that hold it
std::atomic<bool> g_closed{false};  // a fork is waiting or under way

// Sequentially consistent throughout: a thread entering counts itself
// before it looks at the flag, and the forking thread raises the flag
// before it reads the count, so one of them always sees the other.
void leave() noexcept {
  g_inside.fetch_sub(1);
  if (g_closed.load()) g_inside.notify_all();
}

// The forking thread may itself hold the gate (a fork from inside a curl
// callback): it waits for the others only.
unsigned own_share() noexcept { return t_depth ? 1 : 0; }

void before_fork() {
  g_closed.store(true);
  for (unsigned n = g_inside.load(); n != own_share(); n = g_inside.load()) g_inside.wait(n);
}

void after_fork_in_parent() {
  g_closed.store(false);
  g_closed.notify_all();
}

// The child's only thread: those that were waiting to enter are not here.
void after_fork_in_child() {
  g_inside.store(own_share());
  g_closed.store(false);
}

// Registered when the module loads, before any thread of ours runs. Fork
// handlers of the other parts may run before or after this one: none of
// them takes a lock that a thread needs inside the gate.
[[maybe_unused]] const int g_fork_handlers = ::pthread_atfork(&before_fork, &after_fork_in_parent, &after_fork_in_child);

}  // namespace

ForkGate::ForkGate() noexcept {
  if (t_depth++) return;
  for (;;) {
    g_inside.fetch_add(1);
    if (!g_closed.load()) [[likely]]
      return;
    leave();
    g_closed.wait(true);
  }
}

ForkGate::~ForkGate() {
  if (--t_depth == 0) leave();
}

}  // namespace corvinthal::tls
