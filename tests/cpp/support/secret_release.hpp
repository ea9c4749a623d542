#pragma once
// Watches the blocks of secret text (and of the JSON reader's scratch space)
// that the code under test lets go, through the JSON layer's release hook.

#include <cstddef>
#include <utility>
#include <vector>

namespace cvt_test {

class ReleaseWatch {
 public:
  ReleaseWatch();
  ~ReleaseWatch();
  ReleaseWatch(const ReleaseWatch&) = delete;
  ReleaseWatch& operator=(const ReleaseWatch&) = delete;

  // Each block let go since the watch began: its size, and whether it was
  // all zero by then.
  static const std::vector<std::pair<std::size_t, bool>>& blocks();
  static bool all_zeroed();
  // Whether a block of exactly this size was let go.
  static bool released(std::size_t size);
};

}  // namespace cvt_test
