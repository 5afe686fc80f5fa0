#include "platform/win32/win32_platform.h"

namespace schaltix {

// A box shows the port argument in the same code page as the program's texts.
int Win32Platform::messageBox(Handle owner, const char* text, const char* caption, unsigned type,
                              std::size_t) {
  return MessageBoxA(static_cast<HWND>(owner), text, caption, type);
}

}  // namespace schaltix
