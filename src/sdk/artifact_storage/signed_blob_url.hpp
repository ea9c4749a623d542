#pragma once
// The trust rule for a signed blob URL that the storage service hands out
// (a publication's upload targets, a read plan's parts) and the one form of
// the error that an untrustworthy read or target answer earns. Pure.

#include <string>
#include <string_view>

#include "sdk/core/error.hpp"

namespace corvinthal::artifact_storage {

// SdkError::Client "invalid native filesystem read response: {message}".
SdkError read_response_error(std::string_view message);

// An absolute URL (WHATWG rules) with the scheme http or https and a host;
// else read_response_error of "server returned an invalid signed blob URL"
// (it does not parse) or "... an unsupported signed blob URL". The URL
// itself never enters the error: its query is a credential.
SdkResult<void> validate_signed_blob_url(std::string_view url);

}  // namespace corvinthal::artifact_storage
