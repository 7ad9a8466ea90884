// Lending a binding's receive socket to a thread that is about to sleep for
// a message, so that a message coming off the socket reaches a waiting
// receiver without a second thread waking it.
//
// A media binding's receive thread (the owner) reads its socket; a thread
// that waits in an endpoint's receive for a message that last came off that
// socket may instead read the socket itself while it waits (the lender): it
// takes what is queued, hands it up the stack on its own thread, and stops
// as soon as its own wait is over, giving the socket back. The two take
// turns: while the socket is lent the owner leaves what comes to the lender,
// and reads itself only what the lender has not taken within a short
// patience (so a preempted lender never holds up the stack); each reading
// (the datagrams taken and their way up the stack) happens under the
// source's reader lock, so datagrams are handed up one at a time in the
// order they came, whichever thread takes them.
//
// Ownership: a LendableReceive lives inside its owner's receive block. While
// open it is entered in a process-wide table under a token; a lender finds
// it only through the table, under the table's lock, and marks itself
// present there. retire() takes it out of the table and waits for a present
// lender to leave, so nothing of the source (or of the owner's context the
// serving routine uses) is freed under a lender.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "core/port/io_kit.hpp"
#include "core/port/port_internal.hpp"

namespace qor_internal {

// What a serving of the socket came to.
enum class Served : uint8_t {
  kTaken,    // datagrams were taken (and handed up or dropped as the owner would)
  kNothing,  // nothing was queued any more
  kCannot,   // the owner has to deal with what is there (stopping, no buffer, an error)
};

// What a lending wait came to.
enum class LentWait : uint8_t {
  kNotLent,   // the source was not lent (gone, lent to another, nested): sleep as usual
  kSettled,   // the condition came true
  kTimedOut,  // the deadline passed
  kGaveUp,    // the owner has to take over (the caller sleeps for what is left)
};

// Marks the calling thread as reading for a source (current_receive_source).
class ReadingScope {
 public:
  explicit ReadingScope(uint64_t token);
  ~ReadingScope();
  ReadingScope(const ReadingScope &) = delete;
  ReadingScope &operator=(const ReadingScope &) = delete;

 private:
  uint64_t previous_;
};

class LendableReceive;
LentWait wait_reading_source(uint64_t token, const Deadline &deadline,
                             bool (*settled)(const void *context), const void *context,
                             std::atomic<int> &waker_slot);

class LendableReceive {
 public:
  // A lender's reading: takes what is queued on the socket without waiting
  // and hands it up; called with the reader lock held.
  using Serve = Served (*)(void *context);

  LendableReceive() = default;
  ~LendableReceive() { retire(); }
  LendableReceive(const LendableReceive &) = delete;
  LendableReceive &operator=(const LendableReceive &) = delete;

  // Opens the owner's wake descriptor and enters the source in the table.
  // False when the descriptor cannot be opened: the source is never lent
  // then (the owner waits for the socket alone). A full table also leaves
  // it working but never lent.
  bool open(int socket, Serve serve, void *context);
  // Takes the source out of the table and waits for a lender to leave.
  void retire();
  // The token a delivery made by this source's reading records (0: none).
  uint64_t token() const { return token_; }

  // ---- the owner's side ----
  enum class Ready : uint8_t { kReadable, kWoken, kTimedOut, kFailed };
  // Waits until the socket has something for the owner to read (kReadable)
  // or the owner is woken (kWoken: a lender took what was there, or
  // wake_owner() was called). While the socket is lent, what comes is left
  // to the lender; a datagram the lender has not taken after
  // kOwnerPatienceNs is the owner's to read.
  Ready owner_wait(const Deadline &deadline);
  // Runs the owner's `read` under the reader lock.
  template <class Read>
  void owner_read(Read read) {
    std::lock_guard reading(reader_);
    OwnerReading flag(owner_reading_);
    ReadingScope scope(token_);
    read();
  }
  // Wakes the owner from its wait (to see that it has to stop).
  void wake_owner();

  // Datagrams served by lenders, and lendings made, since open.
  uint64_t served_by_lenders() const { return served_by_lenders_.load(std::memory_order_relaxed); }
  uint64_t lendings() const { return lendings_.load(std::memory_order_relaxed); }

 private:
  friend class LendingTable;
  friend class Lending;
  friend LentWait wait_reading_source(uint64_t, const Deadline &, bool (*)(const void *),
                                      const void *, std::atomic<int> &);
  struct OwnerReading {
    explicit OwnerReading(std::atomic<bool> &flag) : flag_(flag) {
      flag_.store(true, std::memory_order_relaxed);
    }
    ~OwnerReading() { flag_.store(false, std::memory_order_release); }
    std::atomic<bool> &flag_;
  };
  Served serve_as_reader();
  bool settles_while_owner_reads(bool (*settled)(const void *), const void *context,
                                 const Deadline &deadline) const;
  void lend_out();
  void give_back();
  bool lender_stuck(uint64_t readings_seen);

 public:
  // How long the owner leaves a datagram to a lender before it reads itself.
  static constexpr uint64_t kOwnerPatienceNs = 200000;

 private:

  int socket_ = -1;
  Serve serve_ = nullptr;
  void *context_ = nullptr;
  uint64_t token_ = 0;
  io::WakeDescriptor owner_wake_;
  // The owner's wait: the socket and its wake descriptor. A lender takes the
  // socket out of it while it reads, so that a datagram wakes the lender
  // alone, and puts it back when it gives the socket back (which wakes the
  // owner only when a datagram is there).
  io::ReadySet owner_set_;
  std::mutex reader_;
  std::atomic<bool> lender_present_{false};
  // The owner is in a reading: what it takes comes up in a moment.
  std::atomic<bool> owner_reading_{false};
  std::atomic<uint64_t> lender_readings_{0};
  std::atomic<uint64_t> served_by_lenders_{0};
  std::atomic<uint64_t> lendings_{0};
};

// The token of the source whose reading the calling thread is in (0 when it
// is not handing up a datagram taken from a lendable socket).
uint64_t current_receive_source();


// Waits for `settled(context)` while reading the source's socket, up to the
// deadline. The waiting thread's wake descriptor is put in `waker_slot`
// (which must hold -1; kNotLent otherwise) for as long as it waits, and is
// signalled by whoever makes the condition come true (claim_waker and
// signal_claimed_waker); the slot holds -1 again on return. A signal that
// comes after the return only makes the thread's next lending poll return
// early once.
LentWait wait_reading_source(uint64_t token, const Deadline &deadline,
                             bool (*settled)(const void *context), const void *context,
                             std::atomic<int> &waker_slot);
// An activation's signal to a lending waiter, in two steps so that the
// system call lies outside the activator's hold on the waited-for object:
// claim_waker, inside that hold, takes the descriptor a lending waiter put in
// `waker_slot` (-1: none, or the calling thread's own, as that thread is not
// waiting); signal_claimed_waker, after it, signals the descriptor. A thread
// keeps its descriptor open until every claim on it has been signalled.
int claim_waker(const std::atomic<int> &waker_slot);
void signal_claimed_waker(int fd);

}  // namespace qor_internal
