// The link logic of the registration layers: one peer's link state, the
// handshake that brings it up (ping, ping response, registration query,
// registration response), the silence count that takes it down, and the
// lock that serialises everything a registration layer sends down.
//
// The simple registration layer keeps one PeerLink (its peer at media
// address 0); the basic registration layer keeps one per peer index. The
// layer decides which buffers from below belong to which link; everything
// after that is here, once.
//
// Threads: a link is read and written by the layer's ping thread, the thread
// that delivers from below and the router (a withdrawn peer), without a
// common lock, so each of its words is an atomic. What a layer sends on the
// thread that delivers from below (a ping answer, a registration query, the
// router's answer to one) gives up waiting for the layer mutex once a thread
// waits in the stack's pool: the holder may be that thread, waiting for a
// buffer that only the delivering thread's work would free.
#pragma once

#include <atomic>
#include <cstdint>

#include "qor/zu_mutex.h"
#include "qor/zu_router_protocol.h"
#include "qor/zu_simple_registration.h"

namespace qor_internal {

struct PeerLink {
  std::atomic<uint32_t> state{STATE_UNKNOWN};
  // The layer's ping counter as it was when the peer's last buffer arrived.
  std::atomic<uint16_t> snapshot{0};
  // A registration query went to the peer and its response has not come.
  std::atomic<bool> query_outstanding{false};
  // The router withdrew registrations of the peer: ask it again.
  std::atomic<bool> ask_again{false};
};

// The layer's own transmit: answers go down through it, under its mutex.
using LinkTransmit = ZU_Status (*)(ZU_Router_Protocol_Type layer,
                                   routerProtocolHeaderStructure *buffer);

// What became of a buffer handed to link_receive. With `refusal` set the
// link did not take it (the caller counts the refusal, says why and keeps
// the buffer); otherwise `result` is the status of passing it on or
// answering it.
struct LinkReceipt {
  ZU_Status result = ZU_Status_SUCCESS;
  const char *refusal = nullptr;
};

// Any buffer from the peer, of any type, is a sign of life.
inline void link_heard_from(PeerLink &link, uint16_t ping_counter) {
  link.snapshot.store(ping_counter, std::memory_order_release);
}

// Handles a buffer from the peer of `link` by its message type, after the
// layer has checked its header and recorded the sign of life:
//   ROUTER_PING            answered in place with a ROUTER_PING_RESPONSE
//                          (header only) through `transmit`
//   ROUTER_PING_RESPONSE   an unconnected link (or one whose peer was
//                          withdrawn) asks for the peer's registrations; a
//                          connected one releases it
//   ROUTER_REGISTRATION_RESPONSE  connects the link when it answers the
//                          link's query (else refused); goes up
//   anything else          goes up unchanged
// A ping or ping response moves an unknown link to unconnected.
LinkReceipt link_receive(ZU_Router_Protocol_Type layer, PeerLink &link,
                         routerProtocolHeaderStructure *buffer, LinkTransmit transmit);

// True when the link is connected, the layer counts silence (ping_timeout
// not 0) and the peer has been silent for more than ping_timeout pings,
// counted modulo 65536 up to `ping_counter`.
bool link_silent_too_long(const PeerLink &link, uint16_t ping_counter, uint16_t ping_timeout);

// Takes a link that went silent down: a ROUTER_DISCONNECT_MESSAGE for
// `media_address` goes up the stack as this host's own notice (when a
// buffer is to be had without waiting), then the link is unconnected. True
// when the notice went up.
bool link_declare_down(ZU_Router_Protocol_Type layer, PeerLink &link, uint32_t media_address);

// The router withdrew registrations of the peer while its link is up: the
// next ping response is answered with a query, so that the peer's answer
// restores what it still holds.
void link_peer_withdrawn(PeerLink &link);

// Rewrites a buffer in place as a header-only message of `type`.
void make_header_only(routerProtocolHeaderStructure *buffer, uint8_t type);

// ---- the layer mutex ---------------------------------------------------------

// Marks this thread as delivering from below into `layer` for the life of
// the object.
class AnsweringFrom {
 public:
  explicit AnsweringFrom(ZU_Router_Protocol_Type layer);
  ~AnsweringFrom();
  AnsweringFrom(const AnsweringFrom &) = delete;
  AnsweringFrom &operator=(const AnsweringFrom &) = delete;

 private:
  ZU_Router_Protocol_Type previous_;
};

// True on a thread that is delivering from below into a registration layer
// (and may be answering on that thread): the layers below obtain the buffers
// of such an answer without waiting, since that thread's work is what frees
// the pool's buffers.
bool answering_from_below();

// Takes the mutex that serialises what `layer` sends down: without limit,
// or, on a thread that delivers from below into that layer, until a thread
// waits in `pool` (then the lock's timeout is returned).
ZU_Status lock_for_sending(ZU_Router_Protocol_Type layer, ZU_Mutex_Type mutex,
                           ZU_Router_Buffer_Type pool);

// ---- withdrawn peers ---------------------------------------------------------

// The router withdrew registrations that the peer at `media_address` of a
// stack (its top layer) had made: the stack's registration layer, simple or
// basic, if it has one and tracks that peer, asks the peer again at its next
// ping response.
void registration_peer_withdrawn(ZU_Router_Protocol_Type stack, uint32_t media_address);

// Each registration module answers for its own layers: false when `layer`
// is not one of its live layers; true otherwise, with *link the link of
// `media_address`, or null when the layer does not track that peer.
bool simple_registration_link_of(ZU_Router_Protocol_Type layer, uint32_t media_address,
                                 PeerLink **link);
bool basic_registration_link_of(ZU_Router_Protocol_Type layer, uint32_t media_address,
                                PeerLink **link);

}  // namespace qor_internal
