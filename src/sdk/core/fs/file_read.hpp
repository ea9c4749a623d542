#pragma once
// Reading a whole local file into memory.

#include <string>

#include "sdk/core/error.hpp"

namespace corvinthal {

// The file's bytes, following symbolic links. The error is the system's
// text for the failed open or read.
Result<std::string, IoError> read_whole_file(const std::string& path);

}  // namespace corvinthal
