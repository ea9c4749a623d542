#include "sdk/core/http/fork_gate.hpp"

#include "sdk/core/http/tls.hpp"

#include <pthread.h>

#include <atomic>

namespace corvinthal::tls {

namespace {

thread_local unsigned t_depth = 0;  // how many times this thread holds it
std::atomic<unsigned> g_inside{0};  // threads that hold it
// Forks waiting or under way. More than one when a fork is made from inside
// a fork handler (another library's, running after ours): the inner fork's
// end must not open the gate while the outer one is still to come.
std::atomic<unsigned> g_forks{0};

// Sequentially consistent throughout: a thread entering counts itself
// before it looks for a fork, and the forking thread counts its fork before
// it reads the threads inside, so one of them always sees the other.
void leave() noexcept {
  g_inside.fetch_sub(1);
  if (g_forks.load()) g_inside.notify_all();
}

// The forking thread may itself hold the gate (a fork from inside a curl
// callback): it waits for the others only.
unsigned own_share() noexcept { return t_depth ? 1 : 0; }

}  // namespace

namespace detail {

void before_fork() {
  g_forks.fetch_add(1);
  for (unsigned n = g_inside.load(); n != own_share(); n = g_inside.load()) g_inside.wait(n);
}

void after_fork_in_parent() {
  if (g_forks.fetch_sub(1) == 1) g_forks.notify_all();
}

// The child's only thread: those that were waiting to enter are not here.
// A fork made inside a fork handler leaves the child within the outer fork,
// whose own end comes later.
void after_fork_in_child() {
  g_inside.store(own_share());
  g_forks.fetch_sub(1);
}

}  // namespace detail

namespace {

// Registered when the module loads, before any thread of ours runs. fork()
// runs the handlers made ready last first: the gate's, then the trust
// store's, whose lock a thread inside the gate may wait for. Fork handlers
// of the other parts may run before or after these: none of them takes a
// lock that a thread needs inside the gate.
int register_handlers() {
  register_fork_handlers();
  return ::pthread_atfork(&detail::before_fork, &detail::after_fork_in_parent, &detail::after_fork_in_child);
}
[[maybe_unused]] const int g_fork_handlers = register_handlers();

}  // namespace

ForkGate::ForkGate() noexcept {
  if (t_depth++) return;
  for (;;) {
    g_inside.fetch_add(1);
    unsigned forks = g_forks.load();
    if (!forks) [[likely]]
      return;
    leave();
    for (; forks; forks = g_forks.load()) g_forks.wait(forks);
  }
}

ForkGate::~ForkGate() {
  if (--t_depth == 0) leave();
}

}  // namespace corvinthal::tls
