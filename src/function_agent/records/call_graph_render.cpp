// Diagnostic renderings of the call graph records; the tag of a union is not
// rendered, its variant's name stands for it.

#include "function_agent/records/call_graph.hpp"

namespace corvinthal::function_agent {

using detail::Named;
using detail::render_struct;

// Picks the alternative with get_if. A run output renders only the id of the call it stands for,
// and data renders its bytes, metadata and content type. The struct name written is the variant's,
// so a run output appears as FunctionRunOutput { function_call_id: ... }.
void render_to(std::string& out, const FunctionArgument& arg) {
  if (const auto* run = std::get_if<RunOutputArgument>(&arg)) {
    render_struct(out, "FunctionRunOutput", Named{"function_call_id", run->function_call_id});
    return;
  }
  // Reached only when the argument does not hold RunOutputArgument, and then read as the
  // DataArgument alternative.
  const auto& data = std::get<DataArgument>(arg);
  render_struct(out, "Data", Named{"data", data.data}, Named{"metadata", data.metadata},
                Named{"content_type", data.content_type});
}

void render_to(std::string& out, const FunctionCall& call) {
  // Fields are written in the order listed, each through the render_to overload for its own type,
  // so optional and list fields take the None/Some(...) and bracket forms.
  render_struct(out, "FunctionCall", Named{"function_call_id", call.function_call_id},
                Named{"inputs", call.inputs}, Named{"function_name", call.function_name},
                Named{"call_metadata", call.call_metadata},
                Named{"parent_function_call_id", call.parent_function_call_id});
}

void render_to(std::string& out, const ReduceOperation& op) {
  render_struct(out, "ReduceOperation", Named{"function_call_id", op.function_call_id},
                Named{"collection", op.collection}, Named{"function_name", op.function_name},
                Named{"call_metadata", op.call_metadata});
}

// Renders a compute operation as FunctionCall { call: ... } or Reduce { operation: ... }. The
// outer name is the variant's, and the inner text comes from the overload for the held field's
// type.
void render_to(std::string& out, const ComputeOperation& op) {
  if (const auto* call = std::get_if<ComputeFunctionCall>(&op)) {
    render_struct(out, "FunctionCall", Named{"call", call->call});
    return;
  }
  render_struct(out, "Reduce", Named{"operation", std::get<ComputeReduce>(op).operation});
}

void render_to(std::string& out, const GraphUpdates& updates) {
  render_struct(out, "GraphUpdates", Named{"operations", updates.operations},
                Named{"output_function_call_id", updates.output_function_call_id});
}

// A Get shows only its key. A Set adds its value_base64 as rendered text and does not decode it.
void render_to(std::string& out, const RequestStateOperation& op) {
  if (const auto* get = std::get_if<StateGet>(&op)) {
    render_struct(out, "Get", Named{"key", get->key});
    return;
  }
  const auto& set = std::get<StateSet>(op);
  render_struct(out, "Set", Named{"key", set.key}, Named{"value_base64", set.value_base64});
}

}  // namespace corvinthal::function_agent
