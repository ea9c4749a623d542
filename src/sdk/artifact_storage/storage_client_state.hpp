#pragma once
// What the clones of one ArtifactStorageClient share: the credential cache
// and the cell of the project id. Internal to the client's sources.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "sdk/artifact_storage/credentials.hpp"
#include "sdk/core/async/once_cell.hpp"

namespace corvinthal::artifact_storage {

// Minted credentials by (project, repository), the repository absent for
// project-wide ones. Entries are only ever replaced: a stale one is passed
// over until a fresh mint takes its place. The lock is held for a lookup or
// a store alone, never across a mint.
struct CredentialCache {
  using Key = std::pair<std::string, std::optional<std::string>>;

  // The entry when it is fresh.
  std::optional<GitCredential> find(const Key& key) const;
  // The repository's own entry, else the project-wide one when it covers
  // every repository ("*"); fresh ones only.
  std::optional<GitCredential> find_for_repo(const std::string& project, const std::string& repo) const;
  void store_if_fresh(Key key, const GitCredential& credential);

  mutable std::mutex mutex;
  std::map<Key, GitCredential> entries;
};

struct ProjectIdCell {
  AsyncOnceCell<std::string> value;
};

}  // namespace corvinthal::artifact_storage
