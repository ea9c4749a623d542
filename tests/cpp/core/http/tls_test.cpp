// The process's trust store: read once, shared by every client, and read
// again only when the variables that name the system's trust change.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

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

}  // namespace
}  // namespace corvinthal::tls
