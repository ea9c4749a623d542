// The process's trust store: read once, shared by every client (a forked
// child's too), and read again only when the variables that name the
// system's trust change.

#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sdk/core/http/tls.hpp"

namespace corvinthal::tls {
namespace {

TEST(SharedTrustStore, ReadOnceAndReadAgainWhenSslCertFileChanges) {
  const char* before = std::getenv("SSL_CERT_FILE");
  const std::optional<std::string> saved = before ? std::optional<std::string>(before) : std::nullopt;

  const TrustStore first = shared_trust_store();
  ASSERT_TRUE(first);
  EXPECT_EQ(shared_trust_store().get(), first.get());

  ::setenv("SSL_CERT_FILE", "/nonexistent/cvt-test-bundle.pem", 1);
  const TrustStore other = shared_trust_store();
  ASSERT_TRUE(other);
  EXPECT_NE(other.get(), first.get());
  EXPECT_EQ(shared_trust_store().get(), other.get());

  if (saved)
    ::setenv("SSL_CERT_FILE", saved->c_str(), 1);
  else
    ::unsetenv("SSL_CERT_FILE");
  EXPECT_NE(shared_trust_store().get(), other.get());
}

// A process whose threads verify against the shared store (taking its
// lock, as TLS handshakes on the runtime do) forks again and again; each
// child takes the trust store its first client needs and locks it as a
// verification would. A child must do so without waiting on the parent's
// store, whose lock a parent thread may have held at the fork.
TEST(SharedTrustStore, ForkedChildTakesItWhileParentThreadsHoldTheParentsStore) {
  const TrustStore parents = shared_trust_store();
  ASSERT_TRUE(parents);
  std::atomic<bool> stop{false};
  std::vector<std::thread> busy;
  busy.emplace_back([&] {
    while (!stop.load(std::memory_order_relaxed)) {
      X509_STORE_lock(parents.get());
      X509_STORE_unlock(parents.get());
    }
  });

  constexpr int kForks = 100;
  int hung = 0, failed = 0;
  for (int i = 0; i < kForks; ++i) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      const TrustStore own = shared_trust_store();
      if (!own || !X509_STORE_lock(own.get())) ::_exit(2);
      X509_STORE_unlock(own.get());
      ::_exit(0);
    }
    // A hang guard: a child that has not ended by then never will.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > limit) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        ++hung;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0) ++failed;
  }
  stop = true;
  for (auto& t : busy) t.join();
  EXPECT_EQ(hung, 0);
  EXPECT_EQ(failed, 0);
}

}  // namespace
}  // namespace corvinthal::tls
