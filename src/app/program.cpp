#include "app/program.h"

#include "app/arguments.h"
#include "app/delay.h"
#include "app/joined_text.h"
#include "app/texts.h"
#include "relay/exchange.h"
#include "serial/serial_link.h"

namespace schaltix {

using namespace win;

namespace {

constexpr std::uint32_t kRetryDelayMs = 250;

// The one clock of the run, whose source the first reading chooses, and the links that the
// exit step closes should the run end with one still open. The exit step is a plain function,
// so they live here rather than in the run's frame.
MillisecondClock lineClock;
OpenLinks openLinks;
bool exitStepRegistered = false;

void closeLinksLeftOpen() {
  exitStepRegistered = false;
  openLinks.closeAll();
}

void registerExitStep(Platform& platform) {
  if (exitStepRegistered) return;
  exitStepRegistered = true;
  platform.atExit(closeLinksLeftOpen);
}

// "Com2" gives "Com2:19200,N,8,1,BIN,Cs0,Ds0,Cd0,RS".
JoinedText deviceSpec(std::string_view port) { return {port, texts::kOptionSuffix}; }

}  // namespace

int runProgram(Platform& platform) {
  const char* const caption = texts::kCaption;
  registerExitStep(platform);
  const Arguments arguments = platform.mainArguments();

  const std::string_view port = argumentText(arguments, 4);
  if (port.empty()) {
    platform.messageBox(nullptr, texts::kUsage, caption, MB_OK | MB_ICONWARNING,
                        sizeof texts::kUsage - 1);
    return kExitUsage;
  }

  SerialLink link(lineClock, openLinks);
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

  Delay pause(platform);
  const ExchangeResult result = runExchange(link, pause, argumentText(arguments, 1),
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
