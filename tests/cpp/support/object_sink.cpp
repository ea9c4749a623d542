/*
 * Starts nginx as a local PUT sink: it writes a configuration into a fresh temporary directory,
 * spawns nginx with that directory as its prefix, and waits until its port accepts connections.
 */
#include "support/object_sink.hpp"

#include <unistd.h>

#include <stdexcept>

namespace cvt_test {

std::unique_ptr<ObjectSink> ObjectSink::start(int worker_processes) {
  const auto nginx = find_program("nginx");
  if (!nginx) return nullptr;
  auto sink = std::unique_ptr<ObjectSink>(new ObjectSink());
  const std::string d = sink->dir_.path();
  const int port = free_port();
  sink->dir_.mkdir("store/object-sink");
  sink->dir_.mkdir("store/peer-sink");
  // With daemon off nginx stays in the foreground, so the spawned Child is the server itself.
  std::string conf = "daemon off; master_process off; worker_processes " + std::to_string(worker_processes) + ";\n";
  // Run as root, nginx workers would otherwise switch to an unprivileged user that cannot write
  // into this directory.
  if (::geteuid() == 0) conf += "user root;\n";
  conf += "pid " + d + "/nginx.pid; error_log " + d + "/error.log;\n";
  conf += "events { worker_connections 1024; }\n";
  // Bodies go to a temporary file on the store's file system and are then
  // renamed into place, so nothing is copied twice; a large buffer keeps
  // the writes few.
  conf += "http { access_log off; client_max_body_size 0; client_body_buffer_size 1m;\n";
  // Every temporary path lives in the directory, so nginx needs none of its default locations.
  for (const char* t : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
    conf += std::string(t) + "_temp_path " + d + "/" + t + ";\n";
  // Only names of exactly 64 lowercase hex digits match; any other path is not served by this
  // location.
  conf += "server { listen 127.0.0.1:" + std::to_string(port) + ";\n"
          "location ~ \"^/(object|peer)-sink/[0-9a-f]{64}$\" {\n"
          "  if ($http_x_amz_checksum_sha256 = \"\") { return 400 \"no checksum\"; }\n"
          "  if ($http_x_amz_checksum_sha256 != $arg_checksum_sha256) { return 400 \"checksum mismatch\"; }\n"
          "  root " + d + "/store; dav_methods PUT; dav_access user:rw;\n"
          "} } }\n";
  write_file(d + "/nginx.conf", conf);
  sink->server_ = Child::spawn({*nginx, "-p", d, "-c", d + "/nginx.conf"}, d + "/nginx.log");
  if (!wait_for_port(port))
    throw std::runtime_error("nginx did not start: " + read_file(d + "/error.log") + read_file(d + "/nginx.log"));
  sink->url_ = "http://127.0.0.1:" + std::to_string(port);
  return sink;
}

std::string ObjectSink::fake_settings() const {
  return R"({"sink":")" + url_ + R"(","sink_dir":")" + object_dir() + R"("})";
}

}  // namespace cvt_test
