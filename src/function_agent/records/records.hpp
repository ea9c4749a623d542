#pragma once
// The function agent's protocol records in one include.

#include "function_agent/records/agent_event.hpp"
#include "function_agent/records/assignment.hpp"
#include "function_agent/records/call_graph.hpp"
#include "function_agent/records/execution_history.hpp"
#include "function_agent/records/heartbeat_response.hpp"
#include "function_agent/records/json_io.hpp"
#include "function_agent/records/registration.hpp"
#include "function_agent/records/runner_output.hpp"
#include "function_agent/records/secrets.hpp"
#include "function_agent/records/value_transfer.hpp"
