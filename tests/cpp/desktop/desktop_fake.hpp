#pragma once
// The desktop tests' peer: the fake platform's TCP tunnel playing a script
// of websocket messages, and what it received, message by message.

#include <cstdint>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <png.h>

#include "sdk/core/async/on_executor.hpp"
#include "sdk/core/async/runtime.hpp"
#include "sdk/core/encoding/base64.hpp"
#include "sdk/core/json/reader.hpp"
#include "sdk/core/json/writer.hpp"
#include "sdk/desktop/tunnel.hpp"
#include "support/fake_platform.hpp"

namespace corvinthal::desktop::test {

using Bytes = std::vector<std::uint8_t>;

inline cvt_test::FakePlatform& desktop_fake() {
  static auto* f = new cvt_test::FakePlatform();
  return *f;
}

inline std::string b64(const Bytes& b) { return base64::encode(std::string(b.begin(), b.end())); }
inline Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

inline Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline Bytes be16(std::uint16_t v) { return {std::uint8_t(v >> 8), std::uint8_t(v)}; }
inline Bytes be32(std::uint32_t v) {
  return {std::uint8_t(v >> 24), std::uint8_t(v >> 16), std::uint8_t(v >> 8), std::uint8_t(v)};
}

// The steps of one scripted tunnel.
class Script {
 public:
  Script& send(const Bytes& b) { return add(json::Value::object({{"send_b64", b64(b)}})); }
  Script& text(std::string t) { return add(json::Value::object({{"text", std::move(t)}})); }
  Script& ping(const Bytes& b) { return add(json::Value::object({{"ping_b64", b64(b)}})); }
  Script& raw(const Bytes& b) { return add(json::Value::object({{"raw_b64", b64(b)}})); }
  Script& await_bytes(std::uint64_t n) { return add(json::Value::object({{"await_bytes", n}})); }
  Script& sleep_ms(int ms) { return add(json::Value::object({{"sleep_ms", ms}})); }
  Script& close() { return add(json::Value::object({{"close", true}})); }
  Script& drop() { return add(json::Value::object({{"drop", true}})); }

  // Queues it for the next tunnel.
  void queue() const { desktop_fake().tunnel_script(json::write(json::Value(steps_))); }

 private:
  Script& add(json::Value v) {
    steps_.push_back(std::move(v));
    return *this;
  }
  json::Array steps_;
};

struct Message {
  std::string type;  // binary, text, ping, pong, close
  Bytes data;
  bool operator==(const Message&) const = default;
};

// What the i-th scripted tunnel (negative: from the end) received.
inline std::vector<Message> received(int i = -1) {
  auto all = json::parse(desktop_fake().tunnel_received());
  const auto& tunnels = all->as_array();
  const auto& log = tunnels.at(i < 0 ? tunnels.size() + i : std::size_t(i)).as_array();
  std::vector<Message> out;
  for (const auto& m : log) {
    auto data = base64::decode(m.find("data_b64")->as_string());
    out.push_back({m.find("type")->as_string(), bytes_of(*data)});
  }
  return out;
}

// What the last scripted tunnel received, once it has at least `n`
// messages (or after a few seconds).
inline std::vector<Message> received_at_least(std::size_t n) {
  std::vector<Message> got = received();
  for (int i = 0; i < 300 && got.size() < n; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    got = received();
  }
  return got;
}

inline Message binary(const Bytes& b) { return {"binary", b}; }

// A PNG read back by libpng's own reader as RGBA; empty when it does not
// read.
inline Bytes decode_png(const std::vector<std::uint8_t>& png, unsigned& width, unsigned& height) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return {};
  image.format = PNG_FORMAT_RGBA;
  Bytes out(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.data(), 0, nullptr)) return {};
  width = image.width;
  height = image.height;
  return out;
}

// Runs a tunnel operation on the tunnel's strand and waits for it.
template <class T>
T on_tunnel(DesktopTunnel& t, asio::awaitable<T> op) {
  return runtime::block_on(on_executor(t.executor(), std::move(op)));
}

}  // namespace corvinthal::desktop::test
