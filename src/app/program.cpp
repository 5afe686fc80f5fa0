#include "app/program.h"

#include "app/arguments.h"
#include "app/joined_text.h"
#include "app/texts.h"
#include "relay/exchange.h"
#include "serial/delay.h"
#include "serial/line_options.h"
#include "serial/serial_link.h"

namespace schaltix {

using namespace win;

namespace {

constexpr std::uint32_t kRetryDelayMs = 250;

// "Com2" gives "Com2:19200,N,8,1,BIN,Cs0,Ds0,Cd0,RS".
JoinedText deviceSpec(std::string_view port) { return {port, kCardLineOptions}; }

}  // namespace

int runProgram(Platform& platform) {
  const char* const caption = texts::kCaption;
  registerLinkExitAction(platform);
  const Arguments arguments = platform.mainArguments();

  const std::string_view port = argumentText(arguments, 4);
  if (port.empty()) {
    platform.messageBox(nullptr, texts::kUsage, caption, MB_OK | MB_ICONWARNING,
                        sizeof texts::kUsage - 1);
    return kExitUsage;
  }

  SerialLink link;
  if (link.open(platform, deviceSpec(port)) != kStatusOk) {
    // A port that was just released by another program is often free a moment later.
    delay(platform, kRetryDelayMs);
    if (link.open(platform, deviceSpec(port)) != kStatusOk) {
      const JoinedText text(texts::kOpenFailure, port);
      platform.messageBox(nullptr, text.c_str(), caption, MB_OK | MB_ICONERROR,
                          sizeof texts::kOpenFailure - 1);
      platform.explain(Explanation::openFailure, port);
      return kExitPortFailed;
    }
  }

  const ExchangeResult result = runExchange(platform, link, argumentText(arguments, 1),
                                            argumentText(arguments, 2), argumentText(arguments, 3));
  link.close();
  if (result.sent != kStatusOk) {
    platform.explain(Explanation::notWritten, port);
    return kExitPortFailed;
  }
  // No box: a script that runs unattended has to go on, and the status tells it.
  if (!result.answered) {
    platform.explain(Explanation::noAnswer, port);
    return kExitNoAnswer;
  }
  return kExitSent;
}

void programMain(Platform& platform) { platform.exitProcess(runProgram(platform)); }

}  // namespace schaltix
