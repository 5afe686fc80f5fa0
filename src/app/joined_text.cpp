#include "app/joined_text.h"

#include <cstdlib>
#include <cstring>

namespace schaltix {

// malloc rather than new: the program has no use for an exception when a few hundred bytes
// are not to be had, and ends the same way the library would.
JoinedText::JoinedText(std::string_view first, std::string_view second)
    : chars_(static_cast<char*>(std::malloc(first.size() + second.size() + 1))),
      size_(first.size() + second.size()) {
  if (chars_ == nullptr) std::abort();
  std::memcpy(chars_, first.data(), first.size());
  std::memcpy(chars_ + first.size(), second.data(), second.size());
  chars_[size_] = 0;
}

JoinedText::~JoinedText() { std::free(chars_); }

}  // namespace schaltix
