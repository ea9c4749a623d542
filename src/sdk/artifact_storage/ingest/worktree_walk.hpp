#pragma once
// The walk of a local worktree that lists the files a push commits.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "sdk/artifact_storage/ingest/push_source.hpp"
#include "sdk/core/error.hpp"

namespace corvinthal::artifact_storage::ingest {

// Where the user's global git ignore rules are looked for.
struct IgnoreEnvironment {
  std::optional<std::string> home;             // HOME
  std::optional<std::string> xdg_config_home;  // XDG_CONFIG_HOME

  static IgnoreEnvironment from_process();
};

// The global excludes file: core.excludesFile from "~/.gitconfig", else from
// "$XDG_CONFIG_HOME/git/config", else "$XDG_CONFIG_HOME/git/ignore"
// (XDG_CONFIG_HOME defaulting to "~/.config"). nullopt without a home or an
// XDG directory to look in.
std::optional<std::filesystem::path> global_excludes_file(const IgnoreEnvironment& env);

// Appends one PushSource per file under `root` that git's ignore rules keep,
// in walk order: depth first, each directory's entries sorted by name bytes,
// ".git" entries pruned at every depth. Regular files become source::Path
// (mode 100755 when any execute bit is set, else 100644), symbolic links
// source::Bytes holding their target (mode 120000); other entries are left
// out. Repository paths are the relative paths joined with "/", invalid
// UTF-8 replaced by U+FFFD.
//
// Failures: a directory that cannot be opened or listed is SdkError::Client
// with the walker's text; metadata or a link target that cannot be read is
// SdkError::Io.
SdkResult<void> walk_worktree(const std::filesystem::path& root, std::vector<PushSource>& out);
SdkResult<void> walk_worktree(const std::filesystem::path& root, std::vector<PushSource>& out,
                              const IgnoreEnvironment& env);

}  // namespace corvinthal::artifact_storage::ingest
