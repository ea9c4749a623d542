/*
 * Keeps a per-thread count of open runtime callback scopes and uses it, together with the
 * runtime's own thread check, to refuse a blocking call that would wait on itself.
 */
#include "python/binding/blocking.hpp"

namespace corvinthal::py {

namespace {
// A depth rather than a flag, so nested scopes on one thread stay active until the outermost one
// ends.
thread_local int t_callback_depth = 0;
}  // namespace

RuntimeCallbackScope::RuntimeCallbackScope() noexcept { ++t_callback_depth; }
RuntimeCallbackScope::~RuntimeCallbackScope() { --t_callback_depth; }
bool RuntimeCallbackScope::active() noexcept { return t_callback_depth > 0; }

std::optional<Failure> refuse_blocking_on_runtime_thread() {
  if (RuntimeCallbackScope::active())
    return Failure::panic(
        "cannot call into _cloud_sdk from inside an emit callback: the build that called emit waits for it; "
        "return from emit first");
  if (!runtime::on_runtime_thread()) return std::nullopt;
  return Failure::panic("cannot block on the runtime from one of its own worker threads");
}

}  // namespace corvinthal::py
