#include "function_agent/agent/shutdown_signals.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "function_agent/common/json_logger.hpp"
#include "sdk/core/error.hpp"

namespace corvinthal::function_agent::agent {

namespace asio = boost::asio;

namespace {

struct Watched {
  int number;
  const char* install_failure;  // the warning when it cannot be listened to
};
constexpr Watched kWatched[] = {{SIGINT, "install function-agent Ctrl-C handler"},
                                {SIGTERM, "install function-agent SIGTERM handler"}};
constexpr std::size_t kCount = std::size(kWatched);

// The pipes the handler writes to: a snapshot that is replaced, never
// changed, so the handler reads it without a lock.
struct Writers {
  std::vector<int> fds;
};

// The handler the process had, for ours to hand each signal on to. Written
// under the registry's lock while no handler of ours runs, then released to
// handlers by g_chained, which stays set after ours is gone: a signal whose
// handler began before the process's came back is still handed on, however
// late that handler gets there (the agent it woke may have ended by then).
struct sigaction g_previous[kCount];
std::atomic<bool> g_chained[kCount] = {};
// Whether our handler is in place, under the registry's lock.
bool g_installed[kCount] = {};

// The listeners' pipes, under its lock; kept for the life of the process,
// since agents may still end while the process exits. fork() waits for
// the lock: under it nothing waits for more than a running handler.
struct Registry {
  std::mutex lock;
  std::vector<int> writers;
};
Registry& registry() {
  static Registry* const r = new Registry;
  return *r;
}
std::atomic<const Writers*> g_published{nullptr};
// Handlers running right now: a snapshot, a pipe or a previous handler is
// let go only once none of them can still be using it.
std::atomic<int> g_running{0};

std::size_t slot_of(int number) { return number == SIGINT ? 0 : 1; }

// Whether the action runs a function of the process's. The default action
// and "ignore" are read through sa_handler whatever the flags say: the two
// members share their storage.
bool runs_a_function(const struct sigaction& action) {
  return action.sa_handler != SIG_DFL && action.sa_handler != SIG_IGN;
}

// Hands the signal to what the process had; its default action would end
// the process, which is not ours to do.
void chain(const struct sigaction& previous, int number, siginfo_t* info, void* context) {
  if (!runs_a_function(previous)) return;
  if (previous.sa_flags & SA_SIGINFO)
    previous.sa_sigaction(number, info, context);
  else
    previous.sa_handler(number);
}

void on_signal(int number, siginfo_t* info, void* context) {
  const int saved_errno = errno;
  g_running.fetch_add(1);
  if (const Writers* writers = g_published.load()) {
    const char byte = 1;
    for (const int fd : writers->fds) {
      const ssize_t written = ::write(fd, &byte, 1);
      (void)written;  // a full pipe already wakes its reader
    }
  }
  const std::size_t slot = slot_of(number);
  if (g_chained[slot].load()) chain(g_previous[slot], number, info, context);
  g_running.fetch_sub(1);
  errno = saved_errno;
}

void wait_for_handlers() {
  while (g_running.load() != 0) std::this_thread::yield();
}

// Publishes the current writers and lets go of the snapshot they replace.
void publish(const std::vector<int>& writers) {
  const Writers* next = writers.empty() ? nullptr : new Writers{writers};
  const Writers* before = g_published.exchange(next);
  wait_for_handlers();
  delete before;
}

// Our handler in the place of `previous`, so that a signal does to the
// process what it did before the agent listened. A handler of the process's
// runs inside ours and keeps its flags and mask: without SA_RESTART (as
// Python's own SIGINT handler is), a blocking call of the thread the signal
// lands on ends with EINTR, which is how Python's main thread gets its
// KeyboardInterrupt during a read; SA_RESETHAND, SA_NODEFER and SA_ONSTACK
// mean to the handler what they meant before. The default action and
// "ignore" have no flags that mean anything: before the agent, such a
// signal either ended the process or interrupted no call at all, so calls
// restart after ours, which runs in a few bytes of stack and may take an
// alternate one where a thread has it.
struct sigaction listener_in_place_of(const struct sigaction& previous) {
  struct sigaction ours {};
  if (runs_a_function(previous)) {
    ours.sa_flags = previous.sa_flags | SA_SIGINFO;
    ours.sa_mask = previous.sa_mask;
  } else {
    ours.sa_flags = SA_SIGINFO | SA_RESTART | SA_ONSTACK;
    sigemptyset(&ours.sa_mask);
  }
  ours.sa_sigaction = on_signal;
  return ours;
}

// Our handler, installed over whatever the process has; errno on failure.
int install(std::size_t slot) {
  const int number = kWatched[slot].number;
  g_chained[slot].store(false);
  wait_for_handlers();  // a late one of an earlier listener may still read it
  if (::sigaction(number, nullptr, &g_previous[slot]) != 0) return errno;
  g_chained[slot].store(true);
  const struct sigaction ours = listener_in_place_of(g_previous[slot]);
  if (::sigaction(number, &ours, nullptr) != 0) return errno;
  g_installed[slot] = true;
  return 0;
}

// Puts the process's handler back, unless someone replaced ours meanwhile:
// theirs is the newer choice and stays.
void uninstall(std::size_t slot) {
  const int number = kWatched[slot].number;
  struct sigaction current {};
  // By address alone: a sanitizer's interceptor may hand back other flags.
  if (::sigaction(number, nullptr, &current) == 0 && current.sa_sigaction == on_signal)
    ::sigaction(number, &g_previous[slot], nullptr);
  g_installed[slot] = false;
}

// A child of a fork has none of its parent's listeners: their pipes wake
// the parent's agents, to which the child's signals do not belong. Across
// fork() the registry's lock is held, so that no listener comes or goes
// half-way, and the forking thread blocks both signals, so that one sent
// to a new child waits for the child's own handlers instead of meeting
// ours. The child is single-threaded and its parent was not: what follows
// fork() there is async-signal-safe.
sigset_t watched_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (const Watched& w : kWatched) sigaddset(&set, w.number);
  return set;
}
sigset_t g_mask_before_fork;  // the forking thread's, under the registry's lock

void before_fork() {
  registry().lock.lock();
  const sigset_t watched = watched_signals();
  ::pthread_sigmask(SIG_BLOCK, &watched, &g_mask_before_fork);
}

void after_fork_in_parent() {
  ::pthread_sigmask(SIG_SETMASK, &g_mask_before_fork, nullptr);
  registry().lock.unlock();
}

// The handlers the process had before any listener come back (the default
// action included: SIGTERM ends the child), nothing of ours writes to the
// parent's pipes, and a listener of the child's own starts from nothing.
// The parent's snapshot is left as it is: freeing is no business of a
// child that has just forked.
void after_fork_in_child() {
  g_published.store(nullptr);
  g_running.store(0);  // those that ran did so on threads the child lacks
  for (std::size_t slot = 0; slot < kCount; ++slot)
    if (g_installed[slot]) uninstall(slot);
  registry().writers.clear();
  ::pthread_sigmask(SIG_SETMASK, &g_mask_before_fork, nullptr);
  registry().lock.unlock();
}

[[maybe_unused]] const int g_fork_handlers = ::pthread_atfork(&before_fork, &after_fork_in_parent, &after_fork_in_child);

std::string errno_text(int err) { return IoError::from_errno(err).text; }

}  // namespace

ShutdownSignals::ShutdownSignals(const asio::any_io_executor& executor) : reader_(executor) {
  int fds[2];
  if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) {
    const std::string error = errno_text(errno);
    for (const Watched& w : kWatched) logging::warn(logging::kAgentTarget, w.install_failure, {{"error", error}});
    return;
  }
  reader_.assign(fds[0]);
  writer_ = fds[1];
  int failures[kCount] = {};
  {
    Registry& r = registry();
    std::lock_guard lock(r.lock);
    r.writers.push_back(writer_);
    publish(r.writers);
    for (std::size_t slot = 0; slot < kCount; ++slot)
      if (!g_installed[slot]) failures[slot] = install(slot);
  }
  for (std::size_t slot = 0; slot < kCount; ++slot)
    if (failures[slot])
      logging::warn(logging::kAgentTarget, kWatched[slot].install_failure, {{"error", errno_text(failures[slot])}});
}

ShutdownSignals::~ShutdownSignals() {
  if (writer_ < 0) return;
  {
    Registry& r = registry();
    std::lock_guard lock(r.lock);
    std::erase(r.writers, writer_);
    if (r.writers.empty())
      for (std::size_t slot = 0; slot < kCount; ++slot)
        if (g_installed[slot]) uninstall(slot);
    publish(r.writers);
  }
  ::close(writer_);
}

bool ShutdownSignals::received() {
  if (received_ || !reader_.is_open()) return received_;
  char bytes[64];
  while (::read(reader_.native_handle(), bytes, sizeof bytes) > 0) received_ = true;
  return received_;
}

asio::awaitable<void> ShutdownSignals::wait() {
  co_await reader_.async_wait(asio::posix::descriptor_base::wait_read, asio::as_tuple(asio::use_awaitable));
}

}  // namespace corvinthal::function_agent::agent
