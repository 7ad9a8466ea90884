// Wrappers and derivable classes made before main and deleted after it.
// Nothing they reach may depend on the order in which the process runs its
// static constructors and destructors; the sentinel, made first and so
// deleted last, checks that every named object was released on the way out.
// Built against the static archive and against the shared library.
#include <qor/qor.hpp>

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace {

char *name(const char *text) { return const_cast<char *>(text); }

struct Sentinel {
  ~Sentinel() {
    if (name_server_Count() != 0) {
      std::fprintf(stderr, "%u named objects left after the static destructors\n",
                   static_cast<unsigned>(name_server_Count()));
      std::_Exit(3);
    }
  }
} sentinel;

std::atomic<int> body_runs{0};

class Worker : public CThread {
 public:
  int threadBody(void *) override {
    ++body_runs;
    while (true) qorThread::delay(1);  // ended by the destructor after main
  }
};

qorMutex mutex(name("globalMutex"), 0, qorMutex::STATE_UNLOCKED, qorMutex::PRIORITY_LIBRARY, 0);
qorSemaphore semaphore(name("globalSemaphore"), 0, 4, qorSemaphore::STATE_AVAILABLE, 0);
qorEventFlag flag(name("globalFlag"), 0, 0, 0);
qorEvent event(nullptr, qorEvent::PERSISTENT, 0, 0);
qorMessage message(64, 0, 0);
qorEndpoint endpoint(name("globalEndpoint"), 0, 0, 4, 0, 64, 0);
qorClockHandler no_clock;  // none before start-up
qorThread no_thread;
CEventFlag hub("globalHub");
CEventFlag source;
CEndpoint class_endpoint(64, 4, "globalClassEndpoint", 0, nullptr);
Worker worker;

int check(bool holds, const char *what) {
  if (!holds) std::fprintf(stderr, "failed: %s\n", what);
  return holds ? 0 : 1;
}

}  // namespace

int main() {
  int failures = 0;
  failures += check(mutex.getStatus() == 0 && mutex.lock(QOR_WAIT_FOREVER) == 0, "mutex");
  failures += check(semaphore.getStatus() == 0 && semaphore.lock(0) == 0, "semaphore");
  failures += check(flag.getStatus() == 0 && event.getStatus() == 0, "flag and event");
  failures += check(event.setEventFlagNotification(flag, 0x3) == 0 && event.enable() == 0 &&
                        event.signal() == 0,
                    "event signal");
  failures += check(message.getStatus() == 0 && message.setLabel(5) == 0, "message");
  failures += check(endpoint.getStatus() == 0 && endpoint.empty() == 0, "endpoint");
  failures += check(no_clock.getStatus() == ZU_Status_PORT_ERROR, "clock handler");
  failures += check(hub.associate(source) == 0 && source.set(1) == 0, "hub");
  uint32_t seen = 0;
  failures += check(hub.wait(0x1, 0x1, qorEventFlag::WAIT_FOR_ANY, 1000, seen) == 0, "hub bit");
  failures += check(class_endpoint.getStatus() == 0, "class endpoint");
  failures += check(worker.start(nullptr, 0, 0, "globalWorker") == 0, "worker start");
  while (body_runs.load() == 0) qorThread::delay(1);
  // The mutex stays locked and the worker running: the destructors after
  // main release both.
  std::puts(failures == 0 ? "global wrappers ok" : "global wrappers FAILED");
  return failures == 0 ? 0 : 1;
}
