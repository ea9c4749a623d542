// fork() and the threads that work in libcrypto: a child must find none of
// libcrypto's global locks held by a thread it does not have.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "sdk/core/http/fork_gate.hpp"
#include "sdk/core/http/fork_gated_executor.hpp"
#include "sdk/core/http/tls.hpp"

namespace corvinthal::tls {
namespace {

using namespace std::chrono_literals;

// What a TLS handshake does to libcrypto's global state, in small: fetches
// from the method store and draws from the shared generator, each under a
// global lock.
bool crypto_work() {
  EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  unsigned char bytes[16];
  const bool ok = md && kdf && RAND_bytes(bytes, sizeof bytes) == 1;
  EVP_KDF_free(kdf);
  EVP_MD_free(md);
  return ok;
}

// Waits for a child; one that has not ended within the limit never will.
enum class Ending { Ok, Failed, Hung };
Ending wait_for(pid_t pid) {
  const auto limit = std::chrono::steady_clock::now() + 10s;
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > limit) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return Ending::Hung;
    }
    std::this_thread::sleep_for(1ms);
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? Ending::Ok : Ending::Failed;
}

TEST(ForkGate, ChildrenForkedWhileThreadsWorkInLibcryptoFindItsLocksFree) {
  ASSERT_TRUE(crypto_work());  // libcrypto's one-time set-up, before any thread
  std::atomic<bool> stop{false};
  std::vector<std::thread> busy;
  for (int i = 0; i < 4; ++i) {
    busy.emplace_back([&] {
      while (!stop.load(std::memory_order_relaxed)) {
        ForkGate gate;
        ForkGate again;  // a callback calling back in
        crypto_work();
      }
    });
  }
  int hung = 0, failed = 0;
  for (int i = 0; i < 300; ++i) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ForkGate gate;  // the child's own, usable at once
      ::_exit(crypto_work() ? 0 : 2);
    }
    const Ending e = wait_for(pid);
    hung += e == Ending::Hung;
    failed += e == Ending::Failed;
  }
  stop = true;
  for (auto& t : busy) t.join();
  EXPECT_EQ(hung, 0);
  EXPECT_EQ(failed, 0);
}

// Forks once a thread is `inside` the gate: the fork must return only after
// that thread has `left`, in the parent and in the child alike.
void fork_once_inside_then_expect_left(const std::atomic<bool>& inside, const std::atomic<bool>& left) {
  while (!inside) std::this_thread::yield();
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) ::_exit(left ? 0 : 3);
  EXPECT_TRUE(left);
  EXPECT_EQ(wait_for(pid), Ending::Ok);
}

// A fork waits for a thread inside for as long as it stays, and that
// thread may take the gate again meanwhile without waiting for the fork.
TEST(ForkGate, ForkWaitsForTheThreadInsideWhichMayEnterAgain) {
  std::atomic<bool> inside{false}, left{false};
  std::thread holder([&] {
    ForkGate gate;
    inside = true;
    std::this_thread::sleep_for(200ms);  // the fork is waiting by now
    { ForkGate again; }
    left = true;
  });
  fork_once_inside_then_expect_left(inside, left);
  holder.join();
}

// A strand over the gated executor runs each handler inside the gate: a
// fork waits for the one running.
TEST(ForkGate, HandlersOfAGatedStrandRunInsideTheGate) {
  boost::asio::io_context io;
  auto strand = boost::asio::make_strand(ForkGatedExecutor(io.get_executor()));
  std::atomic<bool> inside{false}, left{false};
  boost::asio::post(strand, [&] {
    inside = true;
    std::this_thread::sleep_for(200ms);
    left = true;
  });
  std::thread runner([&] { io.run(); });
  fork_once_inside_then_expect_left(inside, left);
  runner.join();
}

// The trust store's lock is held across fork(), and a thread inside the
// gate (a desktop tunnel connecting) may wait for it: fork() must wait for
// that thread before it takes the lock, not hold the lock while it waits.
TEST(ForkGate, AThreadInsideTheGateMayTakeTheTrustStoresLockWhileAForkWaits) {
  std::atomic<bool> inside{false}, forked{false};
  std::thread holder([&] {
    ForkGate gate;
    inside = true;
    std::this_thread::sleep_for(100ms);  // the fork is waiting by now
    (void)make_builtin_trust_store();
  });
  // Were the locks taken the other way round, fork() would never return:
  // the test ends the process instead of hanging.
  std::thread watchdog([&] {
    const auto limit = std::chrono::steady_clock::now() + 20s;
    while (!forked && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(10ms);
    if (!forked) {
      std::fprintf(stderr, "fork() waits for a thread that waits for the trust store's lock\n");
      std::abort();
    }
  });
  while (!inside) std::this_thread::yield();
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  forked = true;
  EXPECT_GT(pid, 0);
  if (pid > 0) {
    EXPECT_EQ(wait_for(pid), Ending::Ok);
  }
  holder.join();
  watchdog.join();
}

// A fork made inside a fork handler that runs after the gate's (another
// library's) ends before the outer fork: its end must leave the gate closed
// until the outer fork's own end.
TEST(ForkGate, AForkInsideAForkHandlerKeepsTheGateClosedForTheOuterOne) {
  std::atomic<int> entered{0};
  std::atomic<bool> stop{false};
  detail::before_fork();  // the outer fork, gate closed
  std::thread worker([&] {
    while (!stop) {
      ForkGate gate;
      ++entered;
    }
  });
  detail::before_fork();  // the inner one, from the other library's handler
  detail::after_fork_in_parent();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(entered.load(), 0);
  detail::after_fork_in_parent();  // the outer fork has happened
  while (entered.load() == 0) std::this_thread::yield();
  stop = true;
  worker.join();
}

}  // namespace
}  // namespace corvinthal::tls
