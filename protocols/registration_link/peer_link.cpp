// The registration layers' link logic (see peer_link.hpp for the ownership
// rule of a link's words and of the layer mutex).
#include "protocols/registration_link/peer_link.hpp"

#include <atomic>

#include "core/objects/object.hpp"
#include "qor/zu_router_registration.h"
#include "router/router_buffer_internal.hpp"
#include "router/router_registration.hpp"

namespace qor_internal {
namespace {

constexpr uint16_t kRouterHeaderLength = sizeof(zu_router_message_header_structure);
constexpr uint32_t kAnswerLockSliceMs = 10;

// The layer whose receive runs on this thread, if any.
thread_local ZU_Router_Protocol_Type answering_layer = nullptr;

void heard_from_peer(PeerLink &link) {
  uint32_t expected = STATE_UNKNOWN;
  link.state.compare_exchange_strong(expected, STATE_UNCONNECTED, std::memory_order_acq_rel);
}

// Answers a ping response of an unconnected link with a registration query
// to the peer's router, which answers with its registrations. A stack with a
// router has the router make the query, so that it is signed when the router
// has a signer (a peer that requires authentication answers only signed
// queries); the query comes down through the layer's transmit all the same.
// Without a router the response is rewritten in place as the query.
ZU_Status ask_for_registrations(ZU_Router_Protocol_Type layer, PeerLink &link,
                                routerProtocolHeaderStructure *response, LinkTransmit transmit) {
  // Marked before the query leaves: its answer may be back before the send
  // returns.
  link.query_outstanding.store(true, std::memory_order_release);
  ZU_Router_Type router = ZU_Router_Protocol_Get_Router(layer);
  ZU_Status asked;
  if (router == nullptr) {
    make_header_only(response, ROUTER_REGISTRATION_QUERY);
    asked = transmit(layer, response);
  } else {
    asked = ZU_Router_Query_Protocol(router, ZU_Router_Protocol_Get_Top_Of_Stack(layer),
                                     response->media_address);
    if (asked == ZU_Status_SUCCESS) ZU_Router_Buffer_Release(response);
  }
  // The next ping response asks again.
  if (asked != ZU_Status_SUCCESS) link.query_outstanding.store(false, std::memory_order_release);
  return asked;
}

ZU_Router_Buffer_Type pool_of(ZU_Router_Protocol_Type layer) {
  return std::atomic_ref<ZU_Router_Buffer_Type>(layer->buffer_pool).load(std::memory_order_acquire);
}

// An answer that the layer below cannot take now (its queue is full) is
// dropped, and the frame it answers counts as taken: a receive path that
// waited on its own transmit queue would stop reading, and two nodes that
// fill each other's queues would then wait on each other for good. The
// peer pings again, and any frame from it is a sign of life meanwhile.
ZU_Status answered(ZU_Status sent, routerProtocolHeaderStructure *answer) {
  if (sent != ZU_Protocol_Operation_Pending) return sent;
  ZU_Router_Buffer_Release(answer);
  return ZU_Status_SUCCESS;
}

}  // namespace

void make_header_only(routerProtocolHeaderStructure *buffer, uint8_t type) {
  ZU_Router_Set_Message_Header(&buffer->router_header, type, 0, kRouterHeaderLength, 0);
  buffer->data_size = 0;
}

LinkReceipt link_receive(ZU_Router_Protocol_Type layer, PeerLink &link,
                         routerProtocolHeaderStructure *buffer, LinkTransmit transmit) {
  LinkReceipt receipt;
  switch (buffer->router_header.type) {
    case ROUTER_PING:
      heard_from_peer(link);
      make_header_only(buffer, ROUTER_PING_RESPONSE);
      receipt.result = answered(transmit(layer, buffer), buffer);
      break;
    case ROUTER_PING_RESPONSE:
      heard_from_peer(link);
      if (link.state.load(std::memory_order_acquire) == STATE_CONNECTED &&
          !link.ask_again.exchange(false, std::memory_order_acq_rel)) {
        // Once connected a node keeps answering pings but ignores responses.
        ZU_Router_Buffer_Release(buffer);
      } else {
        // A query that could not go now is asked again at the next response.
        receipt.result = answered(ask_for_registrations(layer, link, buffer, transmit), buffer);
      }
      break;
    case ROUTER_REGISTRATION_RESPONSE:
      // The first response to the link's query connects it; the further
      // batches of that answer come while it is connected. A response that
      // answers no query neither connects the link nor spares it the query.
      if (link.state.load(std::memory_order_acquire) != STATE_CONNECTED) {
        if (!link.query_outstanding.exchange(false, std::memory_order_acq_rel)) {
          receipt.refusal = "registration response to no query";
          break;
        }
        link.state.store(STATE_CONNECTED, std::memory_order_release);
      }
      receipt.result = ZU_Router_Protocol_Send_Up_Stack(layer, buffer);
      break;
    default:
      // Queries, registration messages, binding traffic and labeled
      // messages go up unchanged in any state.
      receipt.result = ZU_Router_Protocol_Send_Up_Stack(layer, buffer);
      break;
  }
  return receipt;
}

bool link_silent_too_long(const PeerLink &link, uint16_t ping_counter, uint16_t ping_timeout) {
  if (ping_timeout == 0 || link.state.load(std::memory_order_acquire) != STATE_CONNECTED)
    return false;
  // Modulo 65536, so the counter passing from 65535 to 0 changes nothing.
  const uint16_t missed =
      static_cast<uint16_t>(ping_counter - link.snapshot.load(std::memory_order_acquire));
  return missed > ping_timeout;
}

bool link_declare_down(ZU_Router_Protocol_Type layer, PeerLink &link, uint32_t media_address) {
  // The notice goes up before the state changes: a registration response
  // that arrives in between is undone by the notice, and the link, left
  // unconnected, asks again at the next ping response.
  bool told = false;
  routerProtocolHeaderStructure *notice = obtain_buffer_without_waiting(pool_of(layer), 1);
  if (notice != nullptr) {  // without one, the router is not told
    notice->media_address = media_address;
    ZU_Router_Buffer_Get_Buffer(notice)[0] = 0;
    ZU_Router_Set_Message_Header(&notice->router_header, ROUTER_DISCONNECT_MESSAGE, 0,
                                 kRouterHeaderLength, 1);
    // Sent as this host's own notice: a router that requires authentication
    // refuses disconnects that a peer sent over the medium.
    told = router_send_local_notice_up(layer, notice) == ZU_Status_SUCCESS;
    if (!told) ZU_Router_Buffer_Release(notice);
  }
  link.state.store(STATE_UNCONNECTED, std::memory_order_release);
  return told;
}

void link_peer_withdrawn(PeerLink &link) {
  // A connected link would never ask again; an unconnected one asks at
  // every ping response anyway.
  if (link.state.load(std::memory_order_acquire) == STATE_CONNECTED)
    link.ask_again.store(true, std::memory_order_release);
}

AnsweringFrom::AnsweringFrom(ZU_Router_Protocol_Type layer) : previous_(answering_layer) {
  answering_layer = layer;
}

AnsweringFrom::~AnsweringFrom() { answering_layer = previous_; }

bool answering_from_below() { return answering_layer != nullptr; }

ZU_Status lock_for_sending(ZU_Router_Protocol_Type layer, ZU_Mutex_Type mutex,
                           ZU_Router_Buffer_Type pool) {
  if (answering_layer != layer) return ZU_Mutex_Lock(mutex, 0, QOR_WAIT_FOREVER);
  for (;;) {
    const ZU_Status locked = ZU_Mutex_Lock(mutex, 0, kAnswerLockSliceMs);
    if (locked != ZU_Status_TIMEOUT || pool_has_waiters(pool)) return locked;
  }
}

void registration_peer_withdrawn(ZU_Router_Protocol_Type stack, uint32_t media_address) {
  for (ZU_Router_Protocol_Type layer = stack; is_live(layer);
       layer = std::atomic_ref<ZU_Router_Protocol_Type>(layer->lower)
                   .load(std::memory_order_acquire)) {
    PeerLink *link = nullptr;
    if (!simple_registration_link_of(layer, media_address, &link) &&
        !basic_registration_link_of(layer, media_address, &link))
      continue;
    if (link != nullptr) link_peer_withdrawn(*link);
    return;
  }
}

}  // namespace qor_internal
