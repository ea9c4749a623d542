#pragma once
// An engine failure as a refused connection reports it, for tests of error
// texts and their mapping.

#include "sdk/core/error.hpp"

namespace cvt_test {

inline corvinthal::HttpError connect_refused() {
  corvinthal::HttpError h = corvinthal::HttpError::make(
      "error sending request for url (http://127.0.0.1:1/x)",
      {"client error (Connect)", "tcp connect error", "Connection refused (os error 111)"});
  h.no_connection = true;
  return h;
}

}  // namespace cvt_test
