#pragma once
// Storing an attempt's output through the Function Service's write
// protocol: prepare a write, upload the bytes as the plan says (nothing,
// one PUT, a local file, or numbered parts), commit, and check that what
// was committed is what was sent.

#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "function_agent/agent/agent_http_client.hpp"
#include "function_agent/agent/config.hpp"
#include "function_agent/runtime/runner_driver.hpp"

namespace corvinthal::function_agent::agent {

// What the agent needs to store one value; the task owns all of it.
struct OutputUpload {
  std::string attempt_id;
  std::uint64_t fence_token = 0;
  ResultInlineValue value;
  FunctionAgentConfig config;
  AgentHttpClient function_service;
  AgentHttpClient object_transfer;
};

// The byte range of part `index` (from 0) of `length` bytes cut in parts of
// `part_size`: every part but the last is whole.
struct PartRange {
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
};
PartRange multipart_range(std::uint64_t length, std::uint64_t part_size, std::uint64_t index);
// How many parts `length` bytes need (at least one).
std::uint64_t multipart_count(std::uint64_t length, std::uint64_t part_size);

boost::asio::awaitable<Result<UploadedValue, AgentError>> persist_function_output(const OutputUpload& upload);

// Runs persist_function_output and reports OutputPersisted; a failure is
// the text "persist function output: " with the whole error chain.
boost::asio::awaitable<void> upload_output_task(OutputUpload upload, RuntimeMessageChannel::Sender messages);

}  // namespace corvinthal::function_agent::agent
