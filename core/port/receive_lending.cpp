#include "core/port/receive_lending.hpp"

#include "core/port/port_wait.hpp"

namespace qor_internal {
namespace {

constexpr uint32_t kTableSlots = 64;
constexpr uint32_t kOwnerSpinNs = 3000;
// How long a waiter that finds the owner reading watches for its message
// before it takes the socket: about one reading of kDatagramsPerReading.
constexpr uint32_t kOwnerReadingWatchNs = 50000;
constexpr uint32_t kSocketTag = 1;
constexpr uint32_t kWakeTag = 2;

// The source whose reading this thread is in.
thread_local uint64_t reading_source = 0;

// Claims taken by activators and not yet signalled (claim_waker).
std::atomic<uint32_t> claims_in_flight{0};

// The descriptor that wakes this thread from a lending wait; opened at the
// thread's first lending and closed when the thread ends, after the claims
// on it have been signalled (a claim is taken while the thread waits, and
// its signal may come a little after the wait).
struct ThreadWake {
  ~ThreadWake() {
    for (unsigned round = 0; claims_in_flight.load(std::memory_order_acquire) != 0; ++round)
      io::back_off(round);
  }
  io::WakeDescriptor wake;
  bool tried = false;
  int open_fd() {
    if (!tried) {
      tried = true;
      (void)wake.open();
    }
    return wake.valid() ? wake.fd() : -1;
  }
};
thread_local ThreadWake thread_wake;

}  // namespace

ReadingScope::ReadingScope(uint64_t token) : previous_(reading_source) { reading_source = token; }
ReadingScope::~ReadingScope() { reading_source = previous_; }

// The sources that may be lent, by token: the slot's number (from 1) in the
// low word, the slot's generation in the high word, so that a token of a
// source that has gone never finds its successor.
class LendingTable {
 public:
  static LendingTable &instance() {
    // Never destroyed: receive threads may retire their sources while the
    // process ends.
    static LendingTable *table = new LendingTable;
    return *table;
  }

  uint64_t enter(LendableReceive *source) {
    std::lock_guard hold(guard_);
    for (uint32_t i = 0; i < kTableSlots; ++i) {
      if (slots_[i].source != nullptr) continue;
      slots_[i].source = source;
      return (uint64_t{slots_[i].generation} << 32) | (i + 1);
    }
    return 0;
  }

  void leave(uint64_t token) {
    std::lock_guard hold(guard_);
    if (Slot *slot = find(token); slot != nullptr) {
      slot->source = nullptr;
      ++slot->generation;
    }
  }

  // The source of a token, marked as lent; null when it has gone or is lent
  // already.
  LendableReceive *lend(uint64_t token) {
    std::lock_guard hold(guard_);
    Slot *slot = find(token);
    if (slot == nullptr || slot->source == nullptr) return nullptr;
    LendableReceive *source = slot->source;
    if (source->lender_present_.load(std::memory_order_relaxed)) return nullptr;
    source->lender_present_.store(true, std::memory_order_seq_cst);
    return source;
  }

 private:
  struct Slot {
    LendableReceive *source = nullptr;
    uint32_t generation = 0;
  };
  Slot *find(uint64_t token) {
    const uint64_t index = (token & 0xFFFFFFFFu);
    if (index == 0 || index > kTableSlots) return nullptr;
    Slot &slot = slots_[index - 1];
    return slot.generation == static_cast<uint32_t>(token >> 32) ? &slot : nullptr;
  }
  std::mutex guard_;
  Slot slots_[kTableSlots];
};

// A lender's hold on a source, given back when it goes.
class Lending {
 public:
  explicit Lending(LendableReceive *source) : source_(source) {}
  ~Lending() { source_->give_back(); }
  Lending(const Lending &) = delete;
  Lending &operator=(const Lending &) = delete;

 private:
  LendableReceive *source_;
};

bool LendableReceive::open(int socket, Serve serve, void *context) {
  socket_ = socket;
  serve_ = serve;
  context_ = context;
  if (!owner_wake_.open().ok() || !owner_set_.open().ok() ||
      !owner_set_.watch(socket, kSocketTag).ok() ||
      !owner_set_.watch(owner_wake_.fd(), kWakeTag).ok()) {
    owner_set_ = io::ReadySet();
    return false;
  }
  token_ = LendingTable::instance().enter(this);
  return true;
}

void LendableReceive::retire() {
  // The token stays as it was (a lender reads it): leaving the table ends
  // it, and a second leave finds nothing.
  if (token_ != 0) LendingTable::instance().leave(token_);
  // No new lender can come now; one that is present leaves at its next look
  // at its wait (its owner has stopped the socket or soon will).
  for (unsigned round = 0; lender_present_.load(std::memory_order_acquire); ++round)
    io::back_off(round);
}

void LendableReceive::lend_out() {
  (void)owner_set_.set_watching(socket_, kSocketTag, false);
}

void LendableReceive::give_back() {
  // Back in the owner's wait first, so that the next lender's taking it out
  // comes after.
  (void)owner_set_.set_watching(socket_, kSocketTag, true);
  lender_present_.store(false, std::memory_order_seq_cst);
}

bool LendableReceive::lender_stuck(uint64_t readings_seen) {
  if (!lender_present_.load(std::memory_order_seq_cst) ||
      lender_readings_.load(std::memory_order_acquire) != readings_seen)
    return false;
  io::PollEntry entry{socket_, io::kPollRead, 0};
  const io::IoResult polled = io::poll_entries(&entry, 1, Deadline(0));
  return polled.ok() && polled.value != 0;
}

LendableReceive::Ready LendableReceive::owner_wait(const Deadline &deadline) {
  bool readable = false;
  if (owner_set_.valid()) {
    // While the socket is lent, the owner looks every kOwnerPatienceNs
    // whether the lender is still taking what comes.
    const bool lent = lender_present_.load(std::memory_order_seq_cst);
    const uint64_t seen = lender_readings_.load(std::memory_order_acquire);
    const auto patience = MonotonicClock::now() + std::chrono::nanoseconds(kOwnerPatienceNs);
    const Deadline until = lent && (deadline.infinite() || patience < deadline.at())
                               ? Deadline::until(patience)
                               : deadline;
    uint32_t tags[2] = {};
    const io::IoResult waited = owner_set_.wait(tags, 2, until);
    if (!waited.ok()) return Ready::kFailed;
    if (waited.value == 0) {
      // A lender that took nothing while a datagram waited (preempted, or
      // busy with an earlier one) does not hold up the stack.
      if (lent && lender_stuck(seen)) return Ready::kReadable;
      return lent ? Ready::kWoken : Ready::kTimedOut;
    }
    for (int64_t i = 0; i < waited.value; ++i) {
      if (tags[i] == kWakeTag) owner_wake_.drain();
      if (tags[i] == kSocketTag) readable = true;
    }
  } else {
    io::PollEntry entry{socket_, io::kPollRead, 0};
    const io::IoResult polled = io::poll_entries(&entry, 1, deadline);
    if (!polled.ok()) return Ready::kFailed;
    if (polled.value == 0) return Ready::kTimedOut;
    readable = entry.returned != 0;
  }
  if (!readable) return Ready::kWoken;
  if (!lender_present_.load(std::memory_order_seq_cst)) return Ready::kReadable;
  // A lender came while the owner was woken: the datagram is the lender's
  // to take, and the owner waits until it has (then it waits again). It
  // spins a little first and then sleeps rather than yield: on the lender's
  // processor a yielding owner would keep it from running.
  const uint64_t seen = lender_readings_.load(std::memory_order_acquire);
  if (spin_until([&] { return lender_readings_.load(std::memory_order_acquire) != seen; },
                 kOwnerSpinNs))
    return Ready::kWoken;
  const uint64_t until = monotonic_ns() + kOwnerPatienceNs;
  for (;;) {
    if (lender_readings_.load(std::memory_order_acquire) != seen) return Ready::kWoken;
    if (!lender_present_.load(std::memory_order_seq_cst)) return Ready::kReadable;
    if (monotonic_ns() >= until) return Ready::kReadable;
    io::sleep_for(std::chrono::microseconds(20));
  }
}

bool LendableReceive::settles_while_owner_reads(bool (*settled)(const void *),
                                                const void *context,
                                                const Deadline &deadline) const {
  if (!owner_reading_.load(std::memory_order_acquire)) return false;
  const MonotonicClock::time_point now = MonotonicClock::now();
  uint32_t watch_ns = kOwnerReadingWatchNs;
  if (!deadline.infinite()) {
    if (deadline.at() <= now) return settled(context);
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.at() - now);
    if (left.count() < watch_ns) watch_ns = static_cast<uint32_t>(left.count());
  }
  spin_until(
      [&] { return settled(context) || !owner_reading_.load(std::memory_order_acquire); },
      watch_ns);
  return settled(context);
}

void LendableReceive::wake_owner() { (void)owner_wake_.signal(); }

Served LendableReceive::serve_as_reader() {
  std::lock_guard reading(reader_);
  lender_readings_.fetch_add(1, std::memory_order_release);
  ReadingScope scope(token_);
  const Served served = serve_(context_);
  if (served == Served::kTaken) served_by_lenders_.fetch_add(1, std::memory_order_relaxed);
  return served;
}

uint64_t current_receive_source() { return reading_source; }

LentWait wait_reading_source(uint64_t token, const Deadline &deadline,
                             bool (*settled)(const void *context), const void *context,
                             std::atomic<int> &waker_slot) {
  // A thread handing up a datagram (an endpoint callback waiting for
  // another message) never reads a socket from inside that reading.
  if (token == 0 || reading_source != 0) return LentWait::kNotLent;
  const int own = thread_wake.open_fd();
  if (own < 0) return LentWait::kNotLent;
  // Another waiter of the same pend reads a socket already.
  if (waker_slot.load(std::memory_order_relaxed) >= 0) return LentWait::kNotLent;
  LendableReceive *source = LendingTable::instance().lend(token);
  if (source == nullptr) return LentWait::kNotLent;
  // What the owner is reading now comes up without the waiter taking the
  // socket, which costs a wake-up and several system calls on both sides.
  // The waiter's descriptor is not in the slot yet: it watches, and an
  // activation has nothing to signal.
  if (source->settles_while_owner_reads(settled, context, deadline)) {
    source->lender_present_.store(false, std::memory_order_seq_cst);
    return LentWait::kSettled;
  }
  int vacant = -1;
  if (!waker_slot.compare_exchange_strong(vacant, own, std::memory_order_seq_cst)) {
    source->lender_present_.store(false, std::memory_order_seq_cst);
    return LentWait::kNotLent;
  }
  struct SlotHold {
    std::atomic<int> &slot;
    ~SlotHold() { slot.store(-1, std::memory_order_seq_cst); }
  } slot_hold{waker_slot};
  source->lend_out();
  Lending lending(source);
  source->lendings_.fetch_add(1, std::memory_order_relaxed);
  // A signal left from an earlier wait only makes one poll return early.
  for (;;) {
    if (settled(context)) return LentWait::kSettled;
    io::PollEntry entries[2] = {{source->socket_, io::kPollRead, 0}, {own, io::kPollRead, 0}};
    CancellableWait cancellable;
    const io::IoResult polled = io::poll_entries(entries, 2, deadline);
    cancellable.returned();
    if (!polled.ok()) return LentWait::kGaveUp;
    if (polled.value == 0) return settled(context) ? LentWait::kSettled : LentWait::kTimedOut;
    if (entries[1].returned != 0) thread_wake.wake.drain();
    if (entries[0].returned != 0 && source->serve_as_reader() == Served::kCannot)
      return settled(context) ? LentWait::kSettled : LentWait::kGaveUp;
  }
}

int claim_waker(const std::atomic<int> &waker_slot) {
  const int fd = waker_slot.load(std::memory_order_seq_cst);
  if (fd < 0) return -1;
  if (thread_wake.wake.valid() && thread_wake.wake.fd() == fd) return -1;
  claims_in_flight.fetch_add(1, std::memory_order_relaxed);
  return fd;
}

void signal_claimed_waker(int fd) {
  if (fd < 0) return;
  (void)io::signal_wake_descriptor(fd);
  claims_in_flight.fetch_sub(1, std::memory_order_release);
}

}  // namespace qor_internal
