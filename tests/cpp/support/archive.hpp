#pragma once
// Reading the archives under test with peer programs.

#include <string>

#include "support/process.hpp"

namespace cvt_test {

// Python's tarfile listing of an archive (see tar_list.py); fails the test
// when tarfile cannot read it.
std::string tarfile_listing(const std::string& archive);
// GNU tar's `tar -tf` name listing; fails the test when GNU tar complains.
std::string gnu_tar_names(const std::string& archive);

}  // namespace cvt_test
