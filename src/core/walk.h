// A stack for walking nested values without recursion.
//
// Lists may nest as deep as the heap allows, far deeper than the machine stack: printing,
// comparing and formatting them keep their place in one of these instead of in nested
// calls. The first levels live inside the object, so a shallow value costs no allocation.
#pragma once

#include <array>
#include <cstddef>
#include <vector>

namespace loam {

template <class Frame, size_t Inline = 16>
class WalkStack {
 public:
  bool empty() const { return size_ == 0; }
  Frame& back() { return size_ <= Inline ? inline_[size_ - 1] : spill_.back(); }
  // May throw std::bad_alloc, when the levels outgrow memory.
  void push(const Frame& f) {
    if (size_ < Inline) {
      inline_[size_] = f;
    } else {
      spill_.push_back(f);
    }
    ++size_;
  }
  void pop() {
    if (size_ > Inline) spill_.pop_back();
    --size_;
  }

 private:
  std::array<Frame, Inline> inline_{};
  std::vector<Frame> spill_;
  size_t size_ = 0;
};

}  // namespace loam
