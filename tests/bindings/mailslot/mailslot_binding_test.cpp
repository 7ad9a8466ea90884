/*
 * Runs the mailslot binding in small groups of nodes that share one base name, either as full
 * stacks (Node) or as a plain datagram socket played by hand (RawNode). Enabling a stack takes an
 * index and greets the other mailslots; a greeting that arrives goes up as a registration query,
 * and frames can then be sent to that peer. What goes up lands in each node's recorder, and what
 * is dropped shows up in its counters. Delivery happens on another thread, so the tests poll with
 * eventually before they compare. A check that something does not happen waits for a fixed time,
 * or for a counter that proves the datagram was handled.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "bindings/mailslot/mailslot_test_support.hpp"
#include "bindings/mq/mq_test_support.hpp"
#include "router/router_buffer_internal.hpp"

namespace {

using mailslot_test::eventually;
using mailslot_test::Group;
using mailslot_test::Node;
using mailslot_test::RawNode;
using udp_test::pattern;

// As a destination this means every peer greeted so far, so with no peer yet the send still
// succeeds.
constexpr uint32_t kAll = ZU_ROUTER_MEDIA_ADDRESS_ALL;

// Mailslots are bound in the abstract socket namespace. The null byte that starts such a name is
// shown as "@" in the listing, so it is put in front before comparing.
bool mailslot_listed(const std::string &name) {
  for (const auto &socket : mq_test::listed_sockets())
    if (socket.name == "@" + name) return true;
  return false;
}

// Labeled frames recorded from `sender`, their data in order.
std::vector<std::vector<uint8_t>> labeled_from(Node &node, uint32_t sender) {
  // Filters on type as well as sender, so the queries and disconnects of the same peer never count
  // as data. The result is a snapshot; callers ask again until the size they expect is reached.
  std::vector<std::vector<uint8_t>> data;
  for (const auto &frame : node.recorder().frames())
    if (frame.header.type == ROUTER_LABELED_MESSAGE && frame.media_address == sender)
      data.push_back(frame.data);
  return data;
}

TEST(MailslotBinding, ThreeNodesTakeTheLowestIndicesAndEveryPairTalks) {
  Group group;
  // The group's default node_count is 3, so these three stacks use up all its indices.
  Node a(group), b(group), c(group);
  // The index is taken at enable, not at creation, so the order of these three calls decides who
  // gets 0, 1 and 2.
  ASSERT_EQ(a.enable(), ZU_Status_SUCCESS);
  ASSERT_EQ(b.enable(), ZU_Status_SUCCESS);
  ASSERT_EQ(c.enable(), ZU_Status_SUCCESS);
  EXPECT_EQ(a.index(), 0);
  EXPECT_EQ(b.index(), 1);
  EXPECT_EQ(c.index(), 2);
  // The name is a fixed prefix, the group's base and one character for the index.
  EXPECT_TRUE(mailslot_listed("qor.mailslot." + group.base + "0"));
  Node *nodes[] = {&a, &b, &c};
  // Every hello goes up as the query that makes a router send its
  // registrations: each node hears from both others.
  for (uint32_t i = 0; i < 3; ++i)
    for (uint32_t j = 0; j < 3; ++j)
      if (i != j) {
        // Waiting for all six greetings first matters: a frame sent to a peer not yet heard could
        // fail, and the hello counts below would not be final.
        EXPECT_TRUE(eventually([&] { return nodes[i]->heard_query_from(j); })) << i << j;
      }
  for (uint32_t i = 0; i < 3; ++i)
    for (uint32_t j = 0; j < 3; ++j)
      if (i != j) {
        // The size names the receiver and the seed names the sender, so a misrouted frame cannot
        // compare equal. Node 0 sends node 2 a frame of 102 bytes with seed 0.
        EXPECT_EQ(nodes[i]->send(j, pattern(100 + j, uint8_t(i))), ZU_Status_SUCCESS);
      }
  for (uint32_t i = 0; i < 3; ++i)
    for (uint32_t j = 0; j < 3; ++j) {
      if (i == j) continue;
      // Asserts rather than expects, because the next line indexes element 0.
      ASSERT_TRUE(eventually([&] { return labeled_from(*nodes[j], i).size() == 1; })) << i << j;
      EXPECT_EQ(labeled_from(*nodes[j], i)[0], pattern(100 + j, uint8_t(i)));
    }
  // One hello per peer: nobody greets twice.
  for (Node *node : nodes) EXPECT_EQ(node->counters().hellos_sent, 2u);
  for (Node *node : nodes) EXPECT_EQ(node->counters().restarts, 0u);

  // A fourth finds every index taken and holds nothing.
  Node d(group);
  // Indices 0 to 2 are held, so there is no free name to bind. The failed enable must leave the
  // index at -1.
  EXPECT_EQ(d.enable(), ZU_Status_BUSY);
  EXPECT_EQ(d.index(), -1);

  // A broadcast reaches every node heard.
  ASSERT_EQ(a.send(kAll, pattern(40, 9)), ZU_Status_SUCCESS);
  // Two, because the frame from the pairwise round is already recorded; the broadcast is the
  // second one from index 0.
  EXPECT_TRUE(eventually([&] { return labeled_from(b, 0).size() == 2; }));
  EXPECT_TRUE(eventually([&] { return labeled_from(c, 0).size() == 2; }));
}

TEST(MailslotBinding, TheHelloAndCraftedDatagrams) {
  Group group;
  // Bound before the node is enabled, so the greeting finds a mailslot at index 1 and the node
  // itself takes the free index 0.
  RawNode raw(group, 1);
  Node a(group);
  ASSERT_EQ(a.enable(), ZU_Status_SUCCESS);
  ASSERT_EQ(a.index(), 0);
  // Enable greets every node whose mailslot exists, a higher one included.
  std::vector<uint8_t> got;
  ASSERT_TRUE(raw.receive(&got));
  // Little-endian layout: four bytes of sender index 0, the type 6, a zero byte, the header length
  // 8 in two bytes, the data size 0 in four, then the word 1. The word follows the header although
  // the size says 0.
  const std::vector<uint8_t> hello = {0, 0, 0, 0, 6, 0, 8, 0, 0, 0, 0, 0, 1, 0, 0, 0};
  EXPECT_EQ(got, hello);

  // Its hello goes up as a query; the node is greeted already.
  ASSERT_TRUE(raw.send_hello(0));
  ASSERT_TRUE(eventually([&] { return a.heard_query_from(1); }));
  // The query seen above proves that the hello was handled, so an answer to it would arrive within
  // this time.
  EXPECT_FALSE(raw.receive(&got, std::chrono::milliseconds(300)));

  // Each case names the one counter it must move through a pointer to member, so a single loop can
  // check all of them.
  struct Crafted {
    const char *what;
    std::vector<uint8_t> datagram;
    uint64_t qor_internal::MailslotCounters::*counter;
  };
  // One byte longer than the group's maximum of 1024. Such a datagram has a counter of its own and
  // is not counted as malformed.
  std::vector<uint8_t> oversized = RawNode::datagram(1, ROUTER_LABELED_MESSAGE, 1021, {});
  oversized.resize(1025);
  // Most cases miss by one step. Size 20 comes with 19 bytes of data. Header length 17 exceeds the
  // 16 bytes that follow the sender index, 8 of header and 8 of data. Index 3 is the first outside
  // a group of three, and index 0 is the receiver's own.
  const Crafted crafted[] = {
      {"short", {1, 0, 0, 0, 8, 0, 8, 0}, &qor_internal::MailslotCounters::malformed},
      {"header length 4", RawNode::datagram(1, ROUTER_LABELED_MESSAGE, 0, {}, 4),
       &qor_internal::MailslotCounters::malformed},
      {"size beyond", RawNode::datagram(1, ROUTER_LABELED_MESSAGE, 20, pattern(19, 1)),
       &qor_internal::MailslotCounters::malformed},
      {"header length beyond", RawNode::datagram(1, ROUTER_LABELED_MESSAGE, 0, pattern(8, 1), 17),
       &qor_internal::MailslotCounters::malformed},
      {"hello without its word", RawNode::datagram(1, ROUTER_BINDING_MESSAGE, 0, {}),
       &qor_internal::MailslotCounters::malformed},
      {"own index", RawNode::datagram(0, ROUTER_LABELED_MESSAGE, 4, pattern(4, 1)),
       &qor_internal::MailslotCounters::bad_sender},
      {"index out of range", RawNode::datagram(3, ROUTER_LABELED_MESSAGE, 4, pattern(4, 1)),
       &qor_internal::MailslotCounters::bad_sender},
      {"oversized", oversized, &qor_internal::MailslotCounters::oversized},
  };
  for (const Crafted &c : crafted) {
    // Several cases share a counter, so each is measured from its value just before the send.
    const uint64_t before = a.counters().*c.counter;
    const size_t frames = a.recorder().count();
    ASSERT_TRUE(raw.send_raw(0, c.datagram)) << c.what;
    EXPECT_TRUE(eventually([&] { return a.counters().*c.counter == before + 1; })) << c.what;
    // Read after the counter has moved, when the datagram is known to be dealt with; a frame
    // passed up by mistake would show here.
    EXPECT_EQ(a.recorder().count(), frames) << c.what;
  }
  // The next intact one goes up, with its data size from its header.
  ASSERT_TRUE(raw.send_raw(0, RawNode::datagram(1, ROUTER_LABELED_MESSAGE, 5, pattern(5, 3))));
  ASSERT_TRUE(eventually([&] { return labeled_from(a, 1).size() == 1; }));
  EXPECT_EQ(labeled_from(a, 1)[0], pattern(5, 3));
  // Bytes past what the header announces are not taken for data.
  ASSERT_TRUE(raw.send_raw(0, RawNode::datagram(1, ROUTER_LABELED_MESSAGE, 2, pattern(6, 4))));
  ASSERT_TRUE(eventually([&] { return labeled_from(a, 1).size() == 2; }));
  EXPECT_EQ(labeled_from(a, 1)[1], pattern(2, 4));

  // A second hello is a restart: the disconnect, then the query, go up, and
  // this node is greeted again.
  raw.close();
  RawNode restarted(group, 1);
  ASSERT_TRUE(restarted.send_hello(0));
  ASSERT_TRUE(restarted.receive(&got));
  EXPECT_EQ(got, hello);
  // The total includes the query from the first hello, so two means that exactly one was added.
  ASSERT_TRUE(eventually([&] { return a.senders_of(ROUTER_REGISTRATION_QUERY).size() == 2; }));
  // Labeled frames are left out, since the order of the control messages is what counts: the
  // layers above must drop the old peer before they are asked to register with the new one.
  std::vector<uint8_t> order;
  for (const auto &frame : a.recorder().frames())
    if (frame.media_address == 1 && frame.header.type != ROUTER_LABELED_MESSAGE)
      order.push_back(frame.header.type);
  EXPECT_EQ(order, (std::vector<uint8_t>{ROUTER_REGISTRATION_QUERY, ROUTER_DISCONNECT_MESSAGE,
                                         ROUTER_REGISTRATION_QUERY}));
  EXPECT_EQ(a.counters().restarts, 1u);
  // The write must reach the new socket at index 1, not the closed one.
  ASSERT_EQ(a.send(1, pattern(30, 5)), ZU_Status_SUCCESS);
  ASSERT_TRUE(restarted.receive(&got));
  EXPECT_EQ(got, RawNode::datagram(0, ROUTER_LABELED_MESSAGE, 30, pattern(30, 5)));
}

// The router answers a query down the stack at once: a hello that arrives
// while the layers above are still being enabled goes up as a query only
// once they are.
TEST(MailslotBinding, AQueryWaitsUntilTheStackAboveIsEnabled) {
  Group group;
  RawNode raw(group, 1);
  Node a(group);
  // Enables the binding alone, through its operations, so its thread runs while the layer above is
  // still disabled.
  ASSERT_EQ(zu_get_media_binding_message_queue()->enable(a.binding()), ZU_Status_SUCCESS);
  std::vector<uint8_t> got;
  // The greeting proves that the binding is running, so the hello sent next does reach it.
  ASSERT_TRUE(raw.receive(&got));
  ASSERT_TRUE(raw.send_hello(0));
  // Gives the binding time to pass the query up too early, if it were going to.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(a.heard_query_from(1));
  ASSERT_EQ(a.enable(), ZU_Status_SUCCESS);  // the layer above, now
  EXPECT_TRUE(eventually([&] { return a.heard_query_from(1); }));
  // The held query is delivered once: neither lost nor repeated when the stack comes up.
  EXPECT_EQ(a.senders_of(ROUTER_REGISTRATION_QUERY).size(), 1u);
}

TEST(MailslotBinding, ANodeThatComesBackAtALowerIndexIsHeard) {
  Group group;
  Node a(group), b(group);
  ASSERT_EQ(a.enable(), ZU_Status_SUCCESS);
  ASSERT_EQ(b.enable(), ZU_Status_SUCCESS);
  // Both sides must know each other first; otherwise the writes below would not meet a peer that
  // has gone.
  ASSERT_TRUE(eventually([&] { return a.heard_query_from(1) && b.heard_query_from(0); }));
  ASSERT_EQ(a.disable(), ZU_Status_SUCCESS);
  // Gone: a broadcast that meets it fails, and its disconnect goes up.
  EXPECT_EQ(b.send(kAll, pattern(10, 1)), ZU_Status_PORT_ERROR);
  EXPECT_EQ(b.send(0, pattern(10, 1)), ZU_Status_PORT_ERROR);
  // Two writes failed, yet a single disconnect goes up, because the first failure already marks
  // the peer as gone.
  ASSERT_TRUE(eventually([&] { return b.senders_of(ROUTER_DISCONNECT_MESSAGE).size() == 1; }));
  ASSERT_EQ(a.enable(), ZU_Status_SUCCESS);
  // B still holds 1, so the lowest free index is 0 again and A returns under its old name.
  ASSERT_EQ(a.index(), 0);
  // Recorders keep their frames across disable and enable, so these are totals: one query from the
  // first meeting and one from this.
  ASSERT_TRUE(eventually([&] { return b.senders_of(ROUTER_REGISTRATION_QUERY).size() == 2; }));
  ASSERT_TRUE(eventually([&] { return a.senders_of(ROUTER_REGISTRATION_QUERY).size() == 2; }));
  ASSERT_EQ(a.send(1, pattern(11, 2)), ZU_Status_SUCCESS);
  ASSERT_EQ(b.send(0, pattern(12, 3)), ZU_Status_SUCCESS);
  EXPECT_TRUE(eventually([&] { return labeled_from(b, 0).size() == 1; }));
  EXPECT_TRUE(eventually([&] { return labeled_from(a, 1).size() == 1; }));

  // The same without the write that found it gone: B hears the second hello
  // of index 0 and takes it for a restart.
  ASSERT_EQ(a.disable(), ZU_Status_SUCCESS);
  ASSERT_EQ(a.enable(), ZU_Status_SUCCESS);
  ASSERT_TRUE(eventually([&] { return b.senders_of(ROUTER_DISCONNECT_MESSAGE).size() == 2; }));
  ASSERT_TRUE(eventually([&] { return b.senders_of(ROUTER_REGISTRATION_QUERY).size() == 3; }));
  // The earlier return did not count as a restart, since B had already found index 0 gone. Only
  // the second return, which B learned of from the hello, does.
  EXPECT_EQ(b.counters().restarts, 1u);
  ASSERT_EQ(b.send(0, pattern(13, 4)), ZU_Status_SUCCESS);
  EXPECT_TRUE(eventually([&] { return labeled_from(a, 1).size() == 2; }));
  // The greetings settle: no more hellos than one per incarnation each way.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // B stayed enabled throughout, so its count covers all three enables of A: the first one and the
  // two returns.
  EXPECT_EQ(b.counters().hellos_sent, 3u);
}

TEST(MailslotBinding, DeleteOfAnEnabledLayerGivesItsNameUp) {
  Group group;
  auto a = std::make_unique<Node>(group);
  ASSERT_EQ(a->enable(), ZU_Status_SUCCESS);
  const std::string name = "qor.mailslot." + group.base + "0";
  EXPECT_TRUE(mailslot_listed(name));
  // Deleted without a disable.
  ZU_Router_Protocol_Type binding = a->binding();
  // The top layer is detached first so that it no longer refers to the binding about to be
  // deleted.
  ASSERT_EQ(ZU_Router_Protocol_Unbind(a->top()), ZU_Status_SUCCESS);
  ASSERT_EQ(ZU_Router_Protocol_Delete(binding), ZU_Status_SUCCESS);
  // Checked without waiting: the name must be free by the time delete returns, or the next enable
  // could not take index 0.
  EXPECT_FALSE(mailslot_listed(name));
  Node b(group);
  ASSERT_EQ(b.enable(), ZU_Status_SUCCESS);
  EXPECT_EQ(b.index(), 0);
  // The node's destructor takes down whatever binding it still holds. Clearing the pointer keeps
  // it from deleting this one a second time.
  a->forget_binding();
}

TEST(MailslotBinding, InitializeRefusesWhatTheGroupCannotBe) {
  struct Case {
    const char *what;
    uint16_t node_count;
    uint32_t maximum_size;
    ZU_Status expected;
  };
  // The limits from both sides. An index is one character of the name, which allows 208 nodes and
  // refuses 209. A hello is 4 bytes of index, 8 of header and a 4-byte word, so 16 bytes is the
  // smallest maximum and 15 is refused. A size beyond what a local datagram can carry gets a
  // status of its own.
  const Case cases[] = {
      {"no nodes", 0, 1024, ZU_Status_INVALID_PARAMETER},
      {"more nodes than characters", 209, 1024, ZU_Status_INVALID_PARAMETER},
      {"a hello does not fit", 3, 15, ZU_Status_INVALID_PARAMETER},
      {"no local datagram is that long", 3, 1u << 30, ZU_Status_TOO_BIG},
      {"the most nodes", 208, 16, ZU_Status_SUCCESS},
  };
  for (const Case &c : cases) {
    Group group;
    group.node_count = c.node_count;
    group.maximum_size = c.maximum_size;
    const auto record = group.record();
    // Starts at a value that no case expects, so a create that leaves the status unwritten fails
    // the comparison.
    ZU_Status status = 99;
    ZU_Router_Protocol_Type layer =
        ZU_Router_Protocol_Create(zu_get_media_binding_message_queue(), &record, &status);
    EXPECT_EQ(status, c.expected) << c.what;
    // Status and result must agree: a refused create returns no layer, so there is nothing to
    // delete.
    EXPECT_EQ(layer != nullptr, c.expected == ZU_Status_SUCCESS) << c.what;
    if (layer != nullptr) {
      EXPECT_EQ(ZU_Router_Protocol_Delete(layer), ZU_Status_SUCCESS);
    }
  }
  ZU_Status status = 99;
  EXPECT_EQ(ZU_Router_Protocol_Create(zu_get_media_binding_message_queue(), nullptr, &status),
            nullptr);
  EXPECT_EQ(status, ZU_Status_NULL_ARGUMENT);
}

TEST(MailslotBinding, ABaseNameOfThirtyTwoCharactersIsReadNoFurther) {
  // The record's base name fills its field without a terminator; the
  // thread name's pointer follows it.
  Group group;
  zu_media_binding_message_queue_configuration_structure record = group.record();
  // Fills the whole field before the base is copied over its start, so no null byte is left
  // anywhere in it.
  std::memset(record.base_name, 'q', sizeof record.base_name);
  std::memcpy(record.base_name, group.base.data(), group.base.size());
  char name[40];
  ASSERT_TRUE(qor_internal::mailslot_name(record.base_name, 2, name));
  // The prefix has 13 characters, the base gives at most 17 and the index one, so the name is 31
  // long and fits its array. A base of 8 characters is followed by nine of the filler here.
  const std::string expected =
      "qor.mailslot." + (group.base + std::string(32, 'q')).substr(0, 17) + "2";
  EXPECT_EQ(std::string(name), expected);
  // A shorter base ends at its terminator and is used whole.
  EXPECT_TRUE(qor_internal::mailslot_name("MQ", 0, name));
  EXPECT_EQ(std::string(name), "qor.mailslot.MQ0");
  // With 208 indices the last is 207, so this one has no character.
  EXPECT_FALSE(qor_internal::mailslot_name("MQ", 208, name));
  ZU_Status status = 99;
  ZU_Router_Protocol_Type layer =
      ZU_Router_Protocol_Create(zu_get_media_binding_message_queue(), &record, &status);
  // Create has to accept the same unterminated field.
  ASSERT_EQ(status, ZU_Status_SUCCESS);
  EXPECT_EQ(ZU_Router_Protocol_Delete(layer), ZU_Status_SUCCESS);
}

TEST(MailslotBinding, EnableRefusesAPoolWithoutABufferForAWholeDatagram) {
  Group group;
  // A datagram of 1024 bytes holds 4 of index and 8 of header, which leaves up to 1012 of data for
  // a pool buffer. This pool offers 1011. Creating and binding still succeed; enable is what
  // refuses.
  Node small(group, 8, group.maximum_size - 13);
  EXPECT_EQ(small.enable(), ZU_Status_TOO_BIG);
  EXPECT_EQ(small.index(), -1);
  // Exactly 1012 bytes is enough. Index 0 is free because the refused node took nothing.
  Node enough(group, 8, group.maximum_size - 12);
  EXPECT_EQ(enough.enable(), ZU_Status_SUCCESS);
  EXPECT_EQ(enough.index(), 0);
}

TEST(MailslotBinding, TransmitResults) {
  Group group;
  Node a(group), b(group);
  ASSERT_EQ(a.enable(), ZU_Status_SUCCESS);
  // Nobody greeted yet: a broadcast writes nothing and succeeds.
  EXPECT_EQ(a.send(kAll, pattern(10, 1)), ZU_Status_SUCCESS);
  ASSERT_EQ(b.enable(), ZU_Status_SUCCESS);
  ASSERT_TRUE(eventually([&] { return a.heard_query_from(1) && b.heard_query_from(0); }));

  EXPECT_EQ(zu_get_media_binding_message_queue()->transmit(a.binding(), nullptr),
            ZU_Status_PORT_ERROR);
  struct Case {
    const char *what;
    uint32_t to;
    uint32_t size;
    uint16_t header_length;
    ZU_Status expected;
  };
  // The largest frame is 4 + 8 + 1012 = 1024 bytes, and one byte more is refused. A destination
  // that cannot be reached is a port error, while a header that contradicts its buffer is an
  // invalid parameter.
  const Case cases[] = {
      {"to a peer", 1, 64, 8, ZU_Status_SUCCESS},
      {"the largest frame", 1, 1024 - 12, 8, ZU_Status_SUCCESS},
      {"one byte more", 1, 1024 - 11, 8, ZU_Status_PORT_ERROR},
      {"to the own index", 0, 8, 8, ZU_Status_PORT_ERROR},
      {"to no node", 3, 8, 8, ZU_Status_PORT_ERROR},
      {"header length below 8", 1, 8, 4, ZU_Status_INVALID_PARAMETER},
      {"frame beyond the buffer", 1, 8, 1040, ZU_Status_INVALID_PARAMETER},
      {"an empty frame", 1, 0, 0, ZU_Status_SUCCESS},
  };
  for (const Case &c : cases) {
    routerProtocolHeaderStructure *buffer = a.frame(c.to, pattern(c.size, 2));
    ASSERT_NE(buffer, nullptr);
    // The frame helper writes a header length of 8, so the case's own value is set afterwards.
    buffer->router_header.header_length = c.header_length;
    const uint32_t before = ZU_Router_Buffer_Get_Allocations(a.pool());
    const ZU_Status result = zu_get_media_binding_message_queue()->transmit(a.binding(), buffer);
    EXPECT_EQ(result, c.expected) << c.what;
    // Ownership follows the result: on failure the buffer is still the caller's to release, on
    // success the binding has already given it back to the pool.
    if (result != ZU_Status_SUCCESS) {
      ZU_Router_Buffer_Release(buffer);
    } else {
      EXPECT_EQ(ZU_Router_Buffer_Get_Allocations(a.pool()), before - 1) << c.what;
    }
  }
  // Two cases arrive as labeled frames, the 64-byte one and the largest. The empty frame succeeds
  // without adding one, and the broadcast sent before B was enabled never reached it.
  EXPECT_TRUE(eventually([&] { return labeled_from(b, 0).size() == 2; }));
  EXPECT_EQ(labeled_from(b, 0)[1].size(), 1024u - 12);
  // This layer is the bottom of the stack, so nothing can hand it a frame from below. The status
  // depends on the edition built.
  EXPECT_EQ(zu_get_media_binding_message_queue()->receive(a.binding(), nullptr),
#if QOR_OLDER_EDITION
            ZU_Status_PORT_ERROR
#else
            ZU_Status_WRONG_DIRECTION
#endif
  );
}

TEST(MailslotBinding, AFullQueueIsWaitedForUpToTheReadTimeout) {
  Group group;
  RawNode raw(group, 1);
  Node a(group);
  ASSERT_EQ(a.enable(), ZU_Status_SUCCESS);
  std::vector<uint8_t> got;
  // Taken out first, so that the queue then holds data frames alone and the order check can start
  // with them.
  ASSERT_TRUE(raw.receive(&got));  // the hello
  // The raw node reads nothing: its queue fills, and then a write waits for
  // the read timeout and fails.
  int sent = 0;
  while (a.send(1, pattern(32, uint8_t(sent))) == ZU_Status_SUCCESS && sent < 1000) ++sent;
  // The loop also stops at 1000 sends; reaching that would mean that the queue never filled.
  ASSERT_LT(sent, 1000);
  EXPECT_GT(a.counters().full_waits, 0u);
  // A write that meets a full queue goes once the node reads.
  std::thread reader([&] {
    // Shorter than the group's read timeout of 200 ms, so the write below is already waiting when
    // a place comes free.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::vector<uint8_t> one;
    raw.receive(&one);
  });
  EXPECT_EQ(a.send(1, pattern(32, 99)), ZU_Status_SUCCESS);
  // Joined before the main thread reads, so that two threads never take from the socket at once
  // and the order stays known.
  reader.join();
  // The reader took the first; the rest follow in order.
  for (int i = 1; i < sent; ++i) {
    ASSERT_TRUE(raw.receive(&got)) << i;
    EXPECT_EQ(got, RawNode::datagram(0, ROUTER_LABELED_MESSAGE, 32, pattern(32, uint8_t(i))));
  }
  // Directly after the last accepted frame comes the one that waited. The write that timed out
  // left nothing in the queue.
  ASSERT_TRUE(raw.receive(&got));
  EXPECT_EQ(got, RawNode::datagram(0, ROUTER_LABELED_MESSAGE, 32, pattern(32, 99)));
}

TEST(MailslotBinding, ADatagramThatFindsNoBufferIsDroppedAndTheNextTaken) {
  Group group;
  RawNode raw(group, 1);
  Node a(group, 4);
  // Every buffer of the pool is out when the thread starts reading.
  std::vector<routerProtocolHeaderStructure *> held;
  // Takes buffers until none is left. The variant that does not wait is needed, as the loop ends
  // on a null from the empty pool.
  while (auto *buffer = qor_internal::obtain_buffer_without_waiting(a.pool(), 8))
    held.push_back(buffer);
  ASSERT_EQ(held.size(), 4u);
  ASSERT_EQ(a.enable(), ZU_Status_SUCCESS);
  std::vector<uint8_t> got;
  ASSERT_TRUE(raw.receive(&got));  // a hello needs no buffer
  ASSERT_TRUE(raw.send_raw(0, RawNode::datagram(1, ROUTER_LABELED_MESSAGE, 4, pattern(4, 1))));
  // The buffers may go back only after the drop is counted; released earlier, they could let this
  // datagram through.
  ASSERT_TRUE(eventually([&] { return a.counters().no_buffer == 1; }));
  for (auto *buffer : held) ZU_Router_Buffer_Release(buffer);
  ASSERT_TRUE(raw.send_raw(0, RawNode::datagram(1, ROUTER_LABELED_MESSAGE, 4, pattern(4, 2))));
  ASSERT_TRUE(eventually([&] { return labeled_from(a, 1).size() == 1; }));
  // The first frame recorded has seed 2: the dropped datagram is lost, not kept for later.
  EXPECT_EQ(labeled_from(a, 1)[0], pattern(4, 2));
  EXPECT_EQ(a.counters().no_buffer, 1u);
}

TEST(MailslotBinding, SendersWhileNodesComeAndGo) {
  Group group;
  // Shortens how long a sender can be held by a full queue, so the rounds keep moving.
  group.read_timeout = 20;
  Node a(group, 256), b(group), c(group);
  ASSERT_EQ(a.enable(), ZU_Status_SUCCESS);
  std::atomic<bool> done{false};
  std::atomic<uint64_t> sent{0};
  std::vector<std::thread> senders;
  for (uint32_t s = 0; s < 4; ++s)
    senders.emplace_back([&, s] {
      while (!done.load()) {
        // Senders 0 and 2 write to index 1, sender 1 to index 2 and sender 3 to everyone.
        const uint32_t to = s == 3 ? kAll : 1 + s % 2;
        // Failures are expected while a peer is away, so they are not checked, just left out of
        // the count.
        if (a.send(to, pattern(16 + s, uint8_t(s))) == ZU_Status_SUCCESS) sent.fetch_add(1);
      }
    });
  // A keeps index 0 throughout, so in each round B takes 1 and C takes 2, under names that the
  // senders are writing to at that moment.
  for (int round = 0; round < 15; ++round) {
    ASSERT_EQ(b.enable(), ZU_Status_SUCCESS);
    ASSERT_EQ(c.enable(), ZU_Status_SUCCESS);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(c.disable(), ZU_Status_SUCCESS);
    ASSERT_EQ(b.disable(), ZU_Status_SUCCESS);
  }
  done.store(true);
  for (auto &sender : senders) sender.join();
  EXPECT_GT(sent.load(), 0u);
  // Every disconnect of a node heard went up; none of a frame went astray.
  for (const auto &frame : b.recorder().frames())
    if (frame.header.type == ROUTER_LABELED_MESSAGE) {
      // A is the sole sender of labeled frames, so any other address would mean a mixed-up frame.
      EXPECT_EQ(frame.media_address, 0u);
    }
}

}  // namespace
