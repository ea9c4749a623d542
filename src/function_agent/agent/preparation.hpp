#pragma once
// Making an assignment ready for the runtime: its secrets resolved through
// the Secret Service with a signed request, its application code and
// stored inputs downloaded and checked. The credential grant and the read
// plans never reach the runtime; the resolved values travel only inside
// the prepared assignment.

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "function_agent/agent/agent_state.hpp"

namespace corvinthal::function_agent {

namespace agent {

// Fills the assignment's resolved environment from the Secret Service (or
// checks that it needs none), taking its credential grant out; or why the
// assignment cannot run. Every buffer that held the bearer token, the
// signed text or the answer is zeroed before it is let go, on every path,
// the deadline's cancellation included.
boost::asio::awaitable<Result<void, PreparationFailure>> resolve_assignment_secrets(
    AgentAssignment& assignment, const SecretServiceEndpoint* secret_service, const WorkloadSigner& signer);

// Resolves, downloads and reports AssignmentPrepared (a closed queue drops
// the report).
boost::asio::awaitable<void> prepare_assignment(AgentAssignment assignment, AgentHttpClient object_transfer,
                                                std::shared_ptr<const SecretServiceEndpoint> secret_service,
                                                std::shared_ptr<const WorkloadSigner> signer,
                                                RuntimeMessageChannel::Sender messages);

}  // namespace agent

}  // namespace corvinthal::function_agent
