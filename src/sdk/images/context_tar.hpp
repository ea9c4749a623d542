#pragma once
// The image service's build context: a plain tar whose SHA-256 and size are
// declared to the service before it is uploaded. A Dockerfile that is not
// part of the context is injected at ".corvinthal/Dockerfile".

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sdk/images/build_options.hpp"
#include "sdk/images/context_files.hpp"
#include "sdk/images/dockerfile.hpp"

namespace corvinthal::images {

inline constexpr char kInjectedDockerfilePath[] = ".corvinthal/Dockerfile";

struct DockerfileLocation {
  std::string path_in_context;                  // "/"-separated, relative to the context root
  std::optional<std::string> injected_content;  // set exactly when injected
  bool operator==(const DockerfileLocation&) const = default;
};

struct ContextTarDigest {
  std::uint64_t size = 0;
  std::string sha256;  // 64 lower-case hexadecimal digits
};

// `dockerfile_path` is given when the Dockerfile was read from a file. The
// Dockerfile is injected when there is no path, when it or the context
// cannot be resolved, or when it does not lie below the context.
DockerfileLocation locate_dockerfile_in_context(const ParsedDockerfile& parsed,
                                                const std::optional<std::string>& dockerfile_path);

// Writes the archive through `fd`, which must be open for reading and
// writing and empty, then reads it back through the same descriptor for the
// digest. A context directory that does not exist is not an error. Walk
// warnings (skipped links) go to `emit`.
SdkResult<ContextTarDigest> write_context_tar(const std::string& context_dir,
                                              const std::optional<std::string>& injected_dockerfile,
                                              const std::vector<InMemoryContextFile>& in_memory_files,
                                              int fd, const Emit& emit = {});

// The same into a file at `output_path`, created if needed and truncated.
SdkResult<ContextTarDigest> write_context_tar(const std::string& context_dir,
                                              const std::optional<std::string>& injected_dockerfile,
                                              const std::vector<InMemoryContextFile>& in_memory_files,
                                              const std::string& output_path, const Emit& emit = {});

}  // namespace corvinthal::images
