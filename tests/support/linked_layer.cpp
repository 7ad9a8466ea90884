/*
 * Joins router stacks in one process through memory, with faults on request. Each side has a
 * channel, a queue of arriving frames under its own mutex, and a protocol layer whose worker
 * thread empties it. A transmit copies the buffer into a byte frame, and carry puts that through
 * the receiving side's fault plan into its channel; the worker then copies it into a buffer of its
 * own pool and sends it up. One condition variable per channel serves the worker and the waiting
 * tests. The medium must outlive its layers, which keep a plain pointer to it.
 */
#include "support/linked_layer.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>
#include <thread>

#include "router/router_message_header.hpp"

namespace qor_test {

// Clearing addressed_ makes each transmit go to the other side and leaves the media address of
// received buffers unset.
LinkedMedium::LinkedMedium(LinkMode mode) : LinkedMedium(mode, 2) { addressed_ = false; }

// Fewer than two sides become two. Each Side entry stores this, so the medium must stay at the
// same address while layers are configured from it.
LinkedMedium::LinkedMedium(LinkMode mode, int sides)
    : mode_(mode),
      addressed_(true),
      channels_(std::make_unique<Channel[]>(static_cast<size_t>(sides < 2 ? 2 : sides))),
      plans_(static_cast<size_t>(sides < 2 ? 2 : sides)) {
  for (int i = 0; i < (sides < 2 ? 2 : sides); ++i) sides_.push_back(Side{this, i});
}

uint64_t LinkedMedium::delivered(int side) {
  std::lock_guard lock(channels_[side].mutex);
  return channels_[side].delivered;
}

uint64_t LinkedMedium::dropped(int side) {
  std::lock_guard lock(channels_[side].mutex);
  return channels_[side].dropped;
}

// Counts from the start of the medium, not from the call, and returns false at the time limit.
// Frames dropped by a fault plan never reach the worker and aren't counted, while duplicates count
// twice: 4 carried frames with one duplicated settle at 5.
bool LinkedMedium::wait_settled(int side, uint64_t frames, std::chrono::milliseconds limit) {
  Channel &c = channels_[side];
  std::unique_lock lock(c.mutex);
  return c.wake.wait_for(lock, limit, [&] { return c.delivered + c.dropped >= frames; });
}

// Bypasses the fault plan: the frame takes no number in the script and doesn't release frames held
// for reordering.
void LinkedMedium::inject(int to_side, std::vector<uint8_t> frame, uint32_t media_address) {
  Channel &c = channels_[to_side];
  {
    std::lock_guard lock(c.mutex);
    c.queue.push_back(Frame{std::move(frame), media_address});
  }
  // All waiters must wake, because the worker and the waiting tests share this condition and a
  // single wake-up could go to the wrong one.
  c.wake.notify_all();
}

namespace {

// A value in [0, 1) from the top 53 bits, the same on every platform (the
// standard distributions are not).
double unit(std::mt19937_64 &generator) {
  // The largest result is 1 - 2^-53, so a chance of 1 always fires and a chance of 0 never does.
  return static_cast<double>(generator() >> 11) * 0x1.0p-53;
}

// The caller must hold the channel's mutex. Held frames join the queue in the order they were
// held.
void release_held_frames(LinkedMedium::Channel &channel) {
  for (auto &frame : channel.held) channel.queue.push_back(std::move(frame));
  channel.held.clear();
}

}  // namespace

// The caller must hold the channel's mutex and wake the waiters afterwards. The frame ends up
// dropped, delayed, held or queued, and all copies of it share the same changes.
void LinkedMedium::apply_faults(Channel &channel, FaultPlan &plan, Frame carried) {
  std::vector<uint8_t> &frame = carried.bytes;
  // Numbers start at 0 and include dropped frames. Neither a new script nor clear_faults resets
  // them, so after 10 carried frames a new script names the next one 10.
  const uint64_t number = plan.counts.carried++;
  std::vector<Fault> faults;
  for (const ScriptedFault &scripted : plan.script)
    if (scripted.frame == number) faults.push_back(scripted.fault);
  if (plan.random) {
    // Every frame takes the same draws whatever its size, so that one frame
    // changes nothing for the frames after it.
    const RandomFaults &chances = plan.chances;
    std::mt19937_64 &generator = plan.generator;
    const bool drop = unit(generator) < chances.drop;
    const bool truncate = unit(generator) < chances.truncate;
    const bool corrupt = unit(generator) < chances.corrupt;
    const bool duplicate = unit(generator) < chances.duplicate;
    const bool reorder = unit(generator) < chances.reorder;
    const bool delay = unit(generator) < chances.delay;
    // An empty frame counts as size 1 to avoid a modulo by zero; its only offset, 0, is then
    // skipped as past the end. For other frames the truncated length is always shorter than the
    // frame.
    const uint64_t size = std::max<uint64_t>(frame.size(), 1);
    Fault truncation = truncate_to(static_cast<size_t>(generator() % size));
    Fault corruption = fault_of(FaultKind::kCorrupt);
    for (size_t i = 0; i < chances.corrupt_bytes; ++i)
      corruption.offsets.push_back(static_cast<size_t>(generator() % size));
    // One non-zero mask per frame: every flipped byte changes (unless two
    // offsets meet and flip it back).
    corruption.mask = static_cast<uint8_t>(1 + generator() % 255);
    // The 1 added makes the longest delay itself possible.
    const Fault lateness = delay_by(std::chrono::milliseconds(
        generator() % (static_cast<uint64_t>(chances.max_delay.count()) + 1)));
    if (drop) faults.push_back(drop_frame());
    if (truncate) faults.push_back(truncation);
    if (corrupt) faults.push_back(corruption);
    if (duplicate) faults.push_back(duplicate_frame());
    if (reorder) faults.push_back(reorder_frame());
    if (delay) faults.push_back(lateness);
  }
  // Faults apply in the order of their kinds' values, however the script lists them; several of
  // one kind keep their listed order.
  std::stable_sort(faults.begin(), faults.end(),
                   [](const Fault &a, const Fault &b) { return a.kind < b.kind; });

  bool duplicate = false, reorder = false, delayed = false;
  std::chrono::milliseconds delay{0};
  for (const Fault &fault : faults) {
    switch (fault.kind) {
      // Leaves before the release at the end, so frames held for reordering go on waiting for a
      // later frame.
      case FaultKind::kDrop:
        ++plan.counts.dropped;
        return;
      case FaultKind::kTruncate:
        if (frame.size() > fault.keep) {
          frame.resize(fault.keep);
          ++plan.counts.truncated;
        }
        break;
      case FaultKind::kCorrupt: {
        bool changed = false;
        for (size_t offset : fault.offsets) {
          // Offsets are checked against the current length, which a truncation may already have
          // reduced.
          if (offset >= frame.size() || fault.mask == 0) continue;
          frame[offset] ^= fault.mask;
          changed = true;
        }
        if (changed) ++plan.counts.corrupted;
        break;
      }
      case FaultKind::kDuplicate:
        duplicate = true;
        break;
      case FaultKind::kReorder:
        reorder = true;
        break;
      case FaultKind::kDelay:
        delayed = true;
        // Several delays on one frame don't add up; the longest counts.
        delay = std::max(delay, fault.delay);
        break;
    }
  }
  const int copies = duplicate ? 2 : 1;
  if (duplicate) ++plan.counts.duplicated;
  // Delay wins over reorder: a frame with both is delayed and isn't counted as reordered. Frames
  // held earlier are still released below and so overtake it.
  if (delayed) {
    ++plan.counts.delayed;
    const auto due = std::chrono::steady_clock::now() + delay;
    for (int i = 0; i < copies; ++i) channel.delayed.emplace(due, carried);
  } else if (reorder) {
    // Returns without releasing, so held frames pile up: if A and B are reordered and C is not,
    // the queue receives C, A, B.
    ++plan.counts.reordered;
    for (int i = 0; i < copies; ++i) channel.held.push_back(carried);
    return;
  } else {
    for (int i = 0; i < copies; ++i) channel.queue.push_back(carried);
  }
  release_held_frames(channel);
}

void LinkedMedium::carry(int to_side, std::vector<uint8_t> frame, int from_side) {
  Channel &c = channels_[to_side];
  {
    std::lock_guard lock(c.mutex);
    apply_faults(c, plans_[to_side], Frame{std::move(frame), static_cast<uint32_t>(from_side)});
  }
  c.wake.notify_all();
}

void LinkedMedium::set_fault_script(int to_side, std::vector<ScriptedFault> script) {
  std::lock_guard lock(channels_[to_side].mutex);
  plans_[to_side].script = std::move(script);
}

// Seeding again restarts the sequence, so the same seed and the same frames get the same faults.
void LinkedMedium::set_random_faults(int to_side, const RandomFaults &faults) {
  std::lock_guard lock(channels_[to_side].mutex);
  FaultPlan &plan = plans_[to_side];
  plan.random = true;
  plan.chances = faults;
  plan.generator.seed(faults.seed);
}

// Held frames are let go because no further frame might come to release them. Delayed frames still
// wait for their time, and the counts stay.
void LinkedMedium::clear_faults(int to_side) {
  Channel &c = channels_[to_side];
  {
    std::lock_guard lock(c.mutex);
    plans_[to_side].script.clear();
    plans_[to_side].random = false;
    release_held_frames(c);
  }
  c.wake.notify_all();
}

// For a reordered frame with no later frame behind it, which would otherwise stay held.
void LinkedMedium::release_held(int to_side) {
  Channel &c = channels_[to_side];
  {
    std::lock_guard lock(c.mutex);
    release_held_frames(c);
  }
  c.wake.notify_all();
}

FaultCounts LinkedMedium::fault_counts(int to_side) {
  std::lock_guard lock(channels_[to_side].mutex);
  return plans_[to_side].counts;
}

// Only frames that finish after this call are recorded.
void LinkedMedium::record_arrivals(int side) {
  std::lock_guard lock(channels_[side].mutex);
  channels_[side].recording = true;
}

std::vector<Arrival> LinkedMedium::arrivals(int side) {
  std::lock_guard lock(channels_[side].mutex);
  return channels_[side].arrivals;
}

// busy covers the time when the worker has taken a frame off the queue but is still sending it up.
// Frames held for reordering don't prevent idleness.
bool LinkedMedium::wait_idle(int side, std::chrono::milliseconds limit) {
  Channel &c = channels_[side];
  std::unique_lock lock(c.mutex);
  return c.wake.wait_for(lock, limit,
                         [&] { return c.queue.empty() && c.delayed.empty() && !c.busy; });
}

namespace {

constexpr size_t kHeaderBytes = sizeof(zu_router_message_header_structure);

// Lives in the layer's private memory: linked_initialize constructs it in place and linked_destroy
// calls its destructor.
struct LinkedLayerState {
  LinkedMedium *medium = nullptr;
  int side = 0;
  std::thread worker;
};

LinkedLayerState *state_of(ZU_Router_Protocol_Type layer) {
  return static_cast<LinkedLayerState *>(zu_router_protocol_private_data(layer));
}

// The counter, the busy flag and the record change under one lock, so a waiter that sees the
// channel idle also sees the final counts. The frame's bytes may be moved away.
void count(LinkedMedium::Channel &channel, bool delivered, LinkedMedium::Frame &frame) {
  {
    std::lock_guard lock(channel.mutex);
    ++(delivered ? channel.delivered : channel.dropped);
    channel.busy = false;
    if (channel.recording)
      channel.arrivals.push_back(Arrival{std::move(frame.bytes), delivered, frame.media_address});
  }
  channel.wake.notify_all();
}

// Delayed frames whose time has come join the queue, earliest first.
void admit_due(LinkedMedium::Channel &channel) {
  const auto now = std::chrono::steady_clock::now();
  while (!channel.delayed.empty() && channel.delayed.begin()->first <= now) {
    channel.queue.push_back(std::move(channel.delayed.begin()->second));
    channel.delayed.erase(channel.delayed.begin());
  }
}

// One frame from the queue into a buffer of this stack's pool and up.
enum class Outcome { kDelivered, kDropped, kNotYetEnabled };

// Takes the frame as const so that it can be tried again intact. After a successful send up, the
// buffer belongs to the stack; on every other path it is released here.
Outcome deliver(ZU_Router_Protocol_Type layer, const LinkedMedium &medium,
                const LinkedMedium::Frame &carried) {
  const std::vector<uint8_t> &frame = carried.bytes;
  const bool with_header = medium.mode() == LinkMode::kHeaderAndData;
  if (with_header && frame.size() < kHeaderBytes) return Outcome::kDropped;
  const size_t data_bytes = with_header ? frame.size() - kHeaderBytes : frame.size();
  routerProtocolHeaderStructure *buffer =
      ZU_Router_Buffer_Obtain(layer->buffer_pool, static_cast<uint32_t>(data_bytes));
  if (buffer == nullptr) return Outcome::kDropped;
  const uint8_t *data = frame.data();
  if (with_header) {
    std::memcpy(&buffer->router_header, data, kHeaderBytes);
    // Must come before the validity check, which reads the header that the sender passed through
    // ZU_Router_Set_Endian.
    ZU_Router_Check_Endian(&buffer->router_header);
    data += kHeaderBytes;
  }
  if (data_bytes != 0) std::memcpy(ZU_Router_Buffer_Get_Buffer(buffer), data, data_bytes);
  // Carries the sender's side number, which a transmit would read as the destination, so a reply
  // can use it as it is.
  if (medium.addressed()) buffer->media_address = carried.media_address;
  if (with_header && !qor_internal::router_message_header_valid(buffer)) {
    ZU_Router_Buffer_Release(buffer);
    return Outcome::kDropped;
  }
  const ZU_Status passed = ZU_Router_Protocol_Send_Up_Stack(layer, buffer);
  if (passed == ZU_Status_SUCCESS) return Outcome::kDelivered;
  ZU_Router_Buffer_Release(buffer);
  // The worker starts inside the layer's enable operation, before the
  // framework marks the layer enabled: a frame met in that window waits.
  return passed == ZU_Status_DISABLED ? Outcome::kNotYetEnabled : Outcome::kDropped;
}

void run_worker(ZU_Router_Protocol_Type layer) {
  LinkedLayerState *state = state_of(layer);
  LinkedMedium::Channel &channel = state->medium->channel(state->side);
  for (;;) {
    LinkedMedium::Frame frame;
    {
      std::unique_lock lock(channel.mutex);
      for (;;) {
        // Tested before the queue, so a stop leaves waiting frames in place for the worker of a
        // later enable.
        if (channel.stop) return;
        admit_due(channel);
        if (!channel.queue.empty()) break;
        // Each wake-up starts the loop again, so a newly added delayed frame with an earlier time
        // shortens the wait.
        if (channel.delayed.empty())
          channel.wake.wait(lock);
        else
          channel.wake.wait_until(lock, channel.delayed.begin()->first);
      }
      frame = std::move(channel.queue.front());
      channel.queue.pop_front();
      // Set under the same lock as the pop; otherwise wait_idle could see an empty queue while
      // this frame is still on its way.
      channel.busy = true;
    }
    // Runs without the lock, since the stack may transmit from inside this call: two workers each
    // holding their own channel and wanting the other's would deadlock.
    const Outcome outcome = deliver(layer, *state->medium, frame);
    if (outcome == Outcome::kNotYetEnabled) {
      std::unique_lock lock(channel.mutex);
      // Goes back to the front to keep the order, and is counted only when it is finally delivered
      // or dropped. The short wait avoids spinning and ends early on a stop.
      channel.queue.push_front(std::move(frame));
      channel.busy = false;
      channel.wake.wait_for(lock, std::chrono::milliseconds(1), [&] { return channel.stop; });
      continue;
    }
    count(channel, outcome == Outcome::kDelivered, frame);
  }
}

// Does nothing if no worker runs. It must not be called from the worker itself, because a thread
// can't join itself.
void stop_worker(LinkedLayerState *state) {
  if (!state->worker.joinable()) return;
  LinkedMedium::Channel &channel = state->medium->channel(state->side);
  {
    std::lock_guard lock(channel.mutex);
    // Set under the mutex, so the worker can't miss it between testing the flag and starting to
    // wait.
    channel.stop = true;
  }
  channel.wake.notify_all();
  state->worker.join();
}

uint32_t linked_size(const void *) { return sizeof(LinkedLayerState); }

ZU_Status linked_initialize(ZU_Router_Protocol_Type layer, const void *configuration) {
  if (configuration == nullptr) return ZU_Status_NULL_ARGUMENT;
  const auto *side = static_cast<const LinkedMedium::Side *>(configuration);
  // The index is used later to select a channel, so it is checked here, before any state is built.
  if (side->medium == nullptr || side->index < 0 || side->index >= side->medium->sides())
    return ZU_Status_INVALID_PARAMETER;
  auto *state = new (zu_router_protocol_private_data(layer)) LinkedLayerState;
  state->medium = side->medium;
  state->side = side->index;
  return ZU_Status_SUCCESS;
}

ZU_Status linked_enable(ZU_Router_Protocol_Type layer) {
  LinkedLayerState *state = state_of(layer);
  // Enabling twice keeps the running worker; assigning over a joinable std::thread would end the
  // process.
  if (state->worker.joinable()) return ZU_Status_SUCCESS;
  {
    LinkedMedium::Channel &channel = state->medium->channel(state->side);
    std::lock_guard lock(channel.mutex);
    // A previous disable left the flag set, and the new worker would return at once.
    channel.stop = false;
  }
  state->worker = std::thread(run_worker, layer);
  return ZU_Status_SUCCESS;
}

// Once this returns, the worker has ended and sends nothing more up. Frames carried meanwhile
// collect in the channel.
ZU_Status linked_disable(ZU_Router_Protocol_Type layer) {
  stop_worker(state_of(layer));
  return ZU_Status_SUCCESS;
}

ZU_Status linked_destroy(ZU_Router_Protocol_Type layer) {
  LinkedLayerState *state = state_of(layer);
  if (state->medium == nullptr) return ZU_Status_SUCCESS;  // initialize refused
  // Must come before the destructor, because destroying a joinable std::thread ends the process.
  stop_worker(state);
  state->~LinkedLayerState();
  return ZU_Status_SUCCESS;
}

// On success the buffer is released here; on every error the caller still owns it.
ZU_Status linked_transmit(ZU_Router_Protocol_Type layer, routerProtocolHeaderStructure *buffer) {
  LinkedLayerState *state = state_of(layer);
  const uint8_t *data = ZU_Router_Buffer_Get_Buffer(buffer);
  if (data == nullptr) return ZU_Status_INVALID_HANDLE;
  if (buffer->data_size > buffer->capacity) return ZU_Status_INVALID_PARAMETER;
  std::vector<uint8_t> frame;
  if (state->medium->mode() == LinkMode::kHeaderAndData) {
    // Works on a copy, so the byte order of the caller's header stays as it was.
    zu_router_message_header_structure header = buffer->router_header;
    ZU_Router_Set_Endian(&header);
    const auto *bytes = reinterpret_cast<const uint8_t *>(&header);
    frame.assign(bytes, bytes + kHeaderBytes);
  }
  frame.insert(frame.end(), data, data + buffer->data_size);
  LinkedMedium &medium = *state->medium;
  if (!medium.addressed()) {
    medium.carry(1 - state->side, std::move(frame));
  } else if (buffer->media_address == ZU_ROUTER_MEDIA_ADDRESS_ALL) {
    // Each receiver gets its own copy and applies its own fault plan, so one side may lose a frame
    // that another receives.
    for (int to = 0; to < medium.sides(); ++to)
      if (to != state->side) medium.carry(to, frame, state->side);
  } else if (buffer->media_address < static_cast<uint32_t>(medium.sides()) &&
             buffer->media_address != static_cast<uint32_t>(state->side)) {
    medium.carry(static_cast<int>(buffer->media_address), std::move(frame), state->side);
  } else {
    return ZU_Status_PORT_ERROR;  // names no peer: the caller keeps the buffer
  }
  // The bytes were copied, so frames under way hold no buffer of the sender's pool.
  ZU_Router_Buffer_Release(buffer);
  return ZU_Status_SUCCESS;
}

// Nothing is below a medium.
ZU_Status linked_receive(ZU_Router_Protocol_Type, routerProtocolHeaderStructure *) {
  return ZU_Status_WRONG_DIRECTION;
}

zu_router_protocol_operations_structure make_linked_operations() {
  zu_router_protocol_operations_structure operations{};
  operations.size = linked_size;
  operations.initialize = linked_initialize;
  operations.enable = linked_enable;
  operations.disable = linked_disable;
  operations.destroy = linked_destroy;
  operations.transmit = linked_transmit;
  operations.receive = linked_receive;
  return operations;
}

const zu_router_protocol_operations_structure linked_operations = make_linked_operations();

}  // namespace

const zu_router_protocol_operations_structure *linked_layer_operations() {
  return &linked_operations;
}

}  // namespace qor_test
