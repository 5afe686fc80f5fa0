#include "daemon/service_notify.h"

#include <string>

#include "daemon/service_notify_send.h"

namespace schaltix::daemon {

void notifyReady() { sendNotification("READY=1"); }

void notifyStatus(std::string_view text) {
  std::string status = "STATUS=";
  for (const char c : text) status += (c == '\n' || c == '\r' || c == '\0') ? ' ' : c;
  sendNotification(status);
}

void notifyWatchdog() { sendNotification("WATCHDOG=1"); }

void notifyStopping() { sendNotification("STOPPING=1"); }

}  // namespace schaltix::daemon
