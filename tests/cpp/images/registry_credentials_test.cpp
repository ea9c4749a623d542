/*
 * Tests that registry credentials are collected from a Docker config found through DOCKER_CONFIG
 * or HOME, merging stored "auths" entries with answers from credential helper programs into one
 * compact JSON document of auths keyed by registry, or into no document when nothing names a
 * registry. SetUp points both variables at temporary directories and puts fake helper scripts at
 * the front of PATH, and TearDown puts back the saved values, so each test sees only the config it
 * writes. Loader failures are checked for the Failed variant and their displayed text, and the
 * blocking and awaitable entry points are both run.
 */
#include "sdk/images/registry_credentials.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "sdk/core/encoding/base64.hpp"
#include "sdk/core/async/runtime.hpp"
#include "support/process.hpp"

namespace corvinthal::images {
namespace {

using cvt_test::TempDir;

// A saved nullopt means the variable was unset before the test, so it is removed rather than set
// to an empty string.
void restore_env(const char* name, const std::optional<std::string>& value) {
  if (value) setenv(name, value->c_str(), 1);
  else unsetenv(name);
}

// Turns an unset variable into nullopt so that an unset variable can be told apart from an empty
// one when it is restored.
std::optional<std::string> get_env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

// A temporary DOCKER_CONFIG and HOME, and fake helpers first on PATH:
// "fake" answers per registry (a password for most, an identity token for
// token.example), "failing" always fails.
class RegistryCredentialsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The order is DOCKER_CONFIG, HOME, PATH, and TearDown reads saved_ by those positions.
    saved_ = {get_env("DOCKER_CONFIG"), get_env("HOME"), get_env("PATH")};
    // The helper reads the registry name from stdin. For token.example it answers with Username
    // "<token>", which the expected document turns into an identitytoken entry. Any other registry
    // gets user helper-user and secret "pw of <registry>".
    bin_.write("docker-credential-fake",
               "#!/bin/sh\n"
               "read -r server || true\n"
               "case \"$server\" in\n"
               "  token.example) printf '{\"Username\":\"<token>\",\"Secret\":\"tok-1\"}' ;;\n"
               "  *) printf '{\"ServerURL\":\"%s\",\"Username\":\"helper-user\",\"Secret\":\"pw of %s\"}' \"$server\" \"$server\" ;;\n"
               "esac\n",
               0755);
    bin_.write("docker-credential-failing", "#!/bin/sh\nexit 1\n", 0755);
    // Putting the temporary bin directory first makes these helpers win over any installed
    // docker-credential programs. An unset PATH falls back to /usr/bin:/bin.
    setenv("PATH", (bin_.path() + ":" + saved_[2].value_or("/usr/bin:/bin")).c_str(), 1);
    setenv("DOCKER_CONFIG", config_.path().c_str(), 1);
    setenv("HOME", home_.path().c_str(), 1);
  }
  void TearDown() override {
    restore_env("DOCKER_CONFIG", saved_[0]);
    restore_env("HOME", saved_[1]);
    restore_env("PATH", saved_[2]);
  }
  SdkResult<std::optional<std::string>> collect() { return collect_registry_credentials_blocking(); }
  // Reports the displayed error through the EXPECT and then returns nullopt, so callers still get
  // a value they can compare.
  std::optional<std::string> collect_ok() {
    auto r = collect();
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().display());
    return r.ok() ? *r : std::nullopt;
  }

  // bin_ holds the helpers, config_ is DOCKER_CONFIG and home_ is HOME.
  TempDir bin_, config_, home_;
  std::vector<std::optional<std::string>> saved_;
};

TEST_F(RegistryCredentialsTest, NoConfigurationMeansNoDocument) {
  EXPECT_EQ(locate_docker_config(), std::nullopt);
  EXPECT_EQ(collect_ok(), std::nullopt);
  config_.write("config.json", R"({"credsStore": "fake"})");
  EXPECT_EQ(locate_docker_config(), config_ / "config.json");
  // The file is found, but with no "auths" or "credHelpers" there is nothing to ask the store
  // about.
  EXPECT_EQ(collect_ok(), std::nullopt);  // a store alone names no registry
}

// DOCKER_CONFIG points at an empty directory, so the lookup falls back to HOME. The expected auth
// equals the stored encoding, so a colon inside the password survives.
TEST_F(RegistryCredentialsTest, HomeIsUsedWhenDockerConfigHasNoFile) {
  home_.write(".docker/config.json",
              R"({"auths": {"reg.example": {"auth": ")" + base64::encode("alice:s3cr:et") + R"("}}})");
  EXPECT_EQ(locate_docker_config(), home_ / ".docker/config.json");
  EXPECT_EQ(collect_ok(), R"({"auths":{"reg.example":{"auth":")" + base64::encode("alice:s3cr:et") + R"("}}})");
}

TEST_F(RegistryCredentialsTest, StoredEntriesHelpersAndTheStore) {
  config_.write("config.json", R"({
    "auths": {
      "z.example": {"auth": ")" + base64::encode("zed:pw") + R"(", "email": "z@example.com"},
      "both.example": {"auth": ")" + base64::encode("stored:pw") + R"("},
      "id.example": {"identitytoken": "refresh-token"},
      "empty.example": {}
    },
    "credHelpers": {
      "both.example": "fake",
      "token.example": "fake",
      "down.example": "failing",
      "a.example": "fake"
    },
    "psFormat": "table"
  })");
  auto doc = collect_ok();
  ASSERT_TRUE(doc.has_value());
  // Keys come out sorted. For both.example the helper's answer replaces the stored auth. The email
  // and psFormat are dropped, and the empty entry is omitted. The entry whose helper fails is left
  // out without failing the collection.
  EXPECT_EQ(*doc,
            R"({"auths":{)"
            R"("a.example":{"auth":")" + base64::encode("helper-user:pw of a.example") + R"("},)"
            R"("both.example":{"auth":")" + base64::encode("helper-user:pw of both.example") + R"("},)"
            R"("id.example":{"identitytoken":"refresh-token"},)"
            R"("token.example":{"identitytoken":"tok-1"},)"
            R"("z.example":{"auth":")" + base64::encode("zed:pw") + R"("}}})");

  // With a store, registries of "auths" ask the store's helper.
  config_.write("config.json", R"({"auths": {"r1": {}, "r2": {}}, "credsStore": "fake", "credHelpers": {"r2": "failing"}})");
  // r1 asks the store, while r2's own "failing" helper is used instead of the store, so r2 is
  // dropped.
  EXPECT_EQ(collect_ok(), R"({"auths":{"r1":{"auth":")" + base64::encode("helper-user:pw of r1") + R"("}}})");

  // A store naming a program by path is never run.
  config_.write("config.json", R"({"auths": {"r1": {}}, "credsStore": "../bin/fake"})");
  // r1 has no credentials of its own, so skipping the store leaves no document.
  EXPECT_EQ(collect_ok(), std::nullopt);
}

TEST_F(RegistryCredentialsTest, LoaderFailures) {
  const std::string path = config_ / "config.json";
  struct Case {
    std::string text;
    std::string error;
  };
  // Wrong JSON types, such as an array for "auths" or a number for a helper, get the same parse
  // message as broken syntax. The space at offset 3 of "not base64!!" is symbol 32. The byte 0xff
  // follows "u:", so after decoding it sits at byte 2.
  const Case cases[] = {
      {"{not json", "Failed to load Docker config: Failed to parse Docker configuration file '" + path + "'"},
      {R"({"auths": []})", "Failed to load Docker config: Failed to parse Docker configuration file '" + path + "'"},
      {R"({"credHelpers": {"r": 1}})", "Failed to load Docker config: Failed to parse Docker configuration file '" + path + "'"},
      {R"({"auths": {"r": {"auth": "not base64!!"}}})",
       "Failed to load Docker config: Invalid base64 in auth field: invalid symbol 32 at offset 3"},
      {R"({"auths": {"r": {"auth": ")" + base64::encode("u:\xff") + R"("}}})",
       "Failed to load Docker config: Auth field is not valid UTF-8: invalid UTF-8 sequence at byte 2"},
  };
  for (const auto& c : cases) {
    config_.write("config.json", c.text);
    auto r = collect();
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().variant(), SdkError::Variant::Failed);
    EXPECT_EQ(r.error().display(), c.error);
  }
}

TEST_F(RegistryCredentialsTest, AwaitableForm) {
  config_.write("config.json", R"({"auths": {"id.example": {"identitytoken": "t"}}})");
  // The awaitable form, run on the runtime, yields the same compact document as the blocking form.
  auto r = runtime::block_on(collect_registry_credentials());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, R"({"auths":{"id.example":{"identitytoken":"t"}}})");
}

}  // namespace
}  // namespace corvinthal::images
