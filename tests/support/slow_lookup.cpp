// A name service that takes its time: preloaded into a program under test, it holds every
// lookup of a host name ending in ".slow.test" for SCHALTIX_SLOW_LOOKUP_MS milliseconds
// (default 2000) and then answers 127.0.0.1, so that a test can catch the program in the
// middle of a lookup without any resolver or network. When SCHALTIX_SLOW_LOOKUP_MARK names a
// file, a line is added to it as each slow lookup begins: the test's event to act on. Every other
// name goes to the C library as before. Both the blocking getaddrinfo and glibc's asynchronous
// getaddrinfo_a are covered, since a program that must not block on a lookup uses one or the other.
#include <dlfcn.h>
#include <netdb.h>
#include <signal.h>
#include <unistd.h>

#include <fcntl.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>

namespace {

constexpr std::string_view kSlowSuffix = ".slow.test";

bool isSlow(const char* node) {
  if (node == nullptr) return false;
  const std::string_view name(node);
  return name.size() > kSlowSuffix.size() &&
         name.substr(name.size() - kSlowSuffix.size()) == kSlowSuffix;
}

std::chrono::milliseconds delay() {
  const char* text = std::getenv("SCHALTIX_SLOW_LOOKUP_MS");
  return std::chrono::milliseconds(text != nullptr ? std::atol(text) : 2000);
}

using Lookup = int (*)(const char*, const char*, const addrinfo*, addrinfo**);

Lookup realLookup() {
  static const Lookup real = reinterpret_cast<Lookup>(dlsym(RTLD_NEXT, "getaddrinfo"));
  return real;
}

void mark(const char* node) {
  const char* path = std::getenv("SCHALTIX_SLOW_LOOKUP_MARK");
  if (path == nullptr) return;
  const int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const std::string_view name(node);
  ssize_t written = write(fd, name.data(), name.size());
  written = write(fd, "\n", 1);
  (void)written;
  close(fd);
}

int slowLookup(const char* node, const char* service, const addrinfo* hints, addrinfo** res) {
  mark(node);
  std::this_thread::sleep_for(delay());
  // The loopback address by number: no resolver is asked, and nothing leaves the machine.
  return realLookup()("127.0.0.1", service, hints, res);
}

void notify(const sigevent* event) {
  if (event == nullptr) return;
  if (event->sigev_notify == SIGEV_SIGNAL) {
    sigqueue(getpid(), event->sigev_signo, event->sigev_value);
  } else if (event->sigev_notify == SIGEV_THREAD && event->sigev_notify_function != nullptr) {
    event->sigev_notify_function(event->sigev_value);
  }
}

}  // namespace

extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints,
                           addrinfo** res) {
  if (isSlow(node)) return slowLookup(node, service, hints, res);
  return realLookup()(node, service, hints, res);
}

extern "C" int getaddrinfo_a(int mode, gaicb* list[], int count, sigevent* event) {
  using Async = int (*)(int, gaicb**, int, sigevent*);
  static const Async real = reinterpret_cast<Async>(dlsym(RTLD_NEXT, "getaddrinfo_a"));
  bool anySlow = false;
  for (int i = 0; i < count; ++i)
    anySlow = anySlow || (list[i] != nullptr && isSlow(list[i]->ar_name));
  if (!anySlow) return real(mode, list, count, event);
  // The whole batch is answered by one thread of ours; gai_error reads each request's own
  // result field, which is where the answers go.
  for (int i = 0; i < count; ++i) {
    if (list[i] != nullptr) list[i]->__return = EAI_INPROGRESS;
  }
  sigevent copy{};
  const bool notifyAfter = mode == GAI_NOWAIT && event != nullptr;
  if (notifyAfter) copy = *event;
  auto work = [list, count, copy, notifyAfter] {
    for (int i = 0; i < count; ++i) {
      gaicb* request = list[i];
      if (request == nullptr) continue;
      request->__return = isSlow(request->ar_name)
                              ? slowLookup(request->ar_name, request->ar_service,
                                           request->ar_request, &request->ar_result)
                              : realLookup()(request->ar_name, request->ar_service,
                                             request->ar_request, &request->ar_result);
    }
    if (notifyAfter) notify(&copy);
  };
  if (mode == GAI_WAIT) {
    work();
    return 0;
  }
  std::thread(work).detach();
  return 0;
}
