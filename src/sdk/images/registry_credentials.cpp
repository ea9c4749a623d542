/*
 * Finds the Docker client configuration, parses its stored auths, credential store and
 * per-registry helpers, and resolves each named registry into one auths document. ValueWiper
 * clears each parsed json::Value tree when its scope ends. Each intermediate string holding a
 * secret is wiped once it has been copied or encoded. collect_registry_credentials_blocking runs
 * the steps in order: locate, read, parse, look up each registry, write.
 */
#include "sdk/images/registry_credentials.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "sdk/core/encoding/base64.hpp"
#include "sdk/core/fs/file_read.hpp"
#include "sdk/core/json/reader.hpp"
#include "sdk/core/json/writer.hpp"
#include "sdk/core/async/runtime.hpp"
#include "sdk/core/fs/unique_fd.hpp"
#include "sdk/core/encoding/utf8.hpp"
#include "sdk/core/wipe.hpp"
#include "sdk/images/credential_helper.hpp"

namespace corvinthal::images {

namespace {

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// HOME wins when it is set and not empty. Otherwise the password database entry for the real user
// id is read with a 16 KiB scratch buffer, and any failure or missing directory yields none.
std::optional<std::string> home_directory() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') return std::string(home);
  std::vector<char> buf(16384);
  passwd pw;
  passwd* result = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result != nullptr &&
      result->pw_dir != nullptr)
    return std::string(result->pw_dir);
  return std::nullopt;
}

// Parsed documents hold passwords and tokens in their strings.
void wipe_value(json::Value& v) {
  // Recurses through arrays and object member values. Object keys and non-string scalars are left
  // as they are.
  if (v.is_string()) {
    wipe_string(v.as_string());
  } else if (v.is_array()) {
    for (auto& item : v.as_array()) wipe_value(item);
  } else if (v.is_object()) {
    for (auto& [key, member] : v.as_object()) wipe_value(member);
  }
}

// Wipes the whole parsed tree when the scope ends, so early returns from a parser still clear it.
struct ValueWiper {
  json::Value& v;
  ~ValueWiper() { wipe_value(v); }
};

// A member that must be a string when present; null counts as absent.
bool optional_string(const json::Value& object, std::string_view key, std::optional<std::string>& out) {
  const json::Value* v = object.find(key);
  // An absent or null member leaves out untouched and succeeds. Any other non-string type is a
  // shape error.
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_string()) return false;
  out = v->as_string();
  return true;
}

// Splits the decoded text at its first colon into username and password. Without a colon neither
// is set and the call still succeeds; for example "user:pa:ss" gives "user" and "pa:ss".
Result<void, std::string> decode_auth(const std::string& auth, DockerAuthEntry& entry) {
  auto decoded = base64::decode(auth);
  if (!decoded.ok()) return fail(fmt::format("Invalid base64 in auth field: {}", decoded.error()));
  std::string plain = std::move(decoded).value();
  std::size_t valid = utf8::valid_up_to(plain);
  // valid_up_to returns the length of the valid prefix, so a mismatch gives the byte offset of the
  // first bad sequence for the message.
  if (valid != plain.size()) {
    wipe_string(plain);
    return fail(fmt::format("Auth field is not valid UTF-8: invalid UTF-8 sequence at byte {}", valid));
  }
  std::size_t colon = plain.find(':');
  if (colon != std::string::npos) {
    entry.username = plain.substr(0, colon);
    entry.password = plain.substr(colon + 1);
  }
  wipe_string(plain);
  return {};
}

}  // namespace

RegistryCredential::~RegistryCredential() {
  wipe_string(username);
  wipe_string(secret);
}

DockerAuthEntry::~DockerAuthEntry() {
  wipe_string(username);
  wipe_string(password);
  wipe_string(identity_token);
}

std::optional<std::string> locate_docker_config() {
  const char* dir = std::getenv("DOCKER_CONFIG");
  // An unset or non-UTF-8 DOCKER_CONFIG, or one without config.json, falls through to the home
  // directory.
  if (dir != nullptr && utf8::is_valid(dir)) {
    std::string path = std::string(dir) + "/config.json";
    if (exists(path)) return path;
  }
  if (auto home = home_directory()) {
    std::string path = *home + "/.docker/config.json";
    if (exists(path)) return path;
  }
  return std::nullopt;
}

Result<DockerConfig, std::string> parse_docker_config(std::string_view text, const std::string& path) {
  auto shape_error = [&] {
    return fail(fmt::format("Failed to parse Docker configuration file '{}'", path));
  };
  auto parsed = json::parse(text);
  if (!parsed.ok() || !parsed->is_object()) return shape_error();
  // Set up only after the object check, so it always wipes an object tree. The DockerConfig holds
  // its own copies of the strings.
  ValueWiper wiper{*parsed};
  const json::Value& root = *parsed;
  DockerConfig config;
  config.path = path;
  if (!optional_string(root, "credsStore", config.creds_store)) return shape_error();
  if (const json::Value* helpers = root.find("credHelpers"); helpers && !helpers->is_null()) {
    if (!helpers->is_object()) return shape_error();
    for (const auto& [registry, helper] : helpers->as_object()) {
      if (!helper.is_string()) return shape_error();
      config.cred_helpers.emplace_back(registry, helper.as_string());
    }
  }
  if (const json::Value* auths = root.find("auths"); auths && !auths->is_null()) {
    if (!auths->is_object()) return shape_error();
    for (const auto& [registry, stored] : auths->as_object()) {
      if (!stored.is_object()) return shape_error();
      std::optional<std::string> auth, email;
      DockerAuthEntry entry;
      if (!optional_string(stored, "auth", auth) || !optional_string(stored, "identitytoken", entry.identity_token) ||
          !optional_string(stored, "email", email))
        return shape_error();
      // An empty "auth" is treated like a missing one. A non-empty one that fails to decode fails
      // the whole parse with the decoder's message, not the shape message.
      if (auth && !auth->empty()) {
        auto r = decode_auth(*auth, entry);
        wipe_string(auth);
        if (!r.ok()) return fail(std::move(r).error());
      }
      config.auths.emplace_back(registry, std::move(entry));
    }
  }
  return config;
}

Result<RegistryCredential, std::string> parse_credential_helper_answer(std::string_view answer) {
  auto parsed = json::parse(answer);
  if (!parsed.ok() || !parsed->is_object()) return fail(std::string("unreadable credential helper answer"));
  ValueWiper wiper{*parsed};
  const json::Value* username = parsed->find("Username");
  const json::Value* secret = parsed->find("Secret");
  if (username == nullptr || secret == nullptr || !username->is_string() || !secret->is_string())
    return fail(std::string("credential helper answer lacks Username or Secret"));
  RegistryCredential c;
  c.secret = secret->as_string();
  // The literal user name "<token>" marks an identity token, and then username stays empty.
  if (username->as_string() == "<token>") {
    c.identity_token = true;
  } else {
    c.username = username->as_string();
  }
  if (c.secret.empty()) return fail(std::string("credential helper answered without a secret"));
  return c;
}

std::string write_registry_auths_document(const std::map<std::string, RegistryCredential>& creds) {
  // Reserves twice each field's length plus 64 per entry. For example, one registry of 10 bytes
  // with a 4-byte user and an 8-byte secret reserves 64 + 64 + 2 * 22 = 172 bytes.
  std::size_t estimate = 64;
  for (const auto& [registry, c] : creds) estimate += 64 + 2 * (registry.size() + c.username.size() + c.secret.size());
  std::string out;
  out.reserve(estimate);  // growing would leave copies of the secrets behind
  out += "{\"auths\":{";
  bool first = true;
  for (const auto& [registry, c] : creds) {
    if (!first) out += ',';
    first = false;
    json::write_string(out, registry);
    out += ':';
    // Tokens are written raw under identitytoken. Others are written as base64 of
    // "username:secret" under auth, the form parse_docker_config decodes.
    if (c.identity_token) {
      out += "{\"identitytoken\":";
      json::write_string(out, c.secret);
    } else {
      std::string pair = c.username + ":" + c.secret;
      std::string encoded = base64::encode(pair);
      out += "{\"auth\":";
      json::write_string(out, encoded);
      wipe_string(pair);
      wipe_string(encoded);
    }
    out += '}';
  }
  out += "}}";
  return out;
}

Result<RegistryCredential, std::string> lookup_registry_credential(const DockerConfig& config,
                                                                   const std::string& registry) {
  const std::string* helper = nullptr;
  // The loop does not stop at a match, so if a registry appears more than once in credHelpers, the
  // last helper wins.
  for (const auto& [name, h] : config.cred_helpers)
    if (name == registry) helper = &h;
  // credsStore applies only when no per-registry helper matched. Once a helper applies, its
  // failure is returned with no fallback to stored auths.
  if (helper == nullptr && config.creds_store) helper = &*config.creds_store;
  if (helper != nullptr) {
    CVT_TRY_ASSIGN(std::string answer, run_credential_helper(*helper, registry));
    auto credential = parse_credential_helper_answer(answer);
    wipe_string(answer);
    return credential;
  }
  for (const auto& [name, entry] : config.auths) {
    if (name != registry) continue;
    RegistryCredential c;
    // A non-empty identity token is preferred over a user name and password in the same entry. An
    // entry with neither is skipped, and the search goes on to later entries of the same name.
    if (entry.identity_token && !entry.identity_token->empty()) {
      c.identity_token = true;
      c.secret = *entry.identity_token;
      return c;
    }
    if (entry.username && entry.password) {
      c.username = *entry.username;
      c.secret = *entry.password;
      return c;
    }
  }
  return fail(fmt::format("no credentials configured for {}", registry));
}

SdkResult<std::optional<std::string>> collect_registry_credentials_blocking() {
  auto path = locate_docker_config();
  if (!path) return std::optional<std::string>();
  auto loader_failure = [](const std::string& why) {
    return fail(SdkError::failed(fmt::format("Failed to load Docker config: {}", why)));
  };
  auto text = read_whole_file(*path);
  // A read failure is reported with the parse message, without the underlying read error.
  if (!text.ok()) return loader_failure(fmt::format("Failed to parse Docker configuration file '{}'", *path));
  auto config = parse_docker_config(*text, *path);
  wipe_string(*text);
  if (!config.ok()) return loader_failure(config.error());

  std::map<std::string, RegistryCredential> found;
  auto resolve = [&](const std::string& registry) {
    auto c = lookup_registry_credential(*config, registry);
    if (c.ok()) found[registry] = std::move(c).value();
  };
  // Registries from both auths and credHelpers are tried. A registry in both is looked up twice,
  // and a later success replaces the earlier one in the map. Failed lookups are dropped without a
  // message.
  for (const auto& entry : config->auths) resolve(entry.first);
  for (const auto& entry : config->cred_helpers) resolve(entry.first);
  // No document at all, rather than an empty auths object, when nothing resolved.
  if (found.empty()) return std::optional<std::string>();
  return std::optional<std::string>(write_registry_auths_document(found));
}

boost::asio::awaitable<SdkResult<std::optional<std::string>>> collect_registry_credentials() {
  // The pool hands results back through a default-constructed slot.
  auto result = co_await runtime::run_blocking(
      [] { return std::optional<SdkResult<std::optional<std::string>>>(collect_registry_credentials_blocking()); });
  co_return std::move(*result);
}

}  // namespace corvinthal::images
