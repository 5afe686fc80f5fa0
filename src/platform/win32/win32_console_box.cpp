#include "platform/win32/win32_platform.h"

namespace schaltix {

// A console program shows no boxes: what one would say goes where its other messages go.
int Win32Platform::messageBox(Handle, const char* text, const char*, unsigned, std::size_t) {
  writeError(text);
  return IDOK;
}

}  // namespace schaltix
