// Internals shared by the memory-mapped transfer functions, the periodic read
// object, the device service and the binding.
#pragma once

#include <atomic>
#include <cstdint>

#include "qor/zu_clock.h"
#include "qor/zu_endpoint.h"
#include "qor/zu_event.h"
#include "qor/zu_message.h"
#include "qor/zu_thread.h"
#include "qor/zu_memory_mapped.h"

namespace qor_internal {

// Block kinds of the type-stable store (core/objects/object.hpp) for the two
// handle-bearing records.
constexpr uint32_t kBlockMemoryMappedPeriodicRead = 0x1A0;
constexpr uint32_t kBlockMemoryMappedService = 0x1A1;

// Bytes of one element of a width code; 0 for a code above 3.
constexpr uint32_t memory_mapped_width(uint32_t type) { return type <= 3 ? 1u << type : 0; }

// The transfer size of a descriptor for `count` elements (the bytes its local
// side spans): the larger of width x count and stride x count, worked out in
// 64 bits. False for a width code above 3 or a size beyond 32 bits.
bool memory_mapped_transfer_size(const zu_memory_mapped_device_structure &device, uint32_t count,
                                 uint32_t *size);

// An entry that the periodic reads, the service and the binding can use: it
// has a transfer function and its descriptor has width codes of 0 to 3 and a
// transfer size within 32 bits. The entry's own transfer function judges the
// rest when it is called.
bool memory_mapped_entry_usable(const zu_memory_mapped_entry_structure &entry);

}  // namespace qor_internal

// The periodic read object. Its fields follow the order of the published
// record; everything the thread and the callers share is atomic.
struct zu_memory_mapped_periodic_read_structure {
  uint32_t magic;
  uint32_t entry_count;
  ZU_Thread_Type thread;
  ZU_Event_Flag_Type event_flag;
  ZU_Event_Type event;  // signalled by the timer, sets the tick bit
  ZU_Router_Protocol_Type binding_layer;  // reads without a local address go up from here
  ZU_Message_Type message;    // or are sent with this message
  ZU_Endpoint_Type endpoint;  // from this endpoint (both null: not sent)
  ZU_Timer_Type timer;        // null without a tick
  std::atomic<uint32_t> running;
  std::atomic<uint32_t> enable_mask;
  uint32_t tick_period_ms;
  const zu_memory_mapped_entry_structure *entries;
  // Calls between their handle check and their last use of the object; the
  // shutdown waits for them to leave before it deletes anything.
  std::atomic<uint32_t> callers;
  // Reads skipped for want of a buffer, or sent and refused.
  std::atomic<uint64_t> reads_skipped;
  // Wakes of the thread whose reads are done (for tests and diagnostics).
  std::atomic<uint64_t> cycles;
  // One countdown per entry follows the record (the thread's own).
  uint32_t *countdowns() { return reinterpret_cast<uint32_t *>(this + 1); }
};

namespace qor_internal {

// Starts a periodic read object that reports to `layer` (reads of entries
// without a local address go up the stack from it) or sends such reads from
// `endpoint` with `message` (both may be null). The public start is this
// with neither.
ZU_Status memory_mapped_periodic_read_begin(uint32_t entry_count,
                                            const zu_memory_mapped_entry_structure *entries,
                                            uint32_t tick_period_ms, const thread_spec *thread,
                                            ZU_Router_Protocol_Type layer,
                                            ZU_Endpoint_Type endpoint, ZU_Message_Type message,
                                            zu_memory_mapped_periodic_read_structure **object);

// Fills a router buffer obtained for transfer size + 40 bytes with a labeled
// message (router header, stream header of `label` and `domain`) whose
// payload the device read fills, and hands it up from `layer`; released when
// the layer above does not take it. False when no buffer was free (the read
// is skipped) or the read or the layer above refused.
bool memory_mapped_send_read_up(ZU_Router_Protocol_Type layer,
                                const zu_memory_mapped_entry_structure &entry, uint32_t label,
                                uint32_t domain);

// The thread settings given, or a thread of normal priority without a name.
inline thread_spec memory_mapped_thread_spec(const thread_spec *given) {
#if QOR_OLDER_EDITION
  constexpr int32_t kNormalPriority = 128;
#else
  constexpr int32_t kNormalPriority = 0;
#endif
  return given != nullptr ? *given : thread_spec{nullptr, 0, kNormalPriority, 0};
}

// Sends a message labeled from the endpoint, qos 0, in either edition.
inline ZU_Status memory_mapped_send(ZU_Endpoint_Type endpoint, ZU_Message_Type message) {
#if QOR_OLDER_EDITION
  return ZU_Endpoint_Send_Labeled(endpoint, message, 0, 0);
#else
  return ZU_Endpoint_Send_Labeled(endpoint, message, 0);
#endif
}

// What a device service dealt with.
struct MemoryMappedServiceCounters {
  uint64_t writes;
  uint64_t replies;
  uint64_t short_writes;     // a message shorter than the entry's transfer size
  uint64_t dropped;          // messages the service's message could not take
  uint64_t receive_errors;   // other receive failures
};
bool memory_mapped_service_counters(const zu_memory_mapped_service_structure *service,
                                    MemoryMappedServiceCounters *counters);

// What a binding layer dealt with.
struct MemoryMappedBindingCounters {
  uint64_t writes;
  uint64_t replies;
  uint64_t short_writes;     // a payload shorter than the entry's transfer size
  uint64_t bad_address;      // a media address beyond the table
  uint64_t not_labeled;      // another message type, or a header that cannot be trusted
  uint64_t unmatched;        // a label neither of the entry's labels
  uint64_t replies_skipped;  // no buffer for a reply, or the layer above refused it
};
bool memory_mapped_binding_counters(ZU_Router_Protocol_Type layer,
                                    MemoryMappedBindingCounters *counters);

}  // namespace qor_internal
