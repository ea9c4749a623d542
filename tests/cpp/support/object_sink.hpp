#pragma once
// nginx standing in for object storage behind the fake storage service's
// signed URLs, for publications too large for the fake's own sink: a PUT to
// /object-sink/{blob id} (or /peer-sink/{blob id}, for a peer that must not
// be taken for the publication) is stored as a file of that name, and is
// refused (400) unless its "x-amz-checksum-sha256" header equals the URL's
// "checksum_sha256" value. The fake, told where the files are, checks the
// size and SHA-256 of each one at publish.

#include <memory>
#include <string>

#include "support/process.hpp"
#include "support/processes.hpp"

namespace cvt_test {

class ObjectSink {
 public:
  // nullptr when nginx is not installed; throws when it does not start.
  static std::unique_ptr<ObjectSink> start(int worker_processes = 1);

  // "http://127.0.0.1:PORT"
  const std::string& url() const { return url_; }
  // Where the bodies PUT to /object-sink/ and /peer-sink/ land.
  std::string object_dir() const { return dir_.file("store/object-sink"); }
  std::string peer_dir() const { return dir_.file("store/peer-sink"); }
  // The body of POST /__fake__/storage/publication that sends a fake's
  // parts here.
  std::string fake_settings() const;

 private:
  TempDir dir_;  // outlives the server
  Child server_;
  std::string url_;
};

}  // namespace cvt_test
