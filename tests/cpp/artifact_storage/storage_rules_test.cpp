// The pure rules of the artifact storage client: repository names, segment
// and form encoding, RFC 3339 freshness, the git endpoint, Retry-After and
// the retry timeline, token payloads, native paths and versions.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sdk/artifact_storage/credentials.hpp"
#include "sdk/artifact_storage/native_paths.hpp"
#include "sdk/artifact_storage/storage_client.hpp"
#include "sdk/core/encoding/base64.hpp"

namespace corvinthal::artifact_storage {
namespace {

template <class T>
std::string outcome(const SdkResult<T>& r) {
  // Turns a result into one comparable string: "ok" on success, otherwise the error's display
  // text.
  return r ? std::string("ok") : r.error().display();
}

TEST(RepoName, LengthAndCharacterRules) {
  const std::string separator_text = " contains a path separator, whitespace, or control character";
  struct Case {
    std::string name;
    std::string expected;
  };
  std::string e_acute_171;
  // 171 sequences of three bytes give 513 bytes, so the name is refused though it is only 171
  // characters long: the limit counts bytes.
  for (int i = 0; i < 171; ++i) e_acute_171 += "\xE2\x82\xAC";  // 3 bytes each
  // 512 bytes is the largest accepted name. The message shows a tab as \t and a backslash doubled,
  // and a two-byte UTF-8 letter is accepted.
  const std::vector<Case> cases = {
      {"repo-1.git_~x", "ok"},
      {std::string(512, 'a'), "ok"},
      {"", "Client error: repository name is empty (the first argument of `vq git push` is the repo, not the branch)"},
      {std::string(513, 'a'), "Client error: repository name is 513 bytes; the limit is 512"},
      {e_acute_171, "Client error: repository name is 513 bytes; the limit is 512"},
      {"a b", "Client error: repository name \"a b\"" + separator_text},
      {"a\tb", "Client error: repository name \"a\\tb\"" + separator_text},
      {"a\\b", "Client error: repository name \"a\\\\b\"" + separator_text},
      {"a/b", "Client error: repository name \"a/b\"" + separator_text},
      {"na\xC3\xAFve", "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(check_repo_name(c.name)), c.expected) << c.name;
  // No-break, next-line and ideographic spaces, DEL and a C1 control.
  for (std::string bad : {"a\xC2\xA0" "b", "a\xC2\x85", "a\xE3\x80\x80", "a\x7F", "a\xC2\x9F"}) {
    auto r = check_repo_name(bad);
    ASSERT_FALSE(r) << bad;
    // Only the suffix is compared, since the quoted name's rendering of these bytes is not pinned
    // down here.
    EXPECT_TRUE(r.error().message().ends_with(separator_text)) << bad;
  }
}

TEST(Encoding, SegmentsAndForms) {
  // The unreserved characters "-._~" stay as they are. A space becomes %20, and '/' and '+' are
  // encoded too. A multi-byte character becomes one %XX per UTF-8 byte, and an empty segment stays
  // empty.
  EXPECT_EQ(encode_path_segment("a b/c+\xC3\xA9-._~"), "a%20b%2Fc%2B%C3%A9-._~");
  EXPECT_EQ(encode_path_segment(""), "");
  // The form serializer keeps "*", writes a space as "+" and encodes "~".
  EXPECT_EQ(url::encode_query({{"path", "a b&c"}, {"after", "x/y+z~*"}, {"limit", "1000"}}),
            "path=a+b%26c&after=x%2Fy%2Bz%7E*&limit=1000");
  // An empty value still writes its key and '='.
  EXPECT_EQ(url::encode_query({{"path", ""}, {"limit", "1000"}}), "path=&limit=1000");
}

TEST(Rfc3339, ParsesTheFormsAndJudgesFreshness) {
  struct Case {
    std::string text;
    std::optional<std::int64_t> ms;
  };
  // Lowercase t and z and a space separator are accepted. Fractions are cut to milliseconds
  // (.123456789 gives 123), and offsets are subtracted. Second 60 counts as the next second, and
  // 29 February is accepted only in leap years. A missing zone, an offset without a colon, missing
  // seconds, an empty fraction and trailing text all fail.
  const std::vector<Case> cases = {
      {"1970-01-01T00:00:00Z", 0},
      {"1970-01-01t00:00:01.5z", 1500},
      {"1970-01-01 00:00:00.123456789Z", 123},
      {"1970-01-01T02:00:00+02:00", 0},
      {"1969-12-31T23:00:00-01:00", 0},
      {"2016-12-31T23:59:60Z", 1483228800000},  // the leap second
      {"2024-02-29T12:00:00Z", 1709208000000},
      {"2023-02-29T12:00:00Z", std::nullopt},
      {"1970-01-01T00:00:00", std::nullopt},  // no zone
      {"1970-01-01T00:00:00Zx", std::nullopt},
      {"1970-01-01T00:00:00.Z", std::nullopt},
      {"1970-01-01T00:00Z", std::nullopt},
      {"1970-01-01T00:00:00+0200", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_rfc3339_ms(c.text), c.ms) << c.text;

  const std::int64_t now = 1'000'000'000'000;  // 2001-09-09T01:46:40Z
  // A credential is fresh only if it expires more than 30 000 ms after now; exactly 30 000 ms is
  // stale. Text that fails to parse is never fresh.
  EXPECT_FALSE(credential_is_fresh("2001-09-09T01:47:10Z", now));       // exactly 30 000 ms
  EXPECT_TRUE(credential_is_fresh("2001-09-09T01:47:10.001Z", now));    // 30 001 ms
  EXPECT_TRUE(credential_is_fresh("2001-09-09T03:47:10.001+02:00", now));
  EXPECT_FALSE(credential_is_fresh("2001-09-09T03:47:10.001", now));
  EXPECT_FALSE(credential_is_fresh("", now));
}

TEST(GitEndpoint, DerivedFromTheApiUrl) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://localhost:8900/", "http://localhost:8900"},
      {"http://127.0.0.1:8900/base//", "http://127.0.0.1:8900/base"},
      {"https://api.example.com:8443/prefix/?q=1", "https://git.example.com"},
      {"https://user:pw@API.Example.COM/", "https://git.example.com"},
      {"https://platform.example.com", std::string(kDefaultGitEndpoint)},
      {"https://[::1]:8900", std::string(kDefaultGitEndpoint)},
      {"not a url", std::string(kDefaultGitEndpoint)},
  };
  for (const auto& [api, git] : cases) EXPECT_EQ(derive_git_endpoint(api), git) << api;
}

TEST(RetryTimeline, BackoffRetryAfterAndCap) {
  using ms = std::chrono::milliseconds;
  // With no Retry-After the wait doubles from 50 ms per attempt: attempt 3 gives 400. A
  // Retry-After of n seconds gives n·1000 ms, capped at 2000, even at the largest value. A
  // Retry-After of 0 leaves the back-off in place.
  EXPECT_EQ(storage_retry_delay(0, std::nullopt), ms(50));
  EXPECT_EQ(storage_retry_delay(3, std::nullopt), ms(400));
  EXPECT_EQ(storage_retry_delay(0, 1), ms(1000));
  EXPECT_EQ(storage_retry_delay(0, 30), ms(2000));
  EXPECT_EQ(storage_retry_delay(3, 0), ms(400));
  EXPECT_EQ(storage_retry_delay(0, std::numeric_limits<std::uint64_t>::max()), ms(2000));

  // Only whole seconds are accepted. Surrounding spaces and tabs are trimmed and a single '+' is
  // allowed, up to the unsigned 64-bit maximum. One past it, an HTTP date, a sign alone or
  // doubled, a fraction, a negative, an empty string or a control byte all give nullopt.
  const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> values = {
      {"1", 1}, {" +30\t", 30}, {"0", 0}, {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt}, {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt},
      {"-1", std::nullopt}, {"1.5", std::nullopt}, {"+", std::nullopt}, {"", std::nullopt},
      {"1\x01", std::nullopt}, {"++1", std::nullopt}};
  for (const auto& [text, secs] : values) EXPECT_EQ(parse_retry_after(text), secs) << text;
}

std::string token_with_payload(std::string_view payload_json, bool signature = true) {
  // Builds a three-part token from a fixed header segment and the payload, with a signature
  // segment only when `signature` is true. The payload is turned from base64 into unpadded
  // base64url by mapping '+' to '-' and '/' to '_' and stripping '='.
  std::string p = base64::encode(payload_json);
  for (char& c : p) c = c == '+' ? '-' : c == '/' ? '_' : c;
  while (!p.empty() && p.back() == '=') p.pop_back();
  return "eyJhbGciOiJIUzI1NiJ9." + p + (signature ? ".c2ln" : "");
}

TEST(ProjectIdFromToken, ReadsTheTrimmedIssuer) {
  const std::string invalid = "Client error: Artifact Storage returned an invalid credential";
  const std::string no_project = "Client error: Artifact Storage credential did not contain an authorized project";
  // The issuer comes back untrimmed. Trimming only decides whether it is blank.
  EXPECT_EQ(project_id_from_token(token_with_payload(R"({"iss":" proj-1 ","sub":"u"})")).value(), " proj-1 ");
  // A token without a signature segment is still read.
  EXPECT_EQ(project_id_from_token(token_with_payload(R"({"iss":"p?>"})", false)).value(), "p?>");
  // Structural faults give `invalid`: no dots, padding or bad characters in the payload, or text
  // after the JSON. A payload that parses but is not an object, or whose iss is not a string, is
  // blank or is missing, gives `no_project`.
  const std::vector<std::pair<std::string, std::string>> failures = {
      {"no-dots", invalid},
      {"a.b=.c", invalid},
      {"a.!!.c", invalid},
      {token_with_payload("{\"iss\":\"p\"} x"), invalid},
      {token_with_payload("[1]"), no_project},
      {token_with_payload(R"({"iss":1})"), no_project},
      {token_with_payload(R"({"iss":" \t "})"), no_project},
      {token_with_payload(R"({"sub":"p"})"), no_project},
  };
  for (const auto& [token, text] : failures) EXPECT_EQ(outcome(project_id_from_token(token)), text) << token;
}

TEST(NativeRules, PathsAndVersions) {
  // Spaces, a name of "..." on its own, dots inside names, hidden names and UTF-8 are all allowed.
  for (std::string ok : {"a/b.txt", "a b/c", "...", "a..b/.hidden", "x~y", "na\xC3\xAFve/x"})
    EXPECT_TRUE(validate_native_path(ok)) << ok;
  // Refused: an empty path, a leading or trailing slash, an empty segment, "." or ".." segments, a
  // colon, a backslash, and a NUL byte. The last is built with an explicit length of 3 so the
  // string keeps its NUL.
  for (const std::string& bad : std::vector<std::string>{"", "/a", "a/", "a//b", "./a", "a/.", "a/../b", "..", "c:d", "a/b:", "a\\b",
                          std::string("a\0b", 3)})
    EXPECT_FALSE(validate_native_path(bad)) << bad;
  EXPECT_EQ(outcome(validate_native_path("a//b")), "Client error: invalid native filesystem path \"a//b\"");

  // "", "main" and "refs/heads/main" all mean the current head, which is success holding nullopt.
  for (std::string head : {"", "main", "refs/heads/main"}) EXPECT_EQ(parse_native_version(head).value(), std::nullopt);
  const std::string upper(64, 'A');
  // Uppercase is accepted, and the id comes back as a view of the input.
  EXPECT_EQ(parse_native_version(upper).value(), std::optional<std::string_view>(upper));
  // Refused: other cases and branches, trailing characters, lengths 63 and 65, and a non-hex
  // character in 64.
  for (const std::string& bad : std::vector<std::string>{"Main", "main ", "refs/heads/main/", "refs/heads/dev", std::string(63, 'a'),
                          std::string(65, 'a'), std::string(63, 'a') + "g"})
    EXPECT_FALSE(parse_native_version(bad)) << bad;
  EXPECT_EQ(outcome(parse_native_version("abc")),
            "Client error: native filesystems support the current head or a 64-character snapshot id, not \"abc\"");
}

}  // namespace
}  // namespace corvinthal::artifact_storage
