// Threads. A new thread starts behind a gate: it applies its affinity and
// priority itself and reports; only when both were accepted does the entry
// routine run, and the creator returns only after the report. A thread handle
// is the address of the thread's control block, shared by the thread and the
// owner of the handle (released with release_thread_handle).
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <new>

#include "core/port/port_internal.hpp"

namespace {

struct ThreadControl {
  std::mutex guard;
  std::condition_variable changed;
  bool reported = false;
  bool start_ok = false;
  bool done = false;
  std::atomic<int> references{2};  // the thread and the handle's owner
  pthread_t thread{};
  port_Thread_Entry entry = nullptr;
  void *argument = nullptr;
  uintptr_t affinity_mask = 0;
  int32_t os_priority = 0;                 // Win32 scale -15..15
  std::atomic<int32_t> logical_priority{0};  // the edition's scale
};

thread_local ThreadControl *current_control = nullptr;
#if QOR_OLDER_EDITION
constexpr int32_t kDefaultPriority = 128;  // maps to the normal Win32 priority
#else
constexpr int32_t kDefaultPriority = 0;
#endif
thread_local int32_t unmanaged_thread_priority = kDefaultPriority;

// The edition's priority to the Win32 scale; false for a priority the edition
// does not have.
bool to_os_priority(int32_t priority, int32_t &os_priority) {
#if QOR_OLDER_EDITION
  return port_Priority_To_Windows(priority, &os_priority) == port_Status_SUCCESS;
#else
  if (priority < -15 || priority > 15) return false;
  os_priority = priority;
  return true;
#endif
}

// Priorities above normal become round-robin real-time priorities where the
// process may use them; normal and below run under the default policy. A
// refusal for lack of privilege leaves the thread as it is (the logical
// priority is still kept and reported).
bool apply_os_priority(pthread_t thread, int32_t os_priority) {
  int policy = SCHED_OTHER;
  sched_param param{};
  if (os_priority > 0) {
    policy = SCHED_RR;
    param.sched_priority = os_priority;
  } else {
    int current_policy = SCHED_OTHER;
    sched_param current{};
    if (pthread_getschedparam(thread, &current_policy, &current) == 0 &&
        current_policy == SCHED_OTHER)
      return true;
  }
  int result = pthread_setschedparam(thread, policy, &param);
  return result == 0 || result == EPERM;
}

bool apply_affinity(uintptr_t mask) {
  if (mask == 0) return true;
  cpu_set_t set;
  CPU_ZERO(&set);
  for (unsigned bit = 0; bit < sizeof(mask) * CHAR_BIT; ++bit)
    if ((mask >> bit) & 1u) CPU_SET(bit, &set);
  return pthread_setaffinity_np(pthread_self(), sizeof(set), &set) == 0;
}

void drop_reference(ThreadControl *control, bool from_thread) {
  if (control->references.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  if (from_thread)
    pthread_detach(pthread_self());
  else
    pthread_join(control->thread, nullptr);
  control->~ThreadControl();
  port_Free(control);
}

void finish(ThreadControl *control) {
  current_control = nullptr;
  // A waiter told that the thread ended must find the mutexes it left free,
  // not still owned until the thread's own records go.
  qor_internal::current_thread_record().abandon_held_mutexes();
  {
    std::lock_guard guard(control->guard);
    control->done = true;
  }
  control->changed.notify_all();
  drop_reference(control, true);
}

void *thread_start(void *argument) {
  auto *control = static_cast<ThreadControl *>(argument);
  current_control = control;
  bool ok = apply_affinity(control->affinity_mask) &&
            apply_os_priority(pthread_self(), control->os_priority);
  {
    std::lock_guard guard(control->guard);
    control->reported = true;
    control->start_ok = ok;
  }
  control->changed.notify_all();
  if (!ok) {
    current_control = nullptr;
    return nullptr;  // the creator reaps the thread and frees the block
  }
  // Runs on return, on port_Thread_Exit and on cancellation alike.
  struct Finisher {
    ThreadControl *control;
    ~Finisher() { finish(control); }
  } finisher{control};
  control->entry(control->argument);
  return nullptr;
}

// A Win32 thread asking for a stack smaller than its executable's default
// still reserves that default (1 MiB) and grows into it: the size it asks for
// is only what is committed at first. Threads here get the same room, so a
// small configured size (the readers' 2048 bytes) never overflows on a deep
// receive path or in a callback run on a library thread.
constexpr uint64_t kSmallestStack = 1024 * 1024;

// The requested size raised to the smallest stack and rounded up to whole
// pages; 0 when that does not fit in the address space (a 32-bit process
// asked for a stack of nearly 4 GiB).
size_t usable_stack_size(uint32_t requested) {
  const long page = sysconf(_SC_PAGESIZE);
  uint64_t size = std::max<uint64_t>(
      {requested, kSmallestStack, static_cast<uint64_t>(PTHREAD_STACK_MIN)});
  if (page > 0) size = (size + static_cast<uint64_t>(page) - 1) / static_cast<uint64_t>(page) *
                       static_cast<uint64_t>(page);
  return size > SIZE_MAX ? 0 : static_cast<size_t>(size);
}

ThreadControl *control_of(port_Thread_Handle thread) {
  return reinterpret_cast<ThreadControl *>(thread);
}

}  // namespace

namespace qor_internal {

void release_thread_handle(port_Thread_Handle thread) {
  if (thread != 0) drop_reference(control_of(thread), false);
}

bool port_thread_ended(port_Thread_Handle thread) {
  ThreadControl *control = control_of(thread);
  if (control == nullptr) return false;
  std::lock_guard guard(control->guard);
  return control->done;
}

}  // namespace qor_internal

extern "C" {

QOR_API port_Status port_Thread_Configure(void) { return port_Status_SUCCESS; }

QOR_API port_Status port_Thread_Create(const char * /*name*/, uint32_t stack_size,
                                       int32_t priority, uintptr_t affinity_mask,
                                       port_Thread_Entry entry, void *argument,
                                       port_Thread_Handle *handle) {
  if (handle != nullptr) *handle = 0;
  int32_t os_priority = 0;
  if (entry == nullptr || !to_os_priority(priority, os_priority)) return port_Status_ERROR;
  void *block = port_Malloc(sizeof(ThreadControl));
  if (block == nullptr) return port_Status_ERROR;
  auto *control = new (block) ThreadControl;
  control->entry = entry;
  control->argument = argument;
  control->affinity_mask = affinity_mask;
  control->os_priority = os_priority;
  control->logical_priority.store(priority);

  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  // A stack that cannot be had fails the creation, as it does on Win32,
  // rather than quietly giving the thread the default stack.
  int created = 0;
  if (stack_size != 0) {
    const size_t usable = usable_stack_size(stack_size);
    created = usable == 0 ? EINVAL : pthread_attr_setstacksize(&attributes, usable);
  }
  if (created == 0) created = pthread_create(&control->thread, &attributes, thread_start, control);
  pthread_attr_destroy(&attributes);
  if (created != 0) {
    control->~ThreadControl();
    port_Free(control);
    return port_Status_ERROR;
  }

  bool ok;
  {
    std::unique_lock guard(control->guard);
    control->changed.wait(guard, [&] { return control->reported; });
    ok = control->start_ok;
  }
  if (!ok) {
    pthread_join(control->thread, nullptr);
    control->~ThreadControl();
    port_Free(control);
    return port_Status_ERROR;
  }
  if (handle != nullptr)
    *handle = reinterpret_cast<port_Thread_Handle>(control);
  else
    qor_internal::release_thread_handle(reinterpret_cast<port_Thread_Handle>(control));
  return port_Status_SUCCESS;
}

QOR_API port_Status port_Thread_Set_Handle_Priority(port_Thread_Handle thread, int32_t priority) {
  ThreadControl *control = control_of(thread);
  int32_t os_priority = 0;
  if (control == nullptr || !to_os_priority(priority, os_priority)) return port_Status_ERROR;
  {
    std::lock_guard guard(control->guard);
    if (!control->done && !apply_os_priority(control->thread, os_priority))
      return port_Status_ERROR;
  }
  control->logical_priority.store(priority);
  return port_Status_SUCCESS;
}

QOR_API port_Status port_Thread_Set_Priority(int32_t priority) {
  if (current_control != nullptr)
    return port_Thread_Set_Handle_Priority(reinterpret_cast<port_Thread_Handle>(current_control),
                                           priority);
  int32_t os_priority = 0;
  if (!to_os_priority(priority, os_priority) || !apply_os_priority(pthread_self(), os_priority))
    return port_Status_ERROR;
  unmanaged_thread_priority = priority;
  return port_Status_SUCCESS;
}

QOR_API port_Status port_Thread_Get_Priority(int32_t *priority) {
  if (priority == nullptr) return port_Status_NULL_ARGUMENT;
  *priority = current_control != nullptr ? current_control->logical_priority.load()
                                         : unmanaged_thread_priority;
  return port_Status_SUCCESS;
}

QOR_API uint32_t port_Thread_Get_ID(void) { return static_cast<uint32_t>(syscall(SYS_gettid)); }

QOR_API port_Status port_Thread_Sleep(uint32_t milliseconds) {
  timespec deadline{};
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += milliseconds / 1000;
  deadline.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000L;
  }
  qor_internal::CancellableWait cancellable;
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
  }
  cancellable.returned();
  return port_Status_SUCCESS;
}

// Deferred cancellation: the thread ends at its next cancellation point. The
// library's own threads are always stopped cooperatively instead.
QOR_API port_Status port_Thread_Terminate(port_Thread_Handle thread) {
  ThreadControl *control = control_of(thread);
  if (control == nullptr) return port_Status_ERROR;
  std::lock_guard guard(control->guard);
  if (control->done) return port_Status_SUCCESS;
  return pthread_cancel(control->thread) == 0 ? port_Status_SUCCESS : port_Status_ERROR;
}

QOR_API void port_Thread_Exit(void) { pthread_exit(nullptr); }

#if QOR_OLDER_EDITION
QOR_API port_Status port_Thread_Wait(port_Thread_Handle thread) {
  const uint32_t timeout_ms = QOR_WAIT_FOREVER;
#else
QOR_API port_Status port_Thread_Wait(port_Thread_Handle thread, uint32_t timeout_ms) {
#endif
  ThreadControl *control = control_of(thread);
  if (control == nullptr) return port_Status_ERROR;
  if (control == current_control) return port_Status_ERROR;  // would wait for itself
  std::unique_lock guard(control->guard);
  if (control->done) return port_Status_SUCCESS;
  if (timeout_ms == 0) return port_Status_TIMEOUT;
  qor_internal::Deadline deadline(timeout_ms);
  return deadline.wait(control->changed, guard, [&] { return control->done; })
             ? port_Status_SUCCESS
             : port_Status_TIMEOUT;
}

}  // extern "C"
