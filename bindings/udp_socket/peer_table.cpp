// The UDP socket binding's peer strings, peer table, gossip records and
// frame checks (see peer_table.hpp for the table's ownership rule).
#include "bindings/udp_socket/peer_table.hpp"

#include <cstring>
#include <new>

namespace qor_internal {
namespace {

// Turns configured peer strings into peers, packs and unpacks 6-byte peer records, checks frame
// lengths and runs the peer table. Static entries fill the low indexes and learned ones are
// appended behind them, so an index stays valid as a media address until forget_learned. Gossip
// passes through read_peer_record, gossip_address_usable and find before learn appends it. The
// known count publishes entries to threads that read without a lock, so an entry is filled in
// before the count rises. The table needs reserve before any entry is touched.
constexpr size_t kAddressTextMax = 15;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Decimal digits at *text (none gives 0), at most `limit`; false on
// overflow. *text moves past the digits.
bool read_number(const char **text, uint64_t limit, uint64_t *value) {
  uint64_t number = 0;
  while (is_digit(**text)) {
    number = number * 10 + static_cast<uint64_t>(**text - '0');
    // Checked after each digit, so number never exceeds a 32-bit limit by more than one decimal
    // step and the 64-bit arithmetic cannot wrap, however long the digit string is.
    if (number > limit) return false;
    ++*text;
  }
  *value = number;
  return true;
}

// Four dotted decimal numbers of at most 255 each, no leading zeros, as the
// standard dotted-IPv4 conversion reads them; the result in network byte
// order.
bool dotted_address(const char *text, size_t length, uint32_t *address) {
  uint8_t bytes[4];
  size_t at = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (at >= length || text[at] != '.') return false;
      ++at;
    }
    const size_t start = at;
    uint32_t value = 0;
    while (at < length && is_digit(text[at]) && at - start < 3)
      value = value * 10 + static_cast<uint32_t>(text[at++] - '0');
    const size_t digits = at - start;
    // A lone "0" passes, while "" , "256" and "01" fail.
    if (digits == 0 || value > 255 || (digits > 1 && text[start] == '0')) return false;
    if (at < length && is_digit(text[at])) return false;  // a fourth digit
    bytes[part] = static_cast<uint8_t>(value);
  }
  if (at != length) return false;
  // The bytes are copied in text order, which is network order on a host of either endianness.
  std::memcpy(address, bytes, sizeof bytes);
  return true;
}

}  // namespace

bool parse_udp_socket_address(const char *text, UdpSocketPeer *peer) {
  if (text == nullptr || peer == nullptr) return false;
  const char *colon = text;
  while (*colon != '\0' && *colon != ':') {
    if (!is_digit(*colon) && *colon != '.') return false;
    ++colon;
  }
  const size_t length = static_cast<size_t>(colon - text);
  // The length is bounded before conversion; 15 is four numbers of three digits plus three dots.
  // An empty address gets through here and fails in dotted_address.
  if (*colon != ':' || length > kAddressTextMax) return false;
  UdpSocketPeer parsed;
  if (!dotted_address(text, length, &parsed.address)) return false;

  const char *at = colon + 1;
  uint64_t value = 0;
  if (!read_number(&at, 0xFFFF, &value)) return false;
  parsed.port = static_cast<uint16_t>(value);
  if (*at == ':') {
    ++at;
    if (!read_number(&at, 0xFFFFFFFFu, &value)) return false;
    parsed.label = static_cast<uint32_t>(value);
    parsed.raw = 1;
    if (*at == ':') {
      ++at;
      if (!read_number(&at, 0xFFFF, &value)) return false;
      parsed.domain = static_cast<uint16_t>(value);
    }
  }
  if (*at == '+') {
    ++at;
    parsed.register_label = parsed.raw;  // no effect without a label
  }
  if (*at != '\0') return false;
  *peer = parsed;
  return true;
}

void write_peer_record(uint8_t *out, uint32_t address, uint16_t port) {
  std::memcpy(out, &address, 4);  // network byte order as held
  out[4] = static_cast<uint8_t>(port);
  out[5] = static_cast<uint8_t>(port >> 8);
}

void read_peer_record(const uint8_t *in, uint32_t *address, uint16_t *port) {
  std::memcpy(address, in, 4);
  *port = static_cast<uint16_t>(in[4] | (in[5] << 8));
}

uint32_t gossip_record_capacity(uint32_t maximum_datagram) {
  const uint32_t limit = maximum_datagram < kLargestDatagram ? maximum_datagram : kLargestDatagram;
  const uint32_t header = sizeof(zu_router_message_header_structure);
  // The division drops a partial record: a maximum of 1500 gives 1492 / 6 = 248. The test before
  // it keeps the unsigned subtraction from wrapping.
  return limit < header ? 0 : (limit - header) / kPeerRecordSize;
}

bool gossip_address_usable(uint32_t address, uint16_t port) {
  uint8_t bytes[4];
  std::memcpy(bytes, &address, 4);
  const bool any = address == 0;
  // The first byte in memory is the first number of the address, so 224 to 239 match (0xE0 to
  // 0xEF) and 240 does not.
  const bool multicast = (bytes[0] & 0xF0) == 0xE0;
  const bool broadcast = address == 0xFFFFFFFFu;
  return port != 0 && !any && !multicast && !broadcast;
}

bool router_frame_exact(const zu_router_message_header_structure &header, uint32_t arrived) {
  const uint32_t length = header.header_length;
  // Added in 64 bits, since a size near 2^32 would wrap in 32 bits and could match a short frame:
  // 8 + 0xFFFFFFFF would become 7.
  return length >= sizeof header && uint64_t{length} + header.size == arrived;
}

bool UdpSocketPeerTable::reserve(uint32_t capacity) {
  // A capacity of 0 still allocates one entry, but capacity_ stays 0, so learn reports a full
  // table at once.
  entries_.reset(new (std::nothrow) Entry[capacity == 0 ? 1 : capacity]);
  if (!entries_) return false;
  capacity_ = capacity;
  return true;
}

void UdpSocketPeerTable::set_static_count(uint32_t count) {
  static_count_ = count;
  known_.store(count, std::memory_order_release);
}

void UdpSocketPeerTable::forget_learned() {
  for (uint32_t i = static_count_; i < capacity_; ++i) entries_[i].unanswered.store(0);
  // Old peer data stays in the slots but is no longer covered by the count; learn overwrites it
  // when a slot is used again.
  known_.store(static_count_, std::memory_order_release);
}

uint32_t UdpSocketPeerTable::find(uint32_t address, uint16_t port) const {
  // Loaded once, so a miss returns the same count the loop was bounded by. Comparing that with a
  // later known() is reliable only on the thread that learns, as another thread could see the
  // count rise in between.
  const uint32_t count = known();
  for (uint32_t i = 0; i < count; ++i)
    if (entries_[i].peer.address == address && entries_[i].peer.port == port) return i;
  return count;
}

uint32_t UdpSocketPeerTable::learn(uint32_t address, uint16_t port) {
  const uint32_t count = known_.load(std::memory_order_relaxed);  // the only writer
  if (count >= capacity_) return capacity_;
  Entry &entry = entries_[count];
  entry.peer = UdpSocketPeer{};
  entry.peer.address = address;
  entry.peer.port = port;
  entry.unanswered.store(0, std::memory_order_relaxed);
  // Raised last, with release: a reader that sees count + 1 also sees the address, port and zeroed
  // counter written above.
  known_.store(count + 1, std::memory_order_release);
  return count;
}

void UdpSocketPeerTable::heard_from(uint32_t index) {
  if (index < capacity_) entries_[index].unanswered.store(0, std::memory_order_relaxed);
}

bool UdpSocketPeerTable::takes_broadcast(uint32_t index) {
  if (index < static_count_) return true;
  std::atomic<uint32_t> &unanswered = entries_[index].unanswered;
  uint32_t sent = unanswered.load(std::memory_order_relaxed);
  // Check and increment form one atomic step, so several senders together cannot pass the limit.
  // From 0, three calls return true and leave 3, and the fourth returns false. If heard_from
  // resets the counter meanwhile, the exchange fails, reloads sent and tries again.
  do {
    if (sent >= kBroadcastsWithoutAnswer) return false;
  } while (!unanswered.compare_exchange_weak(sent, sent + 1, std::memory_order_relaxed));
  return true;
}

uint32_t UdpSocketPeerTable::learn_gossip(const uint8_t *records, uint32_t count,
                                          bool (*self)(uint32_t, uint16_t, const void *),
                                          const void *context) {
  uint32_t learned = 0;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t address = 0;
    uint16_t port = 0;
    read_peer_record(records + uint64_t{i} * kPeerRecordSize, &address, &port);
    if (!gossip_address_usable(address, port)) continue;
    // Peers learned earlier in this loop are already counted, so a record repeated in one response
    // is added once.
    if (find(address, port) != known()) continue;
    if (self != nullptr && self(address, port, context)) continue;
    if (learn(address, port) == capacity_) break;  // no room for more
    ++learned;
  }
  return learned;
}

uint32_t UdpSocketPeerTable::write_gossip(uint8_t *out, uint32_t room) const {
  const uint32_t count = known();
  uint32_t written = 0;
  for (uint32_t i = 0; i < count && written < room; ++i) {
    const UdpSocketPeer &peer = entries_[i].peer;
    if (peer.raw != 0) continue;
    // Placed by written, not i, so skipped raw peers leave no gaps: if entry 1 is raw, entries 0
    // and 2 go to offsets 0 and 6.
    write_peer_record(out + uint64_t{written} * kPeerRecordSize, peer.address, peer.port);
    ++written;
  }
  return written;
}

}  // namespace qor_internal
