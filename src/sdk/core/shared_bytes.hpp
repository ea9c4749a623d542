#pragma once
// A read-only view of bytes that keeps their owner alive: a slice of a large
// buffer handed from one stage to the next (hashing, then an upload) without
// a copy. The owner may be anything that holds the bytes still.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace corvinthal {

class SharedBytes {
 public:
  SharedBytes() = default;
  SharedBytes(std::shared_ptr<const void> owner, const char* data, std::size_t size)
      : owner_(std::move(owner)), data_(data), size_(size) {}

  // Takes the string over; no copy of its bytes.
  static SharedBytes of(std::string bytes) {
    auto held = std::make_shared<const std::string>(std::move(bytes));
    const char* data = held->data();
    const std::size_t size = held->size();
    return SharedBytes(std::move(held), data, size);
  }

  const char* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  std::string_view view() const noexcept { return {data_, size_}; }

  // `length` bytes from `offset`, sharing the owner; the range must lie
  // inside this view.
  SharedBytes slice(std::size_t offset, std::size_t length) const {
    return SharedBytes(owner_, data_ + offset, length);
  }

 private:
  std::shared_ptr<const void> owner_;
  const char* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace corvinthal
