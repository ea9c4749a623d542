/*
 * Lists an archive with two independent readers, Python's tarfile and GNU tar; a nonzero exit, or
 * for GNU tar any standard-error output, fails the test without stopping it.
 */
#include "support/archive.hpp"

#include <gtest/gtest.h>

namespace cvt_test {

std::string tarfile_listing(const std::string& archive) {
  auto r = run_process({"python3", CVT_TEST_SOURCE_DIR "/tests/cpp/support/tar_list.py", archive});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return r.out;
}

std::string gnu_tar_names(const std::string& archive) {
  auto r = run_process({"tar", "-tf", archive});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  return r.out;
}

}  // namespace cvt_test
