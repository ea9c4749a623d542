#pragma once
// The one fake platform that the in-sandbox tests share (its sandbox proxy
// service runs real processes under a temporary root per sandbox).

#include "support/fake_platform.hpp"

namespace corvinthal::sandboxes::proxy_test {

inline cvt_test::FakePlatform& proxy_fake() {
  static auto* f = new cvt_test::FakePlatform();
  return *f;
}

}  // namespace corvinthal::sandboxes::proxy_test
