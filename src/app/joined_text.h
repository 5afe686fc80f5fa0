// Two texts one after the other in memory of their own, for the texts built around the port
// argument, whose length has no bound.
#pragma once

#include <cstddef>
#include <string_view>

namespace schaltix {

// Followed by a zero byte, so that it can go to the system as it is.
class JoinedText {
 public:
  JoinedText(std::string_view first, std::string_view second);
  JoinedText(const JoinedText&) = delete;
  JoinedText& operator=(const JoinedText&) = delete;
  ~JoinedText();

  std::string_view view() const { return {chars_, size_}; }
  operator std::string_view() const { return view(); }
  const char* c_str() const { return chars_; }

 private:
  char* chars_;
  std::size_t size_;
};

}  // namespace schaltix
