// The UDP socket binding's peers and what it reads from and writes to the
// wire about them: the peer address strings of its configuration, the peer
// table (static, raw and learned peers), the gossip records of its ping
// responses and the checks on a received router frame. Nothing here calls
// the OS, so the parsers can be fuzzed on their own.
//
// Ownership: the table is written by the set-up thread (initialize, enable)
// and by the binding's receive thread (learned peers), and read by sending
// threads without a lock. An entry is complete before the known count that
// covers it is raised (release), and readers load the count (acquire)
// before they read entries below it. Each learned peer's count of
// broadcasts sent since it was last heard from is an atomic word of its own.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "qor/zu_router_buffer.h"

namespace qor_internal {

// One peer, as a `udp_socket_address_string` gives it or as it was learned.
struct UdpSocketPeer {
  uint32_t address = 0;  // IPv4, network byte order
  uint32_t label = 0;    // raw peers: the label of their messages
  uint16_t domain = 0;   // raw peers: the domain of their messages
  uint16_t port = 0;     // host byte order
  uint16_t raw = 0;      // 1 for a raw peer
  uint16_t register_label = 0;  // 1 when the string ended with '+'
};

// Parses "a.b.c.d:port[:label[:domain]][+]": a dotted IPv4 address of at
// most 15 characters (four decimal numbers of at most 255, no leading
// zeros), a required colon and a port (digits; none gives 0), an optional
// colon and label (32 bits; none gives 0; a label makes the peer raw),
// after a label an optional colon and domain (16 bits), an optional '+' at
// the end, and nothing else. A number too large for its field, an address
// that does not convert, or anything left over: false, and *peer is not
// changed.
bool parse_udp_socket_address(const char *text, UdpSocketPeer *peer);

// The 6-byte peer_address_record: the address in network byte order, then
// the port least significant byte first.
constexpr uint32_t kPeerRecordSize = 6;
void write_peer_record(uint8_t *out, uint32_t address, uint16_t port);
void read_peer_record(const uint8_t *in, uint32_t *address, uint16_t *port);

// The largest UDP payload over IPv4.
constexpr uint32_t kLargestDatagram = 65507;
// Records a gossip ping response may carry behind its 8-byte router header:
// what fits the maximum datagram size and the largest datagram.
uint32_t gossip_record_capacity(uint32_t maximum_datagram);

// An address a gossip record may add: not 0.0.0.0, not port 0, neither
// multicast (224.0.0.0/4) nor the broadcast address.
bool gossip_address_usable(uint32_t address, uint16_t port);

// True when a frame that arrived as `arrived` bytes holds exactly its router
// header (in host order, header length at least 8) and the message bytes
// it announces.
bool router_frame_exact(const zu_router_message_header_structure &header, uint32_t arrived);

// A learned peer that has been sent this many broadcasts since it was last
// heard from gets no more until it is heard from again.
constexpr uint32_t kBroadcastsWithoutAnswer = 3;

class UdpSocketPeerTable {
 public:
  // Room for `capacity` peers; false when that cannot be had.
  bool reserve(uint32_t capacity);
  uint32_t capacity() const { return capacity_; }

  // Static peers, set up before anything runs: entry i of the table.
  void set_static(uint32_t index, const UdpSocketPeer &peer) { entries_[index].peer = peer; }
  void set_static_count(uint32_t count);
  uint32_t static_count() const { return static_count_; }
  // Forgets the learned peers (set-up thread, nothing running).
  void forget_learned();

  // Peers known now (static and learned); acquire.
  uint32_t known() const { return known_.load(std::memory_order_acquire); }
  // Entry i; i below a known() the caller loaded.
  const UdpSocketPeer &peer(uint32_t index) const { return entries_[index].peer; }

  // The index of a known peer of that address and port, or known().
  uint32_t find(uint32_t address, uint16_t port) const;
  // Appends a learned peer (the receive thread only); its index, or
  // capacity() when the table is full.
  uint32_t learn(uint32_t address, uint16_t port);

  // A datagram came from peer i: it gets broadcasts again.
  void heard_from(uint32_t index);
  // Whether a broadcast goes to peer i now; counts it for a learned peer.
  bool takes_broadcast(uint32_t index);

  // Reads the gossip records of a ping response (count records at `records`)
  // and learns every usable one that is no known peer and not `self`
  // (returns true for this node's own address and port). The peers learned.
  uint32_t learn_gossip(const uint8_t *records, uint32_t count,
                        bool (*self)(uint32_t address, uint16_t port, const void *context),
                        const void *context);
  // Writes one record per known non-raw peer, in table order, at most
  // `room` of them; the number written.
  uint32_t write_gossip(uint8_t *out, uint32_t room) const;

 private:
  struct Entry {
    UdpSocketPeer peer;
    std::atomic<uint32_t> unanswered{0};
  };
  std::unique_ptr<Entry[]> entries_;
  uint32_t capacity_ = 0;
  uint32_t static_count_ = 0;
  std::atomic<uint32_t> known_{0};
};

}  // namespace qor_internal
