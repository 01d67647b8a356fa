// Growable arrays of plain values in malloc'ed memory.
//
// The global operator new hands out collector memory that is cleared and scanned for
// pointers; the JSON trees and texts are large and hold no pointers, so they live here.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>
#include <type_traits>
#include <utility>

#include "platform/platform.h"

namespace loam::json {

// A growable array of plain values in malloc'ed memory, owned by one document.
template <class T>
class Block {
 public:
  // Blocks this large ask for large pages: big documents then fault in far fewer pages.
  static constexpr size_t kLargeBlock = size_t{4} << 20;

  Block() = default;
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;
  ~Block() { std::free(data_); }

  T* data() const { return data_; }
  size_t size() const { return size_; }
  size_t capacity() const { return cap_; }
  void swap(Block& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    std::swap(cap_, other.cap_);
  }
  T& operator[](size_t i) const { return data_[i]; }
  void reserve(size_t n) {
    if (n <= cap_) return;
    void* p = std::realloc(data_, n * sizeof(T));
    if (!p) throw std::bad_alloc();
    data_ = static_cast<T*>(p);
    cap_ = n;
    if (n * sizeof(T) >= kLargeBlock) platform::AdviseLargeBlock(p, n * sizeof(T));
  }
  void push(const T& v) {
    if (size_ == cap_) [[unlikely]]
      reserve(cap_ < 16 ? 16 : cap_ * 2);
    data_[size_++] = v;
  }
  void append(const T* from, size_t n) {
    if (size_ + n > cap_) reserve(std::max(size_ + n, cap_ * 2));
    if (n) std::memcpy(data_ + size_, from, n * sizeof(T));
    size_ += n;
  }
  void fill(size_t n, const T& v) {
    if (size_ + n > cap_) reserve(std::max(size_ + n, cap_ * 2));
    std::fill(data_ + size_, data_ + size_ + n, v);
    size_ += n;
  }
  T pop() { return data_[--size_]; }
  void truncate(size_t n) { size_ = n; }
  std::string_view view() const requires std::is_same_v<T, char> { return {data_, size_}; }
  // Gives back the room beyond the size.
  void shrink() {
    if (size_ == cap_ || size_ == 0) return;
    if (void* p = std::realloc(data_, size_ * sizeof(T))) {
      data_ = static_cast<T*>(p);
      cap_ = size_;
    }
  }

 private:
  T* data_ = nullptr;
  size_t size_ = 0;
  size_t cap_ = 0;
};

// A text under construction.
using Text = Block<char>;

inline Text& operator<<(Text& out, std::string_view s) {
  out.append(s.data(), s.size());
  return out;
}
inline Text& operator<<(Text& out, char c) {
  out.push(c);
  return out;
}

}  // namespace loam::json
