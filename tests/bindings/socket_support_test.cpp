// Socket support: the reference-counted start and the local address table,
// over the host's own interfaces and over address lists fed by the test.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <set>
#include <string>
#include <vector>

#include "bindings/sockets/socket_support.hpp"

namespace {

using qor_internal::kLocalAddressCapacity;
using qor_internal::LocalAddressSource;
using qor_internal::set_local_address_source;
using qor_internal::socket_support_is_local_address;
using qor_internal::socket_support_local_addresses;
using qor_internal::socket_support_start;
using qor_internal::socket_support_start_count;
using qor_internal::socket_support_stop;

// The value stays in network byte order, as s_addr holds it, so it compares directly with the
// table's entries. The result of inet_pton is not checked, so pass only well-formed dotted
// addresses.
uint32_t address_of(const char *text) {
  in_addr a{};
  inet_pton(AF_INET, text, &a);
  return a.s_addr;
}

const uint32_t kLoopback = address_of("127.0.0.1");

// Asks for one entry more than the capacity, so that a table grown too large would show up as a
// longer vector instead of being cut to a size that passes.
std::vector<uint32_t> table() {
  uint32_t entries[kLocalAddressCapacity + 1] = {};
  const uint32_t count = socket_support_local_addresses(entries, kLocalAddressCapacity + 1);
  return {entries, entries + count};
}

// An interface list made by the test: each entry IPv4, IPv6 or without an
// address, in the order given.
class FakeInterfaces {
 public:
  enum Family { kIpv4, kIpv6, kNoAddress };
  struct Entry {
    Family family;
    const char *address;
  };

  // Replaces the whole list, so pointers handed out by get() before this call are dead afterwards.
  // With `fail` the entries are still built, but get() does not hand them out.
  void set(const std::vector<Entry> &entries, bool fail = false) {
    nodes_.clear();
    v4_.clear();
    v6_.clear();
    fail_ = fail;
    for (const Entry &entry : entries) {
      // Zeroing the node leaves ifa_addr and ifa_next null. That is how a kNoAddress entry ends up
      // without an address, and how the last node ends the list.
      ifaddrs &node = nodes_.emplace_back();
      node = {};
      node.ifa_name = const_cast<char *>("fake0");
      if (entry.family == kIpv4) {
        sockaddr_in &a = v4_.emplace_back();
        a = {};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, entry.address, &a.sin_addr);
        // The node points into v4_, so the container must not move its elements as more are added;
        // a vector would leave this pointer dangling when it grows.
        node.ifa_addr = reinterpret_cast<sockaddr *>(&a);
      } else if (entry.family == kIpv6) {
        sockaddr_in6 &a = v6_.emplace_back();
        a = {};
        a.sin6_family = AF_INET6;
        inet_pton(AF_INET6, entry.address, &a.sin6_addr);
        node.ifa_addr = reinterpret_cast<sockaddr *>(&a);
      }
    }
    // Linked only after all nodes exist. The test `i + 1 < size()` also covers the empty list,
    // where `size() - 1` would wrap to a huge value.
    for (size_t i = 0; i + 1 < nodes_.size(); ++i) nodes_[i].ifa_next = &nodes_[i + 1];
  }
  // The count runs on over the life of the process and set() does not reset it, so a test compares
  // it with a value read beforehand.
  size_t released() const { return released_; }

  // One shared object, because the address source is a pair of plain function pointers and get()
  // and release() have no argument through which to reach an instance.
  static FakeInterfaces &instance() {
    static FakeInterfaces fake;
    return fake;
  }
  // Follows the contract of getifaddrs: 0 and the list head, which is null for an empty list, or
  // -1 with `*list` left untouched.
  static int get(ifaddrs **list) {
    FakeInterfaces &fake = instance();
    if (fake.fail_) return -1;
    *list = fake.nodes_.empty() ? nullptr : &fake.nodes_.front();
    return 0;
  }
  // Only counts the call. The nodes belong to the deques and are freed by the next set(), not
  // here.
  static void release(ifaddrs *) { ++instance().released_; }

 private:
  std::deque<ifaddrs> nodes_;  // stable addresses while growing
  std::deque<sockaddr_in> v4_;
  std::deque<sockaddr_in6> v6_;
  bool fail_ = false;
  size_t released_ = 0;
};

// Feeds the fake list to the first start, and leaves socket support stopped
// and the real lookup in place afterwards.
class SocketSupport : public ::testing::Test {
 protected:
  void SetUp() override {
    // The table is built on the first start only, so a reference left by an earlier test would
    // keep the fake list from being read at all.
    ASSERT_EQ(socket_support_start_count(), 0u);
    previous_ = set_local_address_source({&FakeInterfaces::get, &FakeInterfaces::release});
  }
  // Several tests end with a start still held. Dropping those references here lets the next test's
  // start be a first one again.
  void TearDown() override {
    while (socket_support_start_count() != 0) socket_support_stop();
    set_local_address_source(previous_);
  }
  FakeInterfaces &fake() { return FakeInterfaces::instance(); }

 private:
  LocalAddressSource previous_{};
};

// The fake list is already set before the first checks, so the empty table shows that setting a
// source alone builds nothing.
TEST_F(SocketSupport, NoAddressIsLocalBeforeTheFirstStartOrAfterTheLastStop) {
  fake().set({{FakeInterfaces::kIpv4, "10.1.2.3"}});
  EXPECT_EQ(socket_support_is_local_address(kLoopback), 0u);
  EXPECT_TRUE(table().empty());
  socket_support_start();
  EXPECT_EQ(socket_support_is_local_address(kLoopback), 1u);
  EXPECT_EQ(socket_support_is_local_address(address_of("10.1.2.3")), 1u);
  EXPECT_EQ(socket_support_is_local_address(address_of("10.1.2.4")), 0u);
  socket_support_stop();
  EXPECT_EQ(socket_support_is_local_address(kLoopback), 0u);
  EXPECT_EQ(socket_support_is_local_address(address_of("10.1.2.3")), 0u);
}

TEST_F(SocketSupport, StartsAreCountedAndOnlyTheFirstBuildsTheTable) {
  fake().set({{FakeInterfaces::kIpv4, "10.0.0.1"}});
  const size_t released = fake().released();
  socket_support_start();
  socket_support_start();
  EXPECT_EQ(socket_support_start_count(), 2u);
  EXPECT_EQ(fake().released(), released + 1);  // one lookup, its list freed
  // A change of the interfaces between starts is not seen by the second.
  fake().set({{FakeInterfaces::kIpv4, "10.0.0.2"}});
  socket_support_start();
  EXPECT_EQ(table(), (std::vector<uint32_t>{kLoopback, address_of("10.0.0.1")}));
  socket_support_stop();
  socket_support_stop();
  // Two starts, two stops: the third reference still holds the table.
  EXPECT_EQ(socket_support_start_count(), 1u);
  EXPECT_EQ(socket_support_is_local_address(address_of("10.0.0.1")), 1u);
  socket_support_stop();
  EXPECT_EQ(socket_support_start_count(), 0u);
}

// Had the extra stop taken the count below zero, the start after it would not bring it to 1 and
// would not count as the first, which builds the table.
TEST_F(SocketSupport, StopWithoutStartIsIgnored) {
  fake().set({});
  socket_support_stop();
  EXPECT_EQ(socket_support_start_count(), 0u);
  socket_support_start();
  EXPECT_EQ(socket_support_start_count(), 1u);
  EXPECT_EQ(socket_support_is_local_address(kLoopback), 1u);
}

struct TableCase {
  const char *name;
  std::vector<FakeInterfaces::Entry> interfaces;
  bool lookup_fails;
  std::vector<const char *> expected;  // the table after the first start
};

// Each case does its own start and stop, so every start here is a first one and reads the list set
// just before it.
TEST_F(SocketSupport, TableHoldsLoopbackFirstThenTheFirstSevenIpv4AddressesInOrder) {
  using F = FakeInterfaces;
  const TableCase cases[] = {
      {"empty list", {}, false, {"127.0.0.1"}},
      {"failed lookup: loopback only", {{F::kIpv4, "10.0.0.1"}}, true, {"127.0.0.1"}},
      {"order kept",
       {{F::kIpv4, "192.168.1.5"}, {F::kIpv4, "10.0.0.1"}},
       false,
       {"127.0.0.1", "192.168.1.5", "10.0.0.1"}},
      {"loopback from the list not repeated, duplicates once",
       {{F::kIpv4, "127.0.0.1"}, {F::kIpv4, "10.0.0.1"}, {F::kIpv4, "10.0.0.1"}},
       false,
       {"127.0.0.1", "10.0.0.1"}},
      {"IPv6 and address-less entries skipped",
       {{F::kIpv6, "::1"}, {F::kNoAddress, nullptr}, {F::kIpv4, "10.0.0.9"}, {F::kIpv6, "fe80::1"}},
       false,
       {"127.0.0.1", "10.0.0.9"}},
      {"more than seven: the first seven",
       {{F::kIpv4, "10.0.0.1"},
        {F::kIpv6, "2001:db8::1"},
        {F::kIpv4, "10.0.0.2"},
        {F::kIpv4, "10.0.0.3"},
        {F::kIpv4, "10.0.0.4"},
        {F::kIpv4, "10.0.0.5"},
        {F::kIpv4, "10.0.0.6"},
        {F::kIpv4, "10.0.0.7"},
        {F::kIpv4, "10.0.0.8"},
        {F::kIpv4, "10.0.0.9"}},
       false,
       {"127.0.0.1", "10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4", "10.0.0.5", "10.0.0.6",
        "10.0.0.7"}},
  };
  for (const TableCase &c : cases) {
    SCOPED_TRACE(c.name);
    fake().set(c.interfaces, c.lookup_fails);
    socket_support_start();
    std::vector<uint32_t> expected;
    for (const char *text : c.expected) expected.push_back(address_of(text));
    EXPECT_EQ(table(), expected);
    EXPECT_EQ(socket_support_is_local_address(address_of("10.0.0.8")), 0u);
    for (const auto &entry : c.interfaces) {
      if (entry.family != F::kIpv6) continue;
      // An IPv6 address never lands in the table, not even its first bytes.
      in6_addr v6{};
      inet_pton(AF_INET6, entry.address, &v6);
      uint32_t first_word = 0;
      // For 2001:db8::1 the first four bytes are 20 01 0D B8, which read as an IPv4 address would
      // be 32.1.13.184.
      std::memcpy(&first_word, &v6, sizeof first_word);
      EXPECT_EQ(socket_support_is_local_address(first_word), 0u);
    }
    socket_support_stop();
  }
}

TEST_F(SocketSupport, StartAfterTheLastStopRebuildsTheTableFromEmpty) {
  using F = FakeInterfaces;
  std::vector<F::Entry> many;
  const char *texts[] = {"10.0.1.1", "10.0.1.2", "10.0.1.3", "10.0.1.4", "10.0.1.5",
                         "10.0.1.6", "10.0.1.7", "10.0.1.8", "10.0.1.9"};
  for (const char *text : texts) many.push_back({F::kIpv4, text});
  // Nine addresses are offered each time and the table fills up each time. Entries surviving a
  // stop would take places from the round after it, and would show up in the exact comparison at
  // the end.
  for (int round = 0; round < 3; ++round) {
    fake().set(many);
    socket_support_start();
    EXPECT_EQ(table().size(), kLocalAddressCapacity);
    socket_support_stop();
  }
  fake().set({{F::kIpv4, "172.16.0.1"}});
  socket_support_start();
  EXPECT_EQ(table(), (std::vector<uint32_t>{kLoopback, address_of("172.16.0.1")}));
  // The comparison above covers the listing; this asks the lookup as well, with an address that
  // was in the table in the earlier rounds.
  EXPECT_EQ(socket_support_is_local_address(address_of("10.0.1.1")), 0u);
}

// The real lookup: the table holds 127.0.0.1 first and then only IPv4
// addresses of this host's interfaces, each once.
TEST(SocketSupportHost, TableComesFromTheInterfacesOfThisHost) {
  // Needs the real source in place and no reference held, which the fixture's TearDown leaves
  // behind when its tests ran first.
  ASSERT_EQ(socket_support_start_count(), 0u);
  std::vector<uint32_t> interfaces;
  ifaddrs *list = nullptr;
  ASSERT_EQ(getifaddrs(&list), 0);
  for (ifaddrs *entry = list; entry != nullptr; entry = entry->ifa_next)
    if (entry->ifa_addr != nullptr && entry->ifa_addr->sa_family == AF_INET)
      interfaces.push_back(reinterpret_cast<sockaddr_in *>(entry->ifa_addr)->sin_addr.s_addr);
  freeifaddrs(list);

  socket_support_start();
  const std::vector<uint32_t> entries = table();
  // The entries are a copy, so the stop can come before the assertions. A failed ASSERT then
  // returns without leaving a reference behind.
  socket_support_stop();
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries[0], kLoopback);
  EXPECT_LE(entries.size(), kLocalAddressCapacity);
  EXPECT_EQ(std::set<uint32_t>(entries.begin(), entries.end()).size(), entries.size());
  // Starts at 1 because loopback heads the table whether or not an interface carries it.
  for (size_t i = 1; i < entries.size(); ++i)
    EXPECT_NE(std::find(interfaces.begin(), interfaces.end(), entries[i]), interfaces.end());
  // Every interface address fits when there are few enough.
  std::set<uint32_t> distinct(interfaces.begin(), interfaces.end());
  // Loopback counts toward the table even when no interface lists it; the set ignores it when one
  // does. Together with the membership checks above, equal sizes then mean that no address is
  // missing.
  distinct.insert(kLoopback);
  if (distinct.size() <= kLocalAddressCapacity) {
    EXPECT_EQ(entries.size(), distinct.size());
  }
}

}  // namespace
