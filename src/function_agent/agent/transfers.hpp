#pragma once
// Moving values between the agent and object storage: reads of stored
// inputs, code and call results (checked against their durable reference),
// and the local "file://" road that stands in for an object store on one
// machine.

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "function_agent/agent/agent_http_client.hpp"
#include "function_agent/common/agent_error.hpp"
#include "function_agent/runtime/runner_driver.hpp"

namespace corvinthal::function_agent {

// The local path a "file://" URL names. The host must be empty or
// "localhost"; every decoded segment must be a plain name (not empty, ".",
// "..", nor holding "/" or NUL), so a URL can name no file but the one it
// spells out. Errors: `parse_context` over the parser's reason, or
// `not_a_path`.
Result<std::string, AgentError> local_file_path(std::string_view url, std::string_view parse_context,
                                                std::string_view not_a_path);

// Writes `bytes` to `path` through a temporary file in the same directory
// renamed into place, so a reader never sees half a value. Runs on the
// blocking pool, which shares the bytes. Errors: "create local function
// output directory" or "write local function output" over the I/O error.
boost::asio::awaitable<Result<void, AgentError>> write_local_output(std::string path,
                                                                   std::shared_ptr<const std::string> bytes);

namespace agent {

// The blob's bytes, read as the plan says and accepted only when their size
// and SHA-256 match the reference. Reading stops one byte past the size.
boost::asio::awaitable<Result<std::string, AgentError>> download_function_input(const AgentHttpClient& client,
                                                                               const BlobReference& blob,
                                                                               const AgentReadPlan& plan);

// Reads a call result's blob into the result (inline results pass as they
// are) and reports FunctionCallResultFetched.
boost::asio::awaitable<void> fetch_function_call_result(AgentFunctionCallResult result, AgentHttpClient client,
                                                        RuntimeMessageChannel::Sender messages);

}  // namespace agent

}  // namespace corvinthal::function_agent
