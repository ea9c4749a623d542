#include "python/binding/blocking.hpp"

namespace corvinthal::py {

std::optional<Failure> refuse_blocking_on_runtime_thread() {
  if (!runtime::on_runtime_thread()) return std::nullopt;
  return Failure::panic("cannot block on the runtime from one of its own worker threads");
}

}  // namespace corvinthal::py
