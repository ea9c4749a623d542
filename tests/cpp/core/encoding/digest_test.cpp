// The digest algorithms are fetched once for the process: what the module
// primes while it loads is what every hash then runs, on any thread, with no
// fetch of its own.

#include "sdk/core/encoding/digest.hpp"

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <thread>

namespace corvinthal::digest {
namespace {

using Algorithm = detail::EvpHash::Algorithm;

TEST(DigestAlgorithms, PrimedOnceAndSharedByEveryThread) {
  prime_algorithms();
  const EVP_MD* sha1 = detail::algorithm_md(Algorithm::Sha1);
  const EVP_MD* sha256 = detail::algorithm_md(Algorithm::Sha256);
  ASSERT_NE(sha1, nullptr);
  ASSERT_NE(sha256, nullptr);
  EXPECT_TRUE(EVP_MD_is_a(sha1, "SHA1"));
  EXPECT_TRUE(EVP_MD_is_a(sha256, "SHA2-256"));
  prime_algorithms();
  const EVP_MD* other_sha1 = nullptr;
  const EVP_MD* other_sha256 = nullptr;
  std::thread([&] {
    other_sha1 = detail::algorithm_md(Algorithm::Sha1);
    other_sha256 = detail::algorithm_md(Algorithm::Sha256);
  }).join();
  EXPECT_EQ(other_sha1, sha1);
  EXPECT_EQ(other_sha256, sha256);
  EXPECT_EQ(hex_lower(Sha1::of(std::string_view("abc"))), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(hex_lower(Sha256::of(std::string_view("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace corvinthal::digest
