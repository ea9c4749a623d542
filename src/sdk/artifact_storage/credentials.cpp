/*
 * Supplies the Artifact Storage client's git credentials and the checks they need. A credential
 * comes from the environment first, then from a mutex-guarded cache keyed by project and optional
 * repo, and last from a POST to the Platform API. A minted credential is cached only while it is
 * more than 30 seconds from expiry, judged by an RFC 3339 parser that yields milliseconds since
 * 1970. The project id is read from the token's iss claim and kept in a shared cell that is filled
 * once.
 */
#include "sdk/artifact_storage/credentials.hpp"

#include <cstdlib>

#include "sdk/artifact_storage/storage_client.hpp"
#include "sdk/artifact_storage/storage_client_state.hpp"
#include "sdk/core/encoding/base64.hpp"
#include "sdk/core/encoding/utf8.hpp"
#include "sdk/core/json/json.hpp"
#include "sdk/core/wipe.hpp"

namespace corvinthal::artifact_storage {

// Built once in a function-local static; maps each member to its camelCase JSON key.
const json::RecordInfo& GitCredential::json_record() {
  using G = GitCredential;
  static const json::RecordInfo& info = json::record<G>("struct GitCredential")
                                           .field<&G::token>("token")
                                           .field<&G::token_type>("tokenType")
                                           .field<&G::expires_at>("expiresAt")
                                           .field<&G::git_username>("gitUsername")
                                           .field<&G::repo_pattern>("repoPattern")
                                           .field<&G::scopes>("scopes")
                                           .build();
  return info;
}

namespace {

// A variable that is set but not valid UTF-8 is treated exactly like an unset one.
std::optional<std::string_view> env_text(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (!v) return std::nullopt;
  std::string_view text(v);
  if (!utf8::is_valid(text)) return std::nullopt;
  return text;
}

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// -- RFC 3339 ---------------------------------------------------------------------

bool digits(std::string_view s, std::size_t at, std::size_t n, int& out) {
  // Bounds are checked before any read, and on a non-digit or short input out is left untouched.
  // Example: digits("2024-", 0, 4, y) sets y to 2024.
  if (at + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

bool leap_year(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in_month(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // m must be 1 to 12, and parse_rfc3339_ms checks the month before calling. Example: (2000, 2)
  // gives 29, (1900, 2) gives 28.
  return m == 2 && leap_year(y) ? 29 : kDays[m - 1];
}

// Days from 1970-01-01 to the civil date (proleptic Gregorian).
std::int64_t days_from_civil(int y, int m, int d) {
  // Counts years from March so that a leap day ends the year. Trace for 1970-01-01: y becomes
  // 1969, era 4, yoe 369, doy 306, doe 135080, and 4*146097 + 135080 - 719468 gives 0.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

}  // namespace

// Only the token variable decides whether there is a credential; the username variable is
// optional, and repo_pattern "*" covers every repo.
std::optional<GitCredential> git_credential_from_env() {
  auto token = env_text(kGitTokenEnv);
  if (!token) return std::nullopt;
  GitCredential c;
  c.token.assign(*token);
  c.token_type = "bearer";
  c.git_username = std::string(env_text(kGitUsernameEnv).value_or("q"));
  c.repo_pattern = "*";
  return c;
}

std::optional<std::int64_t> parse_rfc3339_ms(std::string_view s) {
  int year, month, day, hour, minute, second;
  // digits checks the first four characters itself, and the size test comes before any s[4] read,
  // so s[4] through s[18] are in bounds.
  if (!digits(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, month) ||
      s[7] != '-' || !digits(s, 8, 2, day))
    return std::nullopt;
  if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return std::nullopt;
  if (!digits(s, 11, 2, hour) || s[13] != ':' || !digits(s, 14, 2, minute) || s[16] != ':' ||
      !digits(s, 17, 2, second))
    return std::nullopt;
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 ||
      minute > 59 || second > 60)
    return std::nullopt;
  std::size_t at = 19;
  std::int64_t frac_ms = 0;
  if (at < s.size() && s[at] == '.') {
    std::size_t start = ++at;
    int scale = 100;
    // Each digit is weighted 100, 10, 1, then 0, so digits past milliseconds are read but ignored:
    // ".1234" gives 123.
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') {
      frac_ms += (s[at] - '0') * scale;
      scale /= 10;
      ++at;
    }
    if (at == start) return std::nullopt;
  }
  // A zone designator is required; "2024-01-01T00:00:00" with nothing after it is refused.
  if (at >= s.size()) return std::nullopt;
  std::int64_t offset_secs = 0;
  if (s[at] == 'Z' || s[at] == 'z') {
    ++at;
  } else if (s[at] == '+' || s[at] == '-') {
    int oh, om;
    // Only the "+HH:MM" form is accepted; at + 3 >= size guards the colon read before at += 6
    // skips the six characters.
    if (!digits(s, at + 1, 2, oh) || at + 3 >= s.size() || s[at + 3] != ':' ||
        !digits(s, at + 4, 2, om) || oh > 23 || om > 59)
      return std::nullopt;
    // The offset is subtracted to reach UTC: "1970-01-01T05:30:00+05:30" gives an offset of 19800
    // seconds and a result of 0.
    offset_secs = (oh * 3600 + om * 60) * (s[at] == '-' ? -1 : 1);
    at += 6;
  } else {
    return std::nullopt;
  }
  if (at != s.size()) return std::nullopt;
  // A leap second (60) lands on the first second of the next minute.
  const std::int64_t secs = days_from_civil(year, month, day) * 86400 + hour * 3600 +
                            minute * 60 + second - offset_secs;
  return secs * 1000 + frac_ms;
}

bool credential_is_fresh(std::string_view expires_at, std::int64_t now) {
  auto at = parse_rfc3339_ms(expires_at);
  // An unparseable time counts as stale, and the expiry must lie more than 30,000 ms after now.
  return at && *at > now + 30'000;
}

bool credential_is_fresh(std::string_view expires_at) {
  return credential_is_fresh(expires_at, now_ms());
}

SdkResult<std::string> project_id_from_token(std::string_view token) {
  const auto invalid = [] { return fail(SdkError::client("Artifact Storage returned an invalid credential")); };
  // Example: "a.b.c" yields payload "b"; with one dot, "a.b" also yields "b"; with no dot the
  // credential is invalid.
  auto dot = token.find('.');
  if (dot == std::string_view::npos) return invalid();
  std::string_view payload = token.substr(dot + 1);
  payload = payload.substr(0, payload.find('.'));
  auto bytes = base64::decode_url_unpadded(payload);
  if (!bytes) return invalid();
  auto claims = json::parse(*bytes, json::Mode::Strict);
  // The decoded claims text is wiped right after parsing, whether or not parsing succeeded.
  wipe_string(*bytes);
  if (!claims) return invalid();
  const json::Value* iss = claims->find("iss");
  if (iss && iss->is_string()) {
    // Blank is refused, but the id is kept as written: it keys the cache
    // and the service compares it byte for byte.
    if (!utf8::trim(iss->as_string()).empty()) return std::string(iss->as_string());
  }
  return fail(SdkError::client("Artifact Storage credential did not contain an authorized project"));
}

// -- the client's credential operations ------------------------------------------------

asio::awaitable<SdkResult<GitCredential>> ArtifactStorageClient::mint_token(
    std::string_view /*project: the platform decides it from its own scope*/,
    std::optional<std::string> repo) const {
  // The project argument is ignored; without a platform client the call fails at once with no
  // request.
  if (!platform_)
    co_return fail(SdkError::authentication_failed(
        "token minting requires a Platform API client; the system-storage proxy owns credentials"));
  std::string body = "{}";
  if (repo) {
    body = "{\"repo\":";
    json::write_string(body, *repo);
    body += '}';
  }
  auto builder = platform_->request(Method::Post, "/artifact-storage/v1/token");
  builder.json_body(std::move(body));
  auto built = builder.build();
  if (!built) co_return fail(std::move(built).error());
  auto sent = co_await platform_->send_traced(std::move(built).value());
  if (!sent) co_return fail(std::move(sent).error());
  auto text = co_await sent->value.bytes();
  if (!text) co_return fail(std::move(text).error());
  // The answer holds the token in clear: its buffer goes once it is read.
  auto credential = json::decode_sdk<GitCredential>(*text, json::Mode::Lenient);
  // Wiped after decoding whatever the result, so a failed decode does not leave the token in the
  // buffer.
  wipe_string(*text);
  co_return credential;
}

asio::awaitable<SdkResult<GitCredential>> ArtifactStorageClient::repo_credential(
    std::string project, std::string repo) const {
  // Order is environment, cache, then minting; an environment credential is neither looked up in
  // nor stored to the cache here.
  if (auto env = git_credential_from_env()) co_return std::move(*env);
  if (auto cached = credential_cache_->find_for_repo(project, repo)) co_return std::move(*cached);
  auto minted = co_await mint_token(project, repo);
  if (!minted) co_return minted;
  // Stored under the repo key, so a later call for another repo of the same project will not find
  // it.
  credential_cache_->store_if_fresh({project, repo}, *minted);
  co_return minted;
}

asio::awaitable<SdkResult<GitCredential>> ArtifactStorageClient::project_credential(
    std::string project) const {
  if (auto env = git_credential_from_env()) co_return std::move(*env);
  if (auto cached = credential_cache_->find({project, std::nullopt})) co_return std::move(*cached);
  auto minted = co_await mint_token(project, std::nullopt);
  if (!minted) co_return minted;
  credential_cache_->store_if_fresh({project, std::nullopt}, *minted);
  co_return minted;
}

asio::awaitable<SdkResult<std::string>> ArtifactStorageClient::artifact_storage_project_id() const {
  auto cell = project_id_cell_;
  // Checked before and again after taking the init right: another holder may have filled the cell
  // while this call waited.
  if (auto known = cell->value.get()) co_return std::move(*known);
  auto right = co_await cell->value.init_right();
  if (auto known = cell->value.get()) co_return std::move(*known);
  GitCredential credential;
  if (auto env = git_credential_from_env()) {
    credential = std::move(*env);
  } else {
    // The empty project is harmless because mint_token ignores that argument.
    CVT_CO_TRY_ASSIGN(credential, co_await mint_token("", std::nullopt));
  }
  CVT_CO_TRY_ASSIGN(std::string project, project_id_from_token(credential.token.view()));
  // Caches the credential project-wide under the id it carried, so a following project_credential
  // call for that id can reuse it.
  credential_cache_->store_if_fresh({project, std::nullopt}, credential);
  right.fill(project);
  co_return project;
}

// -- the cache -------------------------------------------------------------------------

std::optional<GitCredential> CredentialCache::find(const Key& key) const {
  std::lock_guard lk(mutex);
  auto it = entries.find(key);
  // A stale entry is reported as a miss but stays in the map until it is overwritten.
  if (it == entries.end() || !credential_is_fresh(it->second.expires_at)) return std::nullopt;
  return it->second;
}

std::optional<GitCredential> CredentialCache::find_for_repo(const std::string& project,
                                                            const std::string& repo) const {
  if (auto own = find({project, repo})) return own;
  auto project_wide = find({project, std::nullopt});
  // The project-wide credential serves a repo only if its pattern is exactly "*"; any other
  // pattern is not matched here.
  if (project_wide && project_wide->repo_pattern == "*") return project_wide;
  return std::nullopt;
}

void CredentialCache::store_if_fresh(Key key, const GitCredential& credential) {
  // A credential about to expire serves the call that minted it, never the
  // next one.
  if (!credential_is_fresh(credential.expires_at)) return;
  // Freshness is checked before taking the lock; a fresh credential replaces any entry under the
  // same key.
  std::lock_guard lk(mutex);
  entries.insert_or_assign(std::move(key), credential);
}

// Built while the module loads (json::prime_records): a thread building a
// table at the moment the process forks would leave it half-built, and
// its guard taken for ever, in the child.
[[maybe_unused]] const bool kRecordsPrimed = json::register_primer([] {
  (void)GitCredential::json_record();
});

}  // namespace corvinthal::artifact_storage
