#include "app/delay.h"

#include <atomic>

namespace schaltix {

using namespace win;

namespace {

constexpr std::uint32_t kSliceMs = 50;
constexpr std::uint32_t kShortestSlicedWaitMs = 100;

// Set by the console control handler on the system's thread, read by the next check.
std::atomic<bool> consoleClosing{false};
Platform* handlerPlatform = nullptr;

Bool SCHALTIX_WINAPI onConsoleControl(Dword event) {
  if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
    consoleClosing = true;
    return 1;
  }
  return 0;
}

void removeConsoleHandler() {
  if (handlerPlatform == nullptr) return;
  handlerPlatform->setConsoleCtrlHandler(onConsoleControl, false);
  handlerPlatform = nullptr;
}

void installConsoleHandler(Platform& platform) {
  if (handlerPlatform != nullptr) return;
  handlerPlatform = &platform;
  platform.setConsoleCtrlHandler(onConsoleControl, true);
  platform.atExit(removeConsoleHandler);
}

// Navigation and function keys give no character but still count, as they do for a
// console program waiting on a key; modifier keys alone do not.
bool isExtendedKey(std::uint16_t virtualKey) {
  constexpr std::uint16_t kPageUp = 0x21, kDown = 0x28, kInsert = 0x2D, kDelete = 0x2E;
  constexpr std::uint16_t kF1 = 0x70, kF24 = 0x87;
  return (virtualKey >= kPageUp && virtualKey <= kDown) || virtualKey == kInsert ||
         virtualKey == kDelete || (virtualKey >= kF1 && virtualKey <= kF24);
}

bool isKeyPress(const InputRecord& record) {
  if (record.EventType != KEY_EVENT) return false;
  const auto& key = record.Event.KeyEvent;
  return key.bKeyDown && (key.uChar.AsciiChar != 0 || isExtendedKey(key.wVirtualKeyCode));
}

}  // namespace

bool keyPressed(Platform& platform) {
  installConsoleHandler(platform);
  const Handle console = platform.stdHandle(STD_INPUT_HANDLE);
  bool pressed = false;
  InputRecord record{};
  std::uint32_t events = 0;
  while (platform.peekConsoleInput(console, record, events) && events == 1) {
    platform.readConsoleInput(console, record, events);
    pressed = pressed || isKeyPress(record);
  }
  return consoleClosing.exchange(false) || pressed;
}

void delay(Platform& platform, std::uint32_t ms) {
  if (ms < kShortestSlicedWaitMs) {
    platform.sleep(ms);
    return;
  }
  // The count goes down by a slice per sleep, whatever the sleep really took.
  do {
    if (keyPressed(platform)) return;
    platform.sleep(kSliceMs);
    ms -= kSliceMs;
  } while (ms > kSliceMs);
  platform.sleep(ms);
}

}  // namespace schaltix
