#pragma once
// Docker credential helper programs: "docker-credential-{name} get" reads a
// registry's server address on its standard input and answers with a JSON
// object holding "Username" and "Secret".

#include <string>
#include <string_view>

#include "sdk/core/result.hpp"

namespace corvinthal::images {

// Runs the helper found on PATH and returns its standard output when it
// exits with status 0; otherwise a text saying why not. Helper names holding
// "/" are refused: a configuration file must not be able to name a program
// by path. The caller wipes the answer, which holds a secret.
Result<std::string, std::string> run_credential_helper(std::string_view helper,
                                                       std::string_view server);

}  // namespace corvinthal::images
