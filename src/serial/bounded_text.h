// A text with a known upper bound on its length, kept in place: device names and the paths
// made from them need no heap.
#pragma once

#include <cstddef>
#include <string_view>

namespace schaltix {

// At most Capacity characters, always followed by a zero byte. A text that does not fit is
// refused whole, never cut: a shortened name would be the name of another device.
template <std::size_t Capacity>
class BoundedText {
 public:
  BoundedText() = default;

  // Empty when the text does not fit.
  BoundedText& operator=(std::string_view text) {
    size_ = 0;
    chars_[0] = 0;
    append(text);
    return *this;
  }

  // False, and the text unchanged, when the addition does not fit.
  bool append(std::string_view text) {
    if (text.size() > Capacity - size_) return false;
    for (char c : text) chars_[size_++] = c;
    chars_[size_] = 0;
    return true;
  }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::string_view view() const { return {chars_, size_}; }
  operator std::string_view() const { return view(); }
  const char* c_str() const { return chars_; }

  friend bool operator==(const BoundedText& a, std::string_view b) { return a.view() == b; }
  friend bool operator!=(const BoundedText& a, std::string_view b) { return a.view() != b; }

 private:
  char chars_[Capacity + 1] = {};
  std::size_t size_ = 0;
};

}  // namespace schaltix
