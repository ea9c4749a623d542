/*
 * Keeps a process-wide list of released blocks: a ReleaseWatch clears it and installs record as
 * the JSON layer's release hook, each block the hook reports adds its size and an all-zero flag,
 * and the static queries read that list.
 */
#include "support/secret_release.hpp"

#include <algorithm>

#include "sdk/core/json/types.hpp"

namespace cvt_test {

namespace {

std::vector<std::pair<std::size_t, bool>>& seen() {
  static std::vector<std::pair<std::size_t, bool>> b;
  return b;
}

void record(const void* block, std::size_t size) {
  const auto* p = static_cast<const unsigned char*>(block);
  seen().emplace_back(size, std::all_of(p, p + size, [](unsigned char c) { return c == 0; }));
}

}  // namespace

ReleaseWatch::ReleaseWatch() {
  // Clearing first keeps blocks from an earlier watch from counting.
  seen().clear();
  corvinthal::json::set_secret_release_hook(&record);
}

ReleaseWatch::~ReleaseWatch() { corvinthal::json::set_secret_release_hook(nullptr); }

const std::vector<std::pair<std::size_t, bool>>& ReleaseWatch::blocks() { return seen(); }

// True when nothing was recorded.
bool ReleaseWatch::all_zeroed() {
  return std::all_of(seen().begin(), seen().end(), [](const auto& b) { return b.second; });
}

bool ReleaseWatch::released(std::size_t size) {
  return std::any_of(seen().begin(), seen().end(), [&](const auto& b) { return b.first == size; });
}

}  // namespace cvt_test
