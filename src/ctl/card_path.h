// Where a run of schaltixctl sends its request: over the line it opens itself, or to the
// program that holds the line and runs it in its stead (the MQTT bridge on Linux). The run
// words and exits the same whichever path took it.
#pragma once

#include <memory>
#include <string>

#include "card/card_actions.h"
#include "ctl/ctl_arguments.h"
#include "platform/console_system.h"
#include "platform/port.h"

namespace schaltix::ctl {

struct Pulsed {
  card::ActionResult result;
  int stopSignal = 0;   // the stop request that cut the wait short, or came while switching off
  bool unheld = false;  // stop requests could not be held, so nothing was switched
};

class CardPath {
 public:
  virtual ~CardPath() = default;
  // The ring, numbered: its cards in ring order with their firmware.
  virtual card::ActionResult setUpRing() = 0;
  virtual Pulsed run(const Request& request, ConsoleSystem& system) = 0;
  // The line goes back to whoever waits for it.
  virtual void release() = 0;
  // Not empty when the path went away during the request: what became of it, in words.
  virtual std::string lost() const { return {}; }
  // Which way the request goes, for --verbose.
  virtual std::string way() const = 0;
};

struct OpenedPath {
  std::unique_ptr<CardPath> path;  // null, with `error` ok: nobody holds the port for us
  PortError error;                 // why the request may not be made at all
};

// Asked before the line is opened: whether a program holds the port and takes requests.
class PortHolders {
 public:
  virtual ~PortHolders() = default;
  virtual OpenedPath find(const Request& request, DeviceNaming naming, ConsoleSystem& system) = 0;
};

}  // namespace schaltix::ctl
