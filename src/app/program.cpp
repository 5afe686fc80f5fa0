#include "app/program.h"

#include <string>

#include "app/arguments.h"
#include "app/delay.h"
#include "app/texts.h"
#include "relay/exchange.h"
#include "serial/serial_link.h"

namespace schaltix {

using namespace win;

namespace {

constexpr std::uint32_t kRetryDelayMs = 250;

std::string deviceSpec(std::string_view port) {
  std::string spec(port);
  spec += texts::kLineOptions;
  return spec;
}

}  // namespace

int runProgram(Platform& platform) {
  const char* const caption = texts::kCaption;
  registerLinkExitAction(platform);
  const Arguments arguments = platform.mainArguments();

  const std::string_view port = argumentText(arguments, 4);
  if (port.empty()) {
    platform.messageBox(nullptr, texts::kUsage, caption, MB_OK | MB_ICONWARNING);
    return kExitUsage;
  }

  SerialLink link;
  if (link.open(platform, deviceSpec(port)) != kStatusOk) {
    // A port that was just released by another program is often free a moment later.
    delay(platform, kRetryDelayMs);
    if (link.open(platform, deviceSpec(port)) != kStatusOk) {
      const std::string text = texts::kOpenFailure + std::string(port);
      platform.messageBox(nullptr, text.c_str(), caption, MB_OK | MB_ICONERROR);
      return kExitPortFailed;
    }
  }

  const int sent = runExchange(platform, link, argumentText(arguments, 1),
                               argumentText(arguments, 2), argumentText(arguments, 3));
  link.close();
  return sent == kStatusOk ? kExitSent : kExitPortFailed;
}

void programMain(Platform& platform) { platform.exitProcess(runProgram(platform)); }

}  // namespace schaltix
