#pragma once
// Registry credentials of the local Docker client configuration, forwarded
// to image builds so that they can pull from private registries. Every
// registry the configuration names is resolved (stored entries, the
// credential store, per-registry helpers) into one document in the Docker
// "auths" form.

#include <boost/asio/awaitable.hpp>

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sdk/core/error.hpp"

namespace corvinthal::images {

// A resolved credential: a user name and password, or an identity token.
// Its buffers are wiped when it goes.
struct RegistryCredential {
  bool identity_token = false;
  std::string username;
  std::string secret;  // the password, or the token

  RegistryCredential() = default;
  RegistryCredential(const RegistryCredential&) = default;
  RegistryCredential(RegistryCredential&&) = default;
  RegistryCredential& operator=(const RegistryCredential&) = default;
  RegistryCredential& operator=(RegistryCredential&&) = default;
  ~RegistryCredential();
};

// A stored "auths" entry, its "auth" already decoded.
struct DockerAuthEntry {
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::optional<std::string> identity_token;
  ~DockerAuthEntry();
};

struct DockerConfig {
  std::string path;
  std::vector<std::pair<std::string, DockerAuthEntry>> auths;
  std::optional<std::string> creds_store;
  std::vector<std::pair<std::string, std::string>> cred_helpers;
};

// The configuration file: $DOCKER_CONFIG/config.json when DOCKER_CONFIG is
// set, valid UTF-8 and that file exists; else ~/.docker/config.json when it
// exists (HOME when set and not empty, else the user database); else none.
std::optional<std::string> locate_docker_config();

// Decodes a configuration file's text. Errors are the loader's texts:
// "Failed to parse Docker configuration file '{}'", "Invalid base64 in auth
// field: {}", "Auth field is not valid UTF-8: {}".
Result<DockerConfig, std::string> parse_docker_config(std::string_view text, const std::string& path);

// A helper's answer: {"Username", "Secret"}; the user name "<token>" marks
// the secret as an identity token.
Result<RegistryCredential, std::string> parse_credential_helper_answer(std::string_view answer);

// The credential for one registry: its helper from "credHelpers", else the
// "credsStore" helper, else the stored entry. Fails when none applies or the
// helper fails.
Result<RegistryCredential, std::string> lookup_registry_credential(const DockerConfig& config,
                                                                   const std::string& registry);

// The compact {"auths": {...}} document, members sorted by registry name.
std::string write_registry_auths_document(const std::map<std::string, RegistryCredential>& creds);

// The whole collection, synchronously: no document when there is no
// configuration file or no registry yields a credential.
SdkResult<std::optional<std::string>> collect_registry_credentials_blocking();

// The same for a build's task: the file is read on the blocking pool.
boost::asio::awaitable<SdkResult<std::optional<std::string>>> collect_registry_credentials();

}  // namespace corvinthal::images
