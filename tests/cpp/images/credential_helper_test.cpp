/*
 * Exercises run_credential_helper against shell scripts placed on PATH under the
 * docker-credential- prefix. One script echoes the server it reads on standard input, one fails
 * with a message, and one exits without reading. The tests check the returned output, the failure
 * text and which names are refused.
 */
#include "sdk/images/credential_helper.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "support/process.hpp"

namespace corvinthal::images {
namespace {

using cvt_test::TempDir;

// Puts fake helpers first on PATH for the test's duration.
class CredentialHelperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    bin_.write("docker-credential-fake",
               "#!/bin/sh\n"
               "[ \"$1\" = get ] || exit 3\n"
               "read -r server || true\n"
               "printf '{\"ServerURL\":\"%s\",\"Username\":\"u\",\"Secret\":\"s\"}' \"$server\"\n",
               0755);
    bin_.write("docker-credential-failing",
               "#!/bin/sh\necho 'credentials not found in native keychain'\nexit 1\n", 0755);
    bin_.write("docker-credential-early-exit", "#!/bin/sh\nexit 0\n", 0755);
    // The fake directory goes first on PATH, so its helpers win over any installed ones. TearDown
    // puts the saved PATH back.
    setenv("PATH", (bin_.path() + ":" + old_path_).c_str(), 1);
  }
  void TearDown() override { setenv("PATH", old_path_.c_str(), 1); }

  TempDir bin_;
  std::string old_path_;
};

TEST_F(CredentialHelperTest, RunsTheHelperWithTheServerOnStandardInput) {
  auto r = run_credential_helper("fake", "registry.example.com:5000");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, R"({"ServerURL":"registry.example.com:5000","Username":"u","Secret":"s"})");
  // A 4000-byte server name sent to a helper that exits without reading must still succeed with
  // empty output. Writing into the closed input must not surface as an error.
  auto early = run_credential_helper("early-exit", std::string(4000, 'r'));
  ASSERT_TRUE(early.ok());
  EXPECT_EQ(*early, "");
}

TEST_F(CredentialHelperTest, FailuresAndRefusedNames) {
  EXPECT_EQ(run_credential_helper("failing", "r").error(), "docker-credential-failing failed");
  EXPECT_FALSE(run_credential_helper("absent", "r").ok());
  // A name with "/" would run a program by path.
  bin_.write("sub/docker-credential-x", "#!/bin/sh\necho '{}'\n", 0755);
  // Names holding "/" and the empty name are refused by name alone, even though
  // sub/docker-credential-x exists under bin_.
  for (const char* name : {"../bin/x", "/tmp/x", "sub/x", ""})
    EXPECT_EQ(run_credential_helper(name, "r").error(),
              std::string("refusing credential helper name '") + name + "'");
}

}  // namespace
}  // namespace corvinthal::images
