// The agent's signal listeners beside the process's own handlers: signals
// raised in this process, with handlers of the test's own before and after.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include "function_agent/agent/shutdown_signals.hpp"
#include "sdk/core/async/runtime.hpp"

namespace corvinthal::function_agent::testing {
namespace {

std::atomic<int> g_plain_calls{0};
std::atomic<int> g_info_calls{0};
std::atomic<int> g_info_pid{0};

void plain_handler(int) { ++g_plain_calls; }
void info_handler(int, siginfo_t* info, void*) {
  ++g_info_calls;
  g_info_pid = info ? info->si_pid : -1;
}

// Sets a handler for the test and puts back what was there before.
class ProcessHandler {
 public:
  ProcessHandler(int number, const struct sigaction& handler) : number_(number) {
    sigaction(number, &handler, &saved_);
  }
  ~ProcessHandler() { sigaction(number_, &saved_, nullptr); }
  struct sigaction current() const {
    struct sigaction now {};
    sigaction(number_, nullptr, &now);
    return now;
  }

 private:
  int number_;
  struct sigaction saved_ {};
};

struct sigaction make(void (*plain)(int), void (*info)(int, siginfo_t*, void*)) {
  struct sigaction a {};
  sigemptyset(&a.sa_mask);
  if (info) {
    a.sa_sigaction = info;
    a.sa_flags = SA_SIGINFO;
  } else {
    a.sa_handler = plain;
  }
  return a;
}

std::unique_ptr<agent::ShutdownSignals> listener() {
  return std::make_unique<agent::ShutdownSignals>(runtime::Runtime::get().io().get_executor());
}

TEST(ShutdownSignals, HeardBesideTheProcessHandlersWhichComeBack) {
  struct Case {
    const char* name;
    int number;
    struct sigaction handler;
    std::atomic<int>* calls;  // none: the default action, not handed on
  };
  const Case cases[] = {
      {"plain SIGINT handler", SIGINT, make(plain_handler, nullptr), &g_plain_calls},
      {"SA_SIGINFO SIGTERM handler", SIGTERM, make(nullptr, info_handler), &g_info_calls},
      {"default SIGTERM action", SIGTERM, make(SIG_DFL, nullptr), nullptr},
      {"ignored SIGINT", SIGINT, make(SIG_IGN, nullptr), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessHandler process(c.number, c.handler);
    auto calls = [&] { return c.calls ? c.calls->load() : 0; };
    const int step = c.calls ? 1 : 0;
    const int before = calls();
    auto first = listener();
    auto second = listener();
    EXPECT_FALSE(first->received());
    ASSERT_EQ(raise(c.number), 0);
    EXPECT_TRUE(first->received());
    EXPECT_TRUE(second->received());
    EXPECT_EQ(calls(), before + step);
    if (c.calls == &g_info_calls) {
      EXPECT_EQ(g_info_pid.load(), getpid());  // the signal's own details
    }

    // One listener gone: the other still hears, the process still handles.
    first.reset();
    auto third = listener();
    ASSERT_EQ(raise(c.number), 0);
    EXPECT_TRUE(third->received());
    EXPECT_EQ(calls(), before + 2 * step);

    second.reset();
    third.reset();
    const struct sigaction back = process.current();
    if (c.handler.sa_flags & SA_SIGINFO)
      EXPECT_EQ(back.sa_sigaction, c.handler.sa_sigaction);
    else
      EXPECT_EQ(back.sa_handler, c.handler.sa_handler);
  }
  // With the handler back, a signal reaches the process's handler alone.
  ProcessHandler process(SIGINT, make(plain_handler, nullptr));
  const int before = g_plain_calls.load();
  ASSERT_EQ(raise(SIGINT), 0);
  EXPECT_EQ(g_plain_calls.load(), before + 1);
}

// A handler set over the listener's while it listens is the process's newer
// choice: it stays when the listener goes.
TEST(ShutdownSignals, AHandlerSetMeanwhileStays) {
  ProcessHandler process(SIGTERM, make(SIG_DFL, nullptr));
  auto ears = listener();
  const struct sigaction newer = make(plain_handler, nullptr);
  sigaction(SIGTERM, &newer, nullptr);
  ears.reset();
  EXPECT_EQ(process.current().sa_handler, &plain_handler);
}

// A signal does to a blocking call what the process's handler made it do
// before the agent listened: without SA_RESTART the call ends with EINTR
// (how Python's main thread turns Ctrl-C into KeyboardInterrupt during a
// read), with it, or where the signal was ignored, the call goes on.
TEST(ShutdownSignals, ABlockingCallEndsOrGoesOnAsItDidBefore) {
  struct Case {
    const char* name;
    struct sigaction handler;
    bool interrupted;
  };
  struct sigaction restarting = make(plain_handler, nullptr);
  restarting.sa_flags |= SA_RESTART;
  const Case cases[] = {
      {"handler without SA_RESTART", make(plain_handler, nullptr), true},
      {"handler with SA_RESTART", restarting, false},
      {"ignored", make(SIG_IGN, nullptr), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessHandler process(SIGINT, c.handler);
    auto ears = listener();
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::atomic<bool> done{false};
    ssize_t got = 0;
    int err = 0;
    std::thread reader([&] {
      char byte;
      got = read(fds[0], &byte, 1);
      err = errno;
      done = true;
    });
    // Sent again and again: a signal that comes before the read blocks
    // interrupts nothing. A read that goes on is let go by a byte.
    for (int i = 0; i < 25 && !done; ++i) {
      pthread_kill(reader.native_handle(), SIGINT);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!done) {
      EXPECT_EQ(write(fds[1], "x", 1), 1);
    }
    reader.join();
    // Only now: ThreadSanitizer runs a handler once the call it came in is over.
    EXPECT_TRUE(ears->received());
    if (c.interrupted) {
      EXPECT_EQ(std::make_pair(got, err), std::make_pair(ssize_t{-1}, EINTR));
    } else {
      EXPECT_EQ(got, 1);
    }
    close(fds[0]);
    close(fds[1]);
  }
}

// The child of a fork taken while an agent listens has the process's own
// handlers back: SIGTERM's default action ends it, and nothing reaches the
// parent's listener.
TEST(ShutdownSignals, AForkedChildHasTheProcessHandlersBack) {
  ProcessHandler process(SIGTERM, make(SIG_DFL, nullptr));
  auto ears = listener();
  const pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    alarm(20);  // ends a child whose SIGTERM was caught
    raise(SIGTERM);
    _exit(3);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "status " << status;
  EXPECT_FALSE(ears->received());
}

}  // namespace
}  // namespace corvinthal::function_agent::testing
