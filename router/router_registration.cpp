// Registration traffic between routers: the "RouterRegistration" thread that
// announces queued registration changes in batches, the immediate
// announcement of one label, the answer to a registration query, the receipt
// of queries, responses, registration messages and disconnect notices, and
// the passing on of registrations over bridges.
//
// Every use of the router's internal message happens with the router mutex
// held. Incoming streams are checked against the bytes that really arrived
// before anything is read into the internal message, and the internal
// message's own header is put back afterwards, so that a peer's frame never
// changes what this router sends next.
//
// Peer registrations: per stack and media address the router remembers which
// labels the peer there registered directly and how many registrations of
// each came over bridges. A repeated registration (a response to every new
// query, say) therefore changes nothing and is not passed on again, a
// deregistration is passed on only for what was passed on before, and a
// disconnect withdraws over the bridges exactly what the lost peer had
// registered. Registrations that came over bridges are passed on when the
// peer's first of a label arrives and when its last goes, never for the ones
// between, so that a registration cannot circle round a cycle of bridges.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/objects/object.hpp"
#include "core/port/io_kit.hpp"
#include "qor/zu_log.h"
#include "qor/zu_message.h"
#include "qor/zu_router_database.h"
#include "qor/zu_router_registration.h"
#include "protocols/registration_link/peer_link.hpp"
#include "router/message_internal.hpp"
#include "router/router_database_internal.hpp"
#include "router/router_internal.hpp"
#include "router/router_message_header.hpp"
#include "router/router_registration.hpp"

static_assert(sizeof(zu_router_registration_entry_structure) == ZU_ROUTER_REGISTRATION_ENTRY_SIZE);

namespace qor_internal {
namespace {

constexpr uint32_t kEntrySize = ZU_ROUTER_REGISTRATION_ENTRY_SIZE;
constexpr uint8_t kNotForReceiver = ZU_ROUTER_REGISTRATION_NOT_FOR_RECEIVER;
constexpr uint8_t kRegister = ZU_ROUTER_REGISTRATION_REGISTER;
constexpr uint8_t kDeregister = ZU_ROUTER_REGISTRATION_DEREGISTER;

int as_int(uint32_t value) { return static_cast<int>(value); }

#if QOR_OLDER_EDITION
#define QOR_STACK_POINTER "%016llX"
unsigned long long shown(const void *pointer) {
  return static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(pointer));
}
#else
#define QOR_STACK_POINTER "%p"
const void *shown(const void *pointer) { return pointer; }
#endif

// The words of the receipt logs for a registration message type; types
// outside the registration traffic get the framework's bounded name.
const char *traffic_name(uint32_t type) {
  switch (type) {
    case ROUTER_REGISTRATION_RESPONSE:
      return "REGISTRATION RESPONSE";
    case ROUTER_REGISTRATION_MESSAGE:
      return "REGISTRATION MESSAGE";
    default:
      return ZU_Router_Message_Type_Name(type);
  }
}

// A domain travels in 16 bits: a wider one cannot be announced.
bool fits_wire_domain(uint32_t domain) { return domain <= 0xFFFFu; }

// ---- the internal message -------------------------------------------------------

uint32_t batch_capacity(const ZU_Router_Record *router) {
  return std::min(router->buffer_size, router->internal_message->buffer_size) / kEntrySize;
}

// Readies the internal message for outgoing traffic (router mutex held): the
// router's own identity in the header, no stale crypto results; returns where
// the entries go (batch_capacity entries fit).
uint8_t *begin_outgoing(ZU_Router_Record *router) {
  ZU_Message_Type message = router->internal_message;
  ZU_Message_Invalidate_Data(message);
  ZU_Message_set_Label(message, 0);
  ZU_Message_set_Domain(message, 0);
  message_set_source_node(message, router->node_id);
  return message->data;
}

void finish_outgoing(ZU_Router_Record *router, uint32_t entries) {
  ZU_Message_set_Data_Size(router->internal_message, entries * kEntrySize);
}

// Keeps the internal message's header and options across the reading of a
// peer's stream (router mutex held).
class InternalMessageScope {
 public:
  explicit InternalMessageScope(ZU_Message_Type message)
      : message_(message), options_(message->options), data_size_(message->data_size) {
    std::memcpy(header_, message->header, sizeof header_);
  }
  ~InternalMessageScope() {
    std::memcpy(message_->header, header_, sizeof header_);
    // Crypto results of the peer's stream are never taken for the router's own.
    message_->options = options_ & ~uint32_t{kStateMask};
    message_->data_size = data_size_;
  }
  InternalMessageScope(const InternalMessageScope &) = delete;
  InternalMessageScope &operator=(const InternalMessageScope &) = delete;

 private:
  ZU_Message_Type message_;
  uint32_t options_;
  uint32_t data_size_;
  uint8_t header_[ZU_MESSAGE_STREAM_HEADER_SIZE];
};

// The size fields of a stream header, in the byte order its writer recorded.
struct StreamLayout {
  uint8_t flags = 0;
  uint32_t data_size = 0;
  uint32_t payload_size = 0;
  uint32_t signature_size = 0;
};

uint32_t read_word(const uint8_t *bytes, bool big_endian, size_t width) {
  uint32_t value = 0;
  for (size_t i = 0; i < width; ++i) {
    const size_t index = big_endian ? i : width - 1 - i;
    value = (value << 8) | bytes[index];
  }
  return value;
}

StreamLayout read_layout(const uint8_t *stream) {
  const bool big_endian = (stream[0] & ZU_MESSAGE_FORMAT_BIG_ENDIAN) != 0;
  StreamLayout layout;
  layout.flags = stream[2];
  layout.data_size = read_word(stream + 4, big_endian, 4);
  layout.payload_size = read_word(stream + 8, big_endian, 4);
  layout.signature_size = read_word(stream + 16, big_endian, 2);
  return layout;
}

// Everything the header claims lies inside the stream, and the clear data
// fits the internal message (64-bit sums, so no claim can wrap).
bool layout_fits(const StreamLayout &layout, uint32_t stream_size, uint32_t capacity) {
  const bool encrypted = (layout.flags & ZU_MESSAGE_STREAM_FLAG_ENCRYPTED) != 0;
  const bool signed_stream = (layout.flags & ZU_MESSAGE_STREAM_FLAG_SIGNED) != 0;
  const uint64_t payload = encrypted ? layout.payload_size : layout.data_size;
  const uint64_t needed = uint64_t{ZU_MESSAGE_STREAM_HEADER_SIZE} + payload +
                          (signed_stream ? uint64_t{layout.signature_size} : 0);
  return needed <= stream_size && uint64_t{layout.data_size} <= capacity;
}

enum class Check { kAccepted, kRefused };

void log_refused_stream(const ZU_Router_Record *router, uint32_t stream_size) {
  if (router->display_debug_state != 0)
    ZU_Log(1, "Router RECV: ERROR - Registration stream refused: Stream Size: %d\n",
           as_int(stream_size));
}

// Reads a peer's stream into the internal message (router mutex held, inside
// an InternalMessageScope) once everything its header claims is known to lie
// within the bytes that arrived.
Check read_stream(ZU_Router_Record *router, const uint8_t *stream, uint32_t stream_size,
                  StreamLayout *layout) {
  ZU_Message_Type message = router->internal_message;
  if (stream_size < ZU_MESSAGE_STREAM_HEADER_SIZE) {
    log_refused_stream(router, stream_size);
    return Check::kRefused;
  }
  *layout = read_layout(stream);
  if (!layout_fits(*layout, stream_size, message->buffer_size)) {
    log_refused_stream(router, stream_size);
    return Check::kRefused;
  }
  // A decryption shorter than the claimed data size leaves zeros (action 0,
  // ignored), never the entries of an earlier stream.
  std::memset(message->data, 0, message->buffer_size);
  if (ZU_Message_Input_Stream(message, stream, 0, 0, stream_size, nullptr) != ZU_Status_SUCCESS) {
    log_refused_stream(router, stream_size);
    return Check::kRefused;
  }
  return Check::kAccepted;
}

// Checks the signature of the stream just read as the router's
// authentication asks, and decrypts it; on acceptance the clear data is in
// the internal message.
Check authenticate(ZU_Router_Record *router, const StreamLayout &layout) {
  ZU_Message_Type message = router->internal_message;
  const bool signed_stream = (layout.flags & ZU_MESSAGE_STREAM_FLAG_SIGNED) != 0;
  const bool encrypted = (layout.flags & ZU_MESSAGE_STREAM_FLAG_ENCRYPTED) != 0;
  const bool over_ciphertext = (layout.flags & ZU_MESSAGE_STREAM_FLAG_SIGNED_CIPHERTEXT) != 0;
  if (!signed_stream) {
    if (router->require_authentication != 0) {
      if (router->display_debug_state != 0)
        ZU_Log(1, "Router RECV: ERROR - Authentication required by Message Not Signed\n");
      return Check::kRefused;
    }
    if (encrypted && ZU_Message_Decrypt(message) != ZU_Status_SUCCESS) return Check::kRefused;
    return Check::kAccepted;
  }
  // Forged ciphertext is not decrypted: a signature over it is checked first.
  ZU_Status verified = ZU_Status_VERIFY_FAILED;
  if (router->signer != nullptr) {
    if (encrypted && !over_ciphertext) {
      verified = ZU_Message_Decrypt(message);
      if (verified == ZU_Status_SUCCESS) verified = ZU_Message_Verify(message);
    } else {
      verified = ZU_Message_Verify(message);
      if (verified == ZU_Status_SUCCESS && encrypted) {
        if (ZU_Message_Decrypt(message) != ZU_Status_SUCCESS) return Check::kRefused;
      }
    }
  }
  if (verified != ZU_Status_SUCCESS) {
    ZU_Log(1, "Router RECV: ERROR - Message is Signed but signature not valid\n");
    return Check::kRefused;
  }
  return Check::kAccepted;
}

// ---- peer registrations ---------------------------------------------------------

uint64_t label_key(uint32_t label, uint32_t domain) {
  return (uint64_t{domain} << 32) | label;
}

using PeerLabels = std::unordered_map<uint64_t, PeerRegistration>;
using PeerAddress = std::pair<uintptr_t, uint32_t>;  // stack, media address

struct RouterPeers {
  std::map<PeerAddress, PeerLabels> peers;
};

// Made on first use and never destroyed, so that a router deleted from an
// application's static destructor still finds them.
struct PeerTables {
  std::mutex guard;
  std::unordered_map<const ZU_Router_Record *, std::unique_ptr<RouterPeers>> routers;
};
PeerTables &peer_tables() {
  static PeerTables *instance = new PeerTables;
  return *instance;
}

// The peer registrations of a router (made on first use); used with the
// router mutex held. Throws std::bad_alloc.
RouterPeers &peers_of(ZU_Router_Record *router) {
  std::lock_guard guard(peer_tables().guard);
  std::unique_ptr<RouterPeers> &peers = peer_tables().routers[router];
  if (peers == nullptr) peers = std::make_unique<RouterPeers>();
  return *peers;
}

PeerAddress address_of(ZU_Router_Protocol_Type protocol, uint32_t media_address) {
  return {reinterpret_cast<uintptr_t>(protocol), media_address};
}

// ---- applying entries -----------------------------------------------------------

// One entry as received, and what applying it did here.
struct AppliedEntry {
  RegistrationEntry entry;
  bool came_from_bridge = false;
  // It changed this router's registrations of the peer, so that peers behind
  // the bridges are to hear of it.
  bool changed = false;
};

struct Receipt {
  ZU_Router_Record *router;
  ZU_Router_Protocol_Type protocol;  // R, the stack the traffic came up
  uint32_t media_address;            // M, the peer within it
  const char *name;                  // R's diagnostic name
  PeerLabels *labels;                // what the peer at (R, M) registered
};

const char *outcome(ZU_Status status) { return status == ZU_Status_SUCCESS ? "P" : "F"; }

void log_register_failure(const Receipt &receipt, uint32_t domain, uint32_t label,
                          ZU_Status status) {
  if (receipt.router->display_debug_label_message == 0) return;
  ZU_Log(6, "NEW DB   Register Label %d:%d FAILED: %d on protocol %s [" QOR_STACK_POINTER "]\n",
         as_int(domain), as_int(label), as_int(status), receipt.name, shown(receipt.protocol));
}

void log_deregister_failure(const Receipt &receipt, uint32_t domain, uint32_t label,
                            ZU_Status status) {
  if (receipt.router->display_debug_label_message == 0) return;
  ZU_Log(1, "NEW DB Deregister Label %d:%d FAILED: %d on protocol %s [" QOR_STACK_POINTER "]\n",
         as_int(domain), as_int(label), as_int(status), receipt.name, shown(receipt.protocol));
}

// What a bridge registration step did: "N/A" when none was made.
struct BridgeStep {
  bool made = false;
  ZU_Status status = ZU_Status_SUCCESS;
  const char *text() const { return made ? outcome(status) : "N/A"; }
};

void log_bridge_registration(const Receipt &receipt, bool registering, uint32_t domain,
                             uint32_t label, ZU_Status protocol_status, const BridgeStep &bridge) {
  if (receipt.router->display_debug_bridge_registration == 0) return;
  if (registering) {
    ZU_Log(4,
           "   REGISTER: Domain: %d, Label: %d, Media Address: %08X, Protocol %10s "
           "[" QOR_STACK_POINTER "], RegP: %s, RegB: %s\n",
           as_int(domain), as_int(label), receipt.media_address, receipt.name,
           shown(receipt.protocol), outcome(protocol_status), bridge.text());
  } else {
    ZU_Log(4,
           " DeREGISTER: Domain: %d, Label: %d, Media Address: %08X, Protocol %10s "
           "[" QOR_STACK_POINTER "], RegP: %s, RegB: %s\n",
           as_int(domain), as_int(label), receipt.media_address, receipt.name,
           shown(receipt.protocol), outcome(protocol_status), bridge.text());
  }
}

// A register entry. A response restates what the peer holds: it changes
// nothing for a label already known from the peer. A registration
// message is a change: a direct registration is held once, registrations
// that came over bridges are counted. Returns whether the entry is to be
// passed on: a direct registration when it is new, one over a bridge only
// when it is the peer's first of the label, so that a registration coming
// round a cycle of bridges again and again is counted but goes no further.
bool apply_register(const Receipt &receipt, uint32_t label, uint32_t domain,
                    bool came_from_bridge, bool restatement) {
  ZU_Router_Record *router = receipt.router;
  ZU_Router_Database_Type database = router->database;
  const uint64_t key = label_key(label, domain);
  auto found = receipt.labels->find(key);
  const bool known = found != receipt.labels->end();
  if (known) {
    PeerRegistration &held = found->second;
    // A plain response does not tell how the peer holds a label, so it adds
    // nothing to a label held in any way; one marked forwarded restates a
    // registration over a bridge.
    if (restatement && (!came_from_bridge || held.bridged > 0)) return false;
    if (!came_from_bridge && held.direct) {
      // The peer's own endpoints want a label that a response restated.
      held.restated = false;
      return false;
    }
    if (came_from_bridge && held.bridged == UINT32_MAX) return false;
  }
  const bool bridged = label_bridged_locked(router, receipt.protocol, nullptr, label, domain, false);
  ZU_Status referenced = ZU_Status_SUCCESS;
  if (!known) {
    referenced = ZU_Router_Database_Add_Label_To_Protocol(database, domain, label,
                                                          receipt.protocol, receipt.media_address);
    if (referenced != ZU_Status_SUCCESS) log_register_failure(receipt, domain, label, referenced);
  }
  const ZU_Status registered =
      ZU_Router_Database_Register_Protocol(database, receipt.protocol, receipt.media_address,
                                           label, domain, 0, came_from_bridge ? 1 : 0, 1);
  BridgeStep bridge;
  if (bridged && registered == ZU_Status_SUCCESS) {
    bridge.made = true;
    bridge.status = ZU_Router_Database_Register_Bridge(database, receipt.protocol,
                                                       receipt.media_address, label, domain, 0);
  }
  log_bridge_registration(receipt, true, domain, label, registered, bridge);
  if (registered != ZU_Status_SUCCESS) {
    // Nothing of the peer's registration stays behind half made.
    if (!known && referenced == ZU_Status_SUCCESS)
      ZU_Router_Database_Del_Label_From_Protocol(database, domain, label, receipt.protocol,
                                                 receipt.media_address);
    return false;
  }
  PeerRegistration &held = (*receipt.labels)[key];
  if (came_from_bridge) return ++held.bridged == 1;
  held.direct = true;
  held.restated = restatement;
  return true;
}

// Removes what the peer's registration of a label left in the database once
// nothing of it is held any more: its reference and its bridge registration.
BridgeStep withdraw_label(const Receipt &receipt, uint32_t label, uint32_t domain, bool bridged) {
  ZU_Router_Database_Type database = receipt.router->database;
  const ZU_Status unreferenced = ZU_Router_Database_Del_Label_From_Protocol(
      database, domain, label, receipt.protocol, receipt.media_address);
  if (unreferenced != ZU_Status_SUCCESS)
    log_deregister_failure(receipt, domain, label, unreferenced);
  BridgeStep bridge;
  if (bridged) {
    bridge.made = true;
    bridge.status = ZU_Router_Database_Deregister_Bridge(database, receipt.protocol,
                                                         receipt.media_address, label, domain);
  }
  return bridge;
}

// A deregister entry: withdraws one registration of the kind the entry names,
// or, over a bridge, a direct hold that only a response restated. Returns
// whether the entry is to be passed on (a direct deregistration, or the last
// registration over a bridge going); *as_bridged tells which kind went, as
// the pass-on judges the bridge ranges by it.
bool apply_deregister(const Receipt &receipt, uint32_t label, uint32_t domain,
                      bool came_from_bridge, bool *as_bridged, bool *withdrew) {
  ZU_Router_Record *router = receipt.router;
  const uint64_t key = label_key(label, domain);
  auto found = receipt.labels->find(key);
  bool withdraws_bridged = came_from_bridge;
  if (found != receipt.labels->end()) {
    const PeerRegistration &held = found->second;
    if (came_from_bridge && held.bridged == 0) {
      if (!held.restated) return false;
      withdraws_bridged = false;
    } else if (!came_from_bridge && !held.direct) {
      return false;
    }
  }
  *as_bridged = withdraws_bridged;
  const bool bridged = label_bridged_locked(router, receipt.protocol, nullptr, label, domain, false);
  const ZU_Status deregistered = ZU_Router_Database_Deregister_Protocol(
      router->database, receipt.protocol, receipt.media_address, label, domain,
      withdraws_bridged ? 1 : 0, 1);
  if (deregistered == ZU_Status_SUCCESS) *withdrew = true;
  if (found == receipt.labels->end()) {
    // Nothing learnt from this peer: whatever the database holds goes, and as
    // nothing was passed on, nothing is passed on now.
    const BridgeStep bridge = withdraw_label(receipt, label, domain, bridged);
    log_bridge_registration(receipt, false, domain, label, deregistered, bridge);
    return false;
  }
  PeerRegistration &held = found->second;
  bool passed_on = true;
  if (withdraws_bridged) {
    passed_on = --held.bridged == 0;
  } else {
    held.direct = false;
    held.restated = false;
  }
  BridgeStep bridge;
  if (!held.direct && held.bridged == 0) {
    // The reference and the bridge registration stay while any registration
    // of the peer does.
    receipt.labels->erase(found);
    bridge = withdraw_label(receipt, label, domain, bridged);
  }
  log_bridge_registration(receipt, false, domain, label, deregistered, bridge);
  return passed_on;
}

// ---- passing on ----------------------------------------------------------------

// Sends the entries to every other stack, each entry active only for the
// stacks that bridge its label to the receiving stack. Batches of the
// internal message's capacity; the router mutex is held.
void pass_on(ZU_Router_Record *router, ZU_Router_Protocol_Type receiving,
             const std::vector<AppliedEntry> &entries) {
  if (std::none_of(entries.begin(), entries.end(),
                   [](const AppliedEntry &entry) { return entry.changed; }))
    return;
  ZU_Router_Database_Query_Type stacks = nullptr;
  if (ZU_Router_Database_Query_Open(router->database, nullptr, ZU_ROUTER_QUERY_ALL_PROTOCOLS,
                                    &stacks) != ZU_Status_SUCCESS)
    return;
  const uint32_t capacity = batch_capacity(router);
  while (const zu_router_query_result *result = ZU_Router_Database_Query_Next(stacks)) {
    auto *stack = reinterpret_cast<ZU_Router_Protocol_Type>(result->destination);
    const uint32_t media_address = result->media_address;
    if (stack == receiving) continue;
    for (size_t first = 0; first < entries.size(); first += capacity) {
      const size_t count = std::min<size_t>(capacity, entries.size() - first);
      uint8_t *data = begin_outgoing(router);
      bool any_for_stack = false;
      for (size_t i = 0; i < count; ++i) {
        const AppliedEntry &applied = entries[first + i];
        RegistrationEntry entry = applied.entry;
        const bool for_stack =
            applied.changed && label_bridged_locked(router, receiving, stack, entry.label,
                                                    entry.domain, applied.came_from_bridge);
        entry.action = for_stack ? static_cast<uint8_t>(entry.action & ~kNotForReceiver)
                                 : static_cast<uint8_t>(entry.action | kNotForReceiver);
        any_for_stack = any_for_stack || for_stack;
        pack_registration_entry(entry, data + i * kEntrySize);
      }
      if (!any_for_stack) continue;
      finish_outgoing(router, static_cast<uint32_t>(count));
      router_send_to_protocol(router, router->internal_message, nullptr, router->transmit_options,
                              ROUTER_REGISTRATION_MESSAGE, ZU_Router_Flag_FORWARDED, 0, stack,
                              media_address);
    }
  }
  ZU_Router_Database_Query_Close(stacks);
}

// ---- receipt -------------------------------------------------------------------

void log_arrival(ZU_Router_Record *router, const char *what, uint32_t media_address,
                 ZU_Router_Protocol_Type protocol) {
  if (router->display_debug_state == 0) return;
  ZU_Log(4, "Router RECV: %s - Media Address %d : From Protocol %s [" QOR_STACK_POINTER "]\n",
         what, as_int(media_address), printable_protocol_name(protocol), shown(protocol));
}

void receive_registrations(ZU_Router_Record *router, ZU_Router_Protocol_Type protocol,
                           routerProtocolHeaderStructure *buffer) {
  const uint32_t type = buffer->router_header.type;
  const uint32_t media_address = buffer->media_address;
  const bool came_from_bridge = (buffer->router_header.flags & ZU_Router_Flag_FORWARDED) != 0;
  RouterLock lock(router);
  if (!lock.locked()) return;

  std::vector<AppliedEntry> entries;
  uint32_t data_size = 0;
  {
    InternalMessageScope scope(router->internal_message);
    StreamLayout layout;
    if (read_stream(router, router_message_area(buffer), buffer->router_header.size, &layout) !=
        Check::kAccepted)
      return;
    log_arrival(router, traffic_name(type), media_address, protocol);
    if (authenticate(router, layout) != Check::kAccepted) return;
    ZU_Message_Type message = router->internal_message;
    data_size = message->data_size;
    if (data_size % kEntrySize != 0) {
      if (router->display_debug_state != 0)
        ZU_Log(1,
               "Router RECV: ERROR - Received registration message not correct size: Message "
               "Size: %d, Extra: %d\n",
               as_int(data_size), as_int(data_size % kEntrySize));
      return;
    }
    const uint32_t count = data_size / kEntrySize;
    entries.resize(count);
    for (uint32_t i = 0; i < count; ++i) {
      entries[i].entry = unpack_registration_entry(message->data + uint64_t{i} * kEntrySize);
      entries[i].came_from_bridge = came_from_bridge;
    }
  }
  if (router->display_debug_state != 0)
    ZU_Log(4, "Router RECV: Message Size: %d, Registration From Bridge %s\n", as_int(data_size),
           came_from_bridge ? "TRUE" : "FALSE");

  RouterPeers &peers = peers_of(router);
  const PeerAddress address = address_of(protocol, media_address);
  Receipt receipt{router, protocol, media_address, printable_protocol_name(protocol),
                  &peers.peers[address]};
  const bool restatement = type == ROUTER_REGISTRATION_RESPONSE;
  bool withdrew = false;
  for (AppliedEntry &applied : entries) {
    const RegistrationEntry &entry = applied.entry;
    if (entry.action == kRegister)
      applied.changed = apply_register(receipt, entry.label, entry.domain, came_from_bridge,
                                       restatement);
    else if (entry.action == kDeregister)
      applied.changed = apply_deregister(receipt, entry.label, entry.domain, came_from_bridge,
                                         &applied.came_from_bridge, &withdrew);
  }
  if (receipt.labels->empty()) peers.peers.erase(address);
  pass_on(router, protocol, entries);
  // Unauthenticated traffic can withdraw what a live peer registered; the
  // stack's link layer then asks the peer again, so that what the peer still
  // holds comes back within a ping period.
  if (withdrew) registration_peer_withdrawn(protocol, media_address);

  if (router->display_debug_router_database != 0) {
    if (router->display_debug_state != 0)
      ZU_Log(4, "Router RECV: %s - COMPLETED\n", traffic_name(type));
    print_registration_diagnostics(router);
  }
}

// A query with nothing behind the header is unauthenticated, unless this
// host's own layer made it (a binding asking its router on a peer's behalf);
// one that brings a stream is accepted as its signature allows (router mutex
// taken here).
bool query_accepted(ZU_Router_Record *router, routerProtocolHeaderStructure *buffer,
                    bool made_here) {
  if (buffer->router_header.size == 0) {
    if (router->require_authentication == 0 || made_here) return true;
    if (router->display_debug_state != 0)
      ZU_Log(1, "Router RECV: ERROR - Authentication required by Message Not Signed\n");
    return false;
  }
  RouterLock lock(router);
  if (!lock.locked()) return false;
  InternalMessageScope scope(router->internal_message);
  StreamLayout layout;
  return read_stream(router, router_message_area(buffer), buffer->router_header.size, &layout) ==
             Check::kAccepted &&
         authenticate(router, layout) == Check::kAccepted;
}

// Sends one batch of a response down the asking stack; the router mutex is held.
ZU_Status send_response_batch(ZU_Router_Record *router, ZU_Router_Protocol_Type protocol,
                              uint32_t media_address, uint8_t message_type, uint32_t entries) {
  finish_outgoing(router, entries);
  return router_send_to_protocol(router, router->internal_message, nullptr,
                                 router->transmit_options, message_type, 0, 0, protocol,
                                 media_address);
}

// A label that only stacks registered is announced only when it is bridged
// to a stack other than the one that asks.
bool bridged_elsewhere(ZU_Router_Record *router, uint32_t label, uint32_t domain,
                       ZU_Router_Protocol_Type asking) {
  zu_router_query_key key{};
  key.label = label;
  key.domain = domain;
  ZU_Router_Database_Query_Type bridges = nullptr;
  if (ZU_Router_Database_Query_Open(router->database, &key, ZU_ROUTER_QUERY_BRIDGES, &bridges) !=
      ZU_Status_SUCCESS)
    return false;
  bool elsewhere = false;
  while (const zu_router_query_result *result = ZU_Router_Database_Query_Next(bridges)) {
    if (reinterpret_cast<ZU_Router_Protocol_Type>(result->destination) != asking) {
      elsewhere = true;
      break;
    }
  }
  ZU_Router_Database_Query_Close(bridges);
  return elsewhere;
}

ZU_Status send_registration_response(ZU_Router_Record *router, ZU_Router_Protocol_Type asking,
                                     uint32_t media_address, uint8_t message_type) {
  ZU_Router_Database_Query_Type labels = nullptr;
  const ZU_Status opened =
      ZU_Router_Database_Query_Open(router->database, nullptr, ZU_ROUTER_QUERY_ALL_LABELS, &labels);
  if (opened != ZU_Status_SUCCESS && opened != ZU_Status_NOT_FOUND) return opened;
  ZU_Status result = ZU_Status_SUCCESS;
  {
    RouterLock lock(router);
    if (!lock.locked()) {
      if (labels != nullptr) ZU_Router_Database_Query_Close(labels);
      return ZU_Status_PORT_ERROR;
    }
    const uint32_t capacity = batch_capacity(router);
    uint8_t *data = begin_outgoing(router);
    uint32_t count = 0;
    bool sent = false;
    while (labels != nullptr) {
      const zu_router_query_result *found = ZU_Router_Database_Query_Next(labels);
      if (found == nullptr) break;
      const uint32_t label = found->label;
      const uint32_t domain = found->domain;
      const uint32_t flags = found->flags;
      if (!fits_wire_domain(domain)) continue;
      const bool announced = (flags & ZU_ROUTER_LABEL_HAS_ENDPOINTS) != 0 ||
                             ((flags & ZU_ROUTER_LABEL_HAS_BRIDGES) != 0 &&
                              bridged_elsewhere(router, label, domain, asking));
      if (!announced) continue;
      if (count == capacity) {
        const ZU_Status batch = send_response_batch(router, asking, media_address, message_type, count);
        if (batch != ZU_Status_SUCCESS) result = batch;
        sent = true;
        count = 0;
        data = begin_outgoing(router);
      }
      RegistrationEntry entry;
      entry.action = kRegister;
      entry.domain = static_cast<uint16_t>(domain);
      entry.label = label;
      pack_registration_entry(entry, data + count * kEntrySize);
      ++count;
    }
    if (count != 0 || !sent) {
      const ZU_Status batch = send_response_batch(router, asking, media_address, message_type, count);
      if (batch != ZU_Status_SUCCESS) result = batch;
    }
  }
  if (labels != nullptr) ZU_Router_Database_Query_Close(labels);
  return result;
}

void receive_query(ZU_Router_Record *router, ZU_Router_Protocol_Type protocol,
                   routerProtocolHeaderStructure *buffer, bool made_here) {
  log_arrival(router, "REGISTRATION QUERY", buffer->media_address, protocol);
  if (!query_accepted(router, buffer, made_here)) return;
  send_registration_response(router, protocol, buffer->media_address,
                             ROUTER_REGISTRATION_RESPONSE);
}

// Everything a peer at (protocol, media address) registered goes from the
// database, and what was passed on of it over the bridges is withdrawn there
// one registration at a time, as the peer would have. Router mutex held.
void forget_peer_locked(ZU_Router_Record *router, ZU_Router_Protocol_Type protocol,
                        uint32_t media_address) {
  ZU_Router_Database_Del_All_Labels_From_Protocol(router->database, protocol, media_address);
  ZU_Router_Database_Delete_Protocol(router->database, protocol, media_address);
  RouterPeers &peers = peers_of(router);
  auto found = peers.peers.find(address_of(protocol, media_address));
  if (found == peers.peers.end()) return;
  std::vector<AppliedEntry> withdrawals;
  for (const auto &[key, held] : found->second) {
    RegistrationEntry entry;
    entry.action = kDeregister;
    entry.label = static_cast<uint32_t>(key);
    entry.domain = static_cast<uint16_t>(key >> 32);
    // Registrations over bridges were passed on once, at the first.
    if (held.direct) withdrawals.push_back({entry, false, true});
    if (held.bridged != 0) withdrawals.push_back({entry, true, true});
  }
  peers.peers.erase(found);
  pass_on(router, protocol, withdrawals);
}

void receive_disconnect(ZU_Router_Record *router, ZU_Router_Protocol_Type protocol,
                        routerProtocolHeaderStructure *buffer, bool made_here) {
  const uint32_t media_address = buffer->media_address;
  RouterLock lock(router);
  if (!lock.locked()) return;
  if (!made_here) {
    // Only this host's layers report a lost peer: a notice from the medium
    // would make the router forget a peer that is still there, with or
    // without authentication.
    if (router->display_debug_state != 0)
      ZU_Log(1, "Router RECV: ERROR - Disconnect Message not made by a local layer\n");
    return;
  }
  if (router->display_debug_state != 0)
    ZU_Log(4,
           "Router RECV: DISCONNECT MESSAGE - Media Address %d : From Protocol %s "
           "[" QOR_STACK_POINTER "]\n",
           as_int(media_address), printable_protocol_name(protocol), shown(protocol));
  if (router->display_debug_router_database != 0) print_registration_diagnostics(router);

  forget_peer_locked(router, protocol, media_address);
  if (router->display_debug_router_database != 0) print_registration_diagnostics(router);
}

// ---- local notices -------------------------------------------------------------

// Buffers that this host's layers passed up as disconnect notices and that
// have not reached a router yet. Bounded: beyond it the oldest marks go.
constexpr size_t kMaximumNotices = 1024;
// Made on first use and never destroyed (see peer_tables).
struct LocalNotices {
  std::mutex guard;
  std::vector<const routerProtocolHeaderStructure *> buffers;
};
LocalNotices &local_notices() {
  static LocalNotices *instance = new LocalNotices;
  return *instance;
}

void mark_local_notice(const routerProtocolHeaderStructure *buffer) {
  LocalNotices &notices = local_notices();
  std::lock_guard guard(notices.guard);
  if (notices.buffers.size() >= kMaximumNotices) notices.buffers.erase(notices.buffers.begin());
  notices.buffers.push_back(buffer);
}

// ---- the registration thread ---------------------------------------------------

bool stop_requested(ZU_Event_Flag_Type flag) {
  uint32_t mask = 0;
  return ZU_Event_Flag_Peek_Mask(flag, &mask) == ZU_Status_SUCCESS &&
         (mask & kRegistrationStopBit) != 0;
}

// Sends one batch of queued changes to every stack (router mutex held).
void announce_batch(ZU_Router_Record *router, const std::vector<RegistrationEntry> &changes) {
  uint8_t *data = begin_outgoing(router);
  for (size_t i = 0; i < changes.size(); ++i)
    pack_registration_entry(changes[i], data + i * kEntrySize);
  finish_outgoing(router, static_cast<uint32_t>(changes.size()));
  router_route(router, router->internal_message, nullptr, router->transmit_options,
               ZU_ROUTER_QUERY_ALL_PROTOCOLS, ROUTER_REGISTRATION_MESSAGE, 0, nullptr);
}

void add_change(std::vector<RegistrationEntry> &changes, uint32_t label, uint32_t domain,
                uint32_t action) {
  if (!fits_wire_domain(domain)) return;
  RegistrationEntry entry;
  entry.action = static_cast<uint8_t>(action);
  entry.domain = static_cast<uint16_t>(domain);
  entry.label = label;
  changes.push_back(entry);
}

}  // namespace

// ---- entries ---------------------------------------------------------------------

void pack_registration_entry(const RegistrationEntry &entry, uint8_t *wire) {
  wire[0] = entry.action;
  wire[1] = 0;
  wire[2] = static_cast<uint8_t>(entry.domain);
  wire[3] = static_cast<uint8_t>(entry.domain >> 8);
  for (int i = 0; i < 4; ++i) wire[4 + i] = static_cast<uint8_t>(entry.label >> (8 * i));
}

RegistrationEntry unpack_registration_entry(const uint8_t *wire) {
  RegistrationEntry entry;
  entry.action = wire[0];
  entry.domain = static_cast<uint16_t>(wire[2] | (wire[3] << 8));
  entry.label = uint32_t{wire[4]} | (uint32_t{wire[5]} << 8) | (uint32_t{wire[6]} << 16) |
                (uint32_t{wire[7]} << 24);
  return entry;
}

// ---- local notices ---------------------------------------------------------------

ZU_Status router_send_local_notice_up(ZU_Router_Protocol_Type layer,
                                      routerProtocolHeaderStructure *buffer) {
  if (buffer == nullptr) return ZU_Status_NULL_ARGUMENT;
  try {
    mark_local_notice(buffer);
  } catch (const std::bad_alloc &) {
    return ZU_Status_NO_MEMORY;
  }
  const ZU_Status passed = ZU_Router_Protocol_Send_Up_Stack(layer, buffer);
  // Not taken: the caller keeps (and releases) the buffer, so the mark goes.
  if (passed != ZU_Status_SUCCESS) router_take_local_notice(buffer);
  return passed;
}

bool router_take_local_notice(const routerProtocolHeaderStructure *buffer) {
  LocalNotices &notices = local_notices();
  std::lock_guard guard(notices.guard);
  auto found = std::find(notices.buffers.begin(), notices.buffers.end(), buffer);
  if (found == notices.buffers.end()) return false;
  notices.buffers.erase(found);
  return true;
}

// ---- peer registrations ----------------------------------------------------------

void router_forget_stack_peers(ZU_Router_Record *router, ZU_Router_Protocol_Type protocol) {
  RouterLock lock(router);
  if (!lock.locked()) return;
  std::vector<uint32_t> addresses;
  {
    std::lock_guard guard(peer_tables().guard);
    auto peers = peer_tables().routers.find(router);
    if (peers == peer_tables().routers.end()) return;
    const auto id = reinterpret_cast<uintptr_t>(protocol);
    for (auto at = peers->second->peers.lower_bound({id, 0});
         at != peers->second->peers.end() && at->first.first == id; ++at)
      addresses.push_back(at->first.second);
  }
  for (uint32_t media_address : addresses) forget_peer_locked(router, protocol, media_address);
}

void router_forget_peer_registrations(ZU_Router_Record *router) {
  std::unique_ptr<RouterPeers> gone;
  {
    std::lock_guard guard(peer_tables().guard);
    auto found = peer_tables().routers.find(router);
    if (found == peer_tables().routers.end()) return;
    gone = std::move(found->second);
    peer_tables().routers.erase(found);
  }
}

PeerRegistration router_peer_registration(ZU_Router_Record *router,
                                          ZU_Router_Protocol_Type protocol,
                                          uint32_t media_address, uint32_t label,
                                          uint32_t domain) {
  if (!is_live(router)) return {};
  RouterLock lock(router);
  std::lock_guard guard(peer_tables().guard);
  auto peers = peer_tables().routers.find(router);
  if (peers == peer_tables().routers.end()) return {};
  auto address = peers->second->peers.find(address_of(protocol, media_address));
  if (address == peers->second->peers.end()) return {};
  auto held = address->second.find(label_key(label, domain));
  return held == address->second.end() ? PeerRegistration{} : held->second;
}

// ---- the router core's entry points -----------------------------------------------

unsigned router_registration_thread(void *argument) {
  auto *router = static_cast<ZU_Router_Record *>(argument);
  if (router == nullptr || router->registration_flag == nullptr) return 0;
  ZU_Event_Flag_Type flag = router->registration_flag;
  std::vector<RegistrationEntry> changes;
  for (;;) {
    uint32_t label = 0, domain = 0, action = 0, remaining = 0;
    const ZU_Status taken = ZU_Router_Database_Query_Registration(
        router->database, &label, &domain, &action, &remaining, flag, kRegistrationWakeBit,
        QOR_WAIT_FOREVER);
    // Only the stop request ends the thread.
    if (stop_requested(flag)) return 0;
    if (taken != ZU_Status_SUCCESS) {
      // A wake with nothing queued (11) or a bit that is not ours (13): the
      // bits are cleared so that the next wait sleeps; a change queued
      // meanwhile is found before that wait. Other failures back off.
      ZU_Event_Flag_Clear(flag, ~kRegistrationStopBit);
      if (taken != ZU_Status_NOT_FOUND && taken != ZU_Status_INVALID_STATE)
        io::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    RouterLock lock(router);
    if (!lock.locked()) continue;  // the change is lost, as the router cannot send now
    try {
      changes.clear();
      const uint32_t capacity = batch_capacity(router);
      changes.reserve(capacity);
      add_change(changes, label, domain, action);
      uint32_t taken_count = 1;
      while (remaining != 0 && taken_count < capacity) {
        if (ZU_Router_Database_Query_Registration(router->database, &label, &domain, &action,
                                                  &remaining, flag, kRegistrationWakeBit,
                                                  0) != ZU_Status_SUCCESS)
          break;
        add_change(changes, label, domain, action);
        ++taken_count;
      }
    } catch (const std::bad_alloc &) {
      continue;
    }
    // A stop request set while the batch was built: it is not sent.
    if (stop_requested(flag)) return 0;
    if (!changes.empty()) announce_batch(router, changes);
  }
}

ZU_Status router_send_registration_entry(ZU_Router_Record *router, uint32_t label,
                                         uint32_t domain, uint32_t action) {
  if (router == nullptr) return ZU_Status_INVALID_HANDLE;
  if (!fits_wire_domain(domain)) return ZU_Status_INVALID_PARAMETER;
  RouterLock lock(router);
  if (!lock.locked()) return ZU_Status_PORT_ERROR;
  RegistrationEntry entry;
  entry.action = static_cast<uint8_t>(action);
  entry.domain = static_cast<uint16_t>(domain);
  entry.label = label;
  pack_registration_entry(entry, begin_outgoing(router));
  finish_outgoing(router, 1);
  return router_route(router, router->internal_message, nullptr, router->transmit_options,
                      ZU_ROUTER_QUERY_ALL_PROTOCOLS, ROUTER_REGISTRATION_MESSAGE, 0, nullptr);
}

void router_receive_registration(ZU_Router_Record *router, ZU_Router_Protocol_Type layer,
                                 routerProtocolHeaderStructure *buffer) {
  if (router == nullptr || buffer == nullptr) return;
  // A mark is taken off whatever buffer it is on, so that none outlives its
  // notice.
  const bool made_here = router_take_local_notice(buffer);
  try {
    switch (buffer->router_header.type) {
      case ROUTER_REGISTRATION_QUERY:
        receive_query(router, layer, buffer, made_here);
        break;
      case ROUTER_REGISTRATION_RESPONSE:
      case ROUTER_REGISTRATION_MESSAGE:
        receive_registrations(router, layer, buffer);
        break;
      case ROUTER_DISCONNECT_MESSAGE:
        receive_disconnect(router, layer, buffer, made_here);
        break;
      default:
        break;
    }
  } catch (const std::bad_alloc &) {
    // Without memory the traffic is dropped; the router stays as it was.
  }
}

}  // namespace qor_internal

using namespace qor_internal;

extern "C" {

QOR_API ZU_Status ZU_Router_Set_Label_Options(ZU_Router_Type router, uint32_t label,
                                              uint32_t domain, uint32_t options) {
  if (!is_live(router)) return ZU_Status_INVALID_HANDLE;
  return ZU_Router_Database_Label_Configure(router->database, label, domain, nullptr, options, 1);
}

QOR_API ZU_Status ZU_Router_Query_Protocol(ZU_Router_Type router,
                                           ZU_Router_Protocol_Type protocol,
                                           uint32_t media_address) {
  if (!is_live(router) || !is_live(protocol)) return ZU_Status_INVALID_HANDLE;
  if (router->signer != nullptr) {
    // Signed, so that a peer that requires authentication answers it.
    RouterLock lock(router);
    if (!lock.locked()) return ZU_Status_PORT_ERROR;
    begin_outgoing(router);
    finish_outgoing(router, 0);
    return router_send_to_protocol(router, router->internal_message, nullptr, 0,
                                   ROUTER_REGISTRATION_QUERY, 0, 0, protocol, media_address);
  }
  routerProtocolHeaderStructure *buffer = router_obtain_buffer_for(protocol, 0);
  // Nothing was sent: the caller hears of it.
  if (buffer == nullptr) return ZU_Status_NO_MEMORY;
  buffer->media_address = media_address;
  buffer->quality_of_service = 0;
  ZU_Router_Set_Message_Header(&buffer->router_header, ROUTER_REGISTRATION_QUERY, 0,
                               ZU_ROUTER_MESSAGE_HEADER_SIZE, 0);
  ZU_Router_Set_Endian(&buffer->router_header);
  const ZU_Status status = ZU_Router_Protocol_Send_Down_Stack(protocol, buffer);
  if (status != ZU_Status_SUCCESS) ZU_Router_Buffer_Release(buffer);
  return status;
}

}  // extern "C"
