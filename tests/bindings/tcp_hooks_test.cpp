// The TCP binding's hooks: the socket event callback, the socket hook table
// and the message plug-in, each called where and with what the binding
// promises, and what they hand back is used within the areas the binding
// reads into.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "tcp_test_support.hpp"

namespace {

using namespace tcp_test;
using std::chrono::milliseconds;
using std::chrono::seconds;

// What the hooks saw; one test at a time uses it.
struct Seen {
  // Covers events, areas and parameter, which hooks may write while a test is running. The two
  // counters are atomic instead, and kept is read without the lock, right after the transmit call
  // in which the hook set it.
  std::mutex guard;
  std::vector<uint32_t> events;
  std::vector<void *> areas;
  std::atomic<uint32_t> sends{0};
  std::atomic<uint32_t> filtered{0};
  routerProtocolHeaderStructure *kept = nullptr;  // a buffer a hook took over
  uintptr_t parameter = 0;
  void reset() {
    std::lock_guard lock(guard);
    events.clear();
    areas.clear();
    sends = 0;
    filtered = 0;
    kept = nullptr;
    parameter = 0;
  }
};
Seen seen;

// Records the codes in order of arrival, so a test can compare the whole sequence. A reader must
// take the same guard and let go of it before a node shuts down, since closing sockets calls back
// in here.
void on_event(port_Socket_Type *, uint32_t code) {
  std::lock_guard lock(seen.guard);
  seen.events.push_back(code);
}

// Fixed size asked for the hook's area. Together with a plug-in size of 100 it gives the 148 bytes
// that the size case looks for.
uint32_t hook_size(const tcp_media_binding_configuration_structure *) { return 48; }
void hook_initialize(void *area, uintptr_t parameter) {
  std::lock_guard lock(seen.guard);
  seen.areas.push_back(area);
  seen.parameter = parameter;
}
int32_t hook_send(void *area, port_Socket_Type *socket, const void *data, uint32_t length) {
  {
    // The lock is held only for the bookkeeping, so that the socket call below runs without it.
    std::lock_guard lock(seen.guard);
    seen.areas.push_back(area);
  }
  seen.sends.fetch_add(1);
  // MSG_NOSIGNAL turns a write to a closed peer into an error rather than a SIGPIPE that would end
  // the test process. MSG_DONTWAIT makes a full socket return -1 at once instead of blocking the
  // caller.
  return static_cast<int32_t>(::send(static_cast<int>(*socket), data, length,
                                     MSG_NOSIGNAL | MSG_DONTWAIT));
}

// The slots are positional: the size function is first, the initializer second and the send
// function tenth. Moving an entry would hand the function to another slot, so keep the nulls in
// step with the table's declaration.
const tcp_binding_socket_hooks kSizedHooks = {hook_size, hook_initialize, nullptr, nullptr,
                                              nullptr,   nullptr,         nullptr, nullptr,
                                              nullptr,   hook_send,       nullptr, nullptr,
                                              nullptr,   nullptr};
// Same table without the size function. It must add nothing to the layer's size, and its hooks are
// then called with a null area.
const tcp_binding_socket_hooks kUnsizedHooks = {nullptr, hook_initialize, nullptr, nullptr,
                                                nullptr, nullptr,         nullptr, nullptr,
                                                nullptr, hook_send,       nullptr, nullptr,
                                                nullptr, nullptr};

// ---- plug-in functions ----------------------------------------------------------

void keep_buffer(tcp_binding_plugin_parameters *record, tcp_binding_plugin_context *) {
  seen.kept = record->buffer;
  // A null buffer in the record tells the binding that the hook has taken ownership. From here the
  // test has to release seen.kept, or the pool still counts it as allocated.
  record->buffer = nullptr;
}
// Replaces the frame with one of its own buffers.
void replace_buffer(tcp_binding_plugin_parameters *record, tcp_binding_plugin_context *context) {
  routerProtocolHeaderStructure *other = ZU_Router_Buffer_Obtain(context->pool, 4);
  ZU_Router_Set_Message_Header(&other->router_header, ROUTER_LABELED_MESSAGE, 0, 8, 4);
  std::memset(ZU_Router_Buffer_Get_Buffer(other), 0xCC, 4);
  other->data_size = 4;
  // Done last, once the header fields are set, because record->frame points straight at this
  // header and its bytes go out as they stand.
  ZU_Router_Set_Endian(&other->router_header);
  seen.kept = record->buffer;  // the caller's, which the test releases
  // Ownership crosses over here: the replacement now belongs to the binding, which releases it
  // even when the send fails. The length of 12 is the 8-byte header plus the 4 data bytes.
  record->buffer = other;
  record->frame = reinterpret_cast<uint8_t *>(&other->router_header);
  record->length = 12;
}
// The first byte of a frame is its message type. Other types pass untouched, so the hello exchange
// that Joined depends on still works with this filter installed.
void drop_labeled(tcp_binding_plugin_parameters *record, tcp_binding_plugin_context *) {
  if (record->frame[0] == ROUTER_LABELED_MESSAGE) {
    seen.filtered.fetch_add(1);
    record->buffer = nullptr;
  }
}
// Only labeled frames are emptied. Emptying all of them would also hold back the node's hello, and
// Joined would never read its 16 bytes.
void write_nothing_labeled(tcp_binding_plugin_parameters *record, tcp_binding_plugin_context *) {
  if (record->frame[0] == ROUTER_LABELED_MESSAGE) record->length = 0;
}
// Frames of a fixed 12 bytes (an 8-byte header and 4 data bytes), read into
// a buffer it obtains once the header is in.
void fixed_frames(tcp_binding_plugin_parameters *record, tcp_binding_plugin_context *context) {
  // Acts once per frame, when exactly the header is in and no buffer is attached. On a later call
  // for the same frame the buffer is set, so the record stays as it is and the limit of 12 stands.
  if (record->length == 8 && record->buffer == nullptr) {
    routerProtocolHeaderStructure *buffer = ZU_Router_Buffer_Obtain(context->pool, 4);
    uint8_t *frame = reinterpret_cast<uint8_t *>(&buffer->router_header);
    // The header bytes move into the new buffer so that the remaining 4 bytes, read up to the
    // limit of 12, land directly behind them and the frame is contiguous.
    std::memcpy(frame, record->frame, 8);
    ZU_Router_Check_Endian(&buffer->router_header);
    record->buffer = buffer;
    record->frame = frame;
    record->limit = 12;
  }
}
// Asks for more bytes than the area it names holds.
void overreach(tcp_binding_plugin_parameters *record, tcp_binding_plugin_context *) {
  record->limit = 4096;
}
void setup_overreach(tcp_binding_plugin_parameters *record, tcp_binding_plugin_context *) {
  if (record->flag == 1) record->limit = 64;
}

// Fills the five function slots, with a size of 0 and the two slots after it null. Settings keeps
// only the plug-in's address, so the caller's object must outlive the node; the cases declare it
// before the node for that reason.
tcp_binding_message_plugin plugin_with(tcp_binding_plugin_function transmit,
                                       tcp_binding_plugin_function send,
                                       tcp_binding_plugin_function setup,
                                       tcp_binding_plugin_function stream,
                                       tcp_binding_plugin_function filter) {
  return {0, nullptr, nullptr, transmit, send, setup, stream, filter};
}

// One node and a plain peer that has joined it.
struct Joined {
  std::vector<std::unique_ptr<Node>> all;
  std::unique_ptr<Peer> peer;
  // Stays -1 when the node did not start or the peer was not accepted. Cases check it before
  // calling node(), which would otherwise index an empty vector.
  int index = -1;
  // GoogleTest's ASSERT macros return from the function and cannot be used in a constructor, so
  // failures are recorded with EXPECT and the caller learns of them through index. The peer's
  // hello is handled asynchronously, hence the polling for its entry.
  explicit Joined(const Settings &settings, bool wait_for_hello = true) : all(nodes(1, settings)) {
    EXPECT_EQ(all.size(), 1u);
    if (all.empty()) return;
    peer = std::make_unique<Peer>(all[0]->port());
    if (wait_for_hello) {
      EXPECT_EQ(peer->read(16).size(), 16u);
    }
    peer->write(hello(44000));
    EXPECT_TRUE(eventually([&] { return all[0]->index_of(44000) >= 0; }));
    index = all[0]->index_of(44000);
  }
  Node &node() { return *all[0]; }
};

// The next labeled frame the peer gets (binding messages skipped), or
// nothing within the limit.
Bytes next_labeled(Peer &peer, milliseconds limit = milliseconds(10000)) {
  // One deadline for the whole search: each skipped binding message shortens the wait for the next
  // frame. With a limit of 300 ms, steady binding traffic cannot stretch the call much beyond
  // that.
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    const Bytes f = peer.next_frame(std::chrono::duration_cast<milliseconds>(
        until - std::chrono::steady_clock::now()));
    // Anything shorter than the 8-byte header means no full frame came, which callers see as an
    // empty result.
    if (f.size() < 8) return {};
    if (f[0] == ROUTER_LABELED_MESSAGE) return f;
  }
  return {};
}

struct HookCase {
  const char *name;
  std::function<void()> run;
};

const HookCase kHookCases[] = {
    {"no hooks: the size adds nothing for them",
     [] {
       tcp_media_binding_configuration_structure record{};
       record.NUM_DYNAMIC_NODES = 4;
       const auto *operations = zu_get_media_binding_tcp_socket();
       const uint32_t bare = operations->size(&record);
       record.socket_hooks = &kUnsizedHooks;
       EXPECT_EQ(operations->size(&record), bare);
       const tcp_binding_message_plugin empty{};
       record.message_plugin = &empty;
       EXPECT_EQ(operations->size(&record), bare);
       tcp_binding_message_plugin sized{};
       sized.size = 100;
       record.message_plugin = &sized;
       record.socket_hooks = &kSizedHooks;
       // 48 bytes for the hooks plus 100 for the plug-in. The comparison is a lower bound, which
       // leaves the binding free to round the areas up.
       EXPECT_GE(operations->size(&record), bare + 148);
     }},
    {"the event callback hears of the datagram and listening sockets, each connection "
     "and each close",
     [] {
       Settings settings;
       settings.callback = on_event;
       {
         // The inner scope destroys the node before the events are compared, so the closes of its
         // own sockets are already in the list.
         Joined joined(settings);
         ASSERT_GE(joined.index, 0);
         joined.peer->close_now();
         ASSERT_TRUE(eventually([&] { return joined.node().peers().empty(); }));
       }
       std::lock_guard lock(seen.guard);
       // Code 2 is the datagram socket, 0 the listening one, 1 the peer's connection. The three 3s
       // are the closes of those three sockets: the connection's when the peer leaves, the others
       // at shutdown.
       EXPECT_EQ(seen.events, (std::vector<uint32_t>{2, 0, 1, 3, 3, 3}));
     }},
    {"a hook table with a size slot gets its area inside the layer and the parameter; "
     "one without gets a null area",
     [] {
       for (const tcp_binding_socket_hooks *hooks : {&kSizedHooks, &kUnsizedHooks}) {
         seen.reset();
         Settings settings;
         settings.hooks = hooks;
         settings.hook_parameter = 0x5EED;
         Joined joined(settings);
         ASSERT_GE(joined.index, 0);
         ASSERT_EQ(joined.node().send({1, 2, 3}, joined.index), ZU_Status_SUCCESS);
         EXPECT_EQ(joined.peer->next_frame(), kAck);
         EXPECT_GE(seen.sends.load(), 2u);  // the hello, the acknowledgement, the message
         // Declared after joined, so it is released first. Holding it while the node shuts down
         // could block a hook that wants the same guard.
         std::lock_guard lock(seen.guard);
         EXPECT_EQ(seen.parameter, 0x5EEDu);
         ASSERT_FALSE(seen.areas.empty());
         for (void *area : seen.areas) {
           if (hooks == &kUnsizedHooks) {
             EXPECT_EQ(area, nullptr);
           } else {
             const auto *layer = reinterpret_cast<const uint8_t *>(
                 zu_router_protocol_private_data(joined.node().binding()));
             EXPECT_TRUE(area > layer && static_cast<const uint8_t *>(area) <
                                              layer + zu_get_media_binding_tcp_socket()->size(
                                                          &joined.node().record()));
           }
         }
       }
     }},
    {"a transmit hook that keeps the buffer: nothing is sent, transmit gives 0, the "
     "binding releases nothing",
     [] {
       seen.reset();
       const tcp_binding_message_plugin plugin =
           plugin_with(keep_buffer, nullptr, nullptr, nullptr, nullptr);
       Settings settings;
       settings.plugin = &plugin;
       Joined joined(settings);
       ASSERT_GE(joined.index, 0);
       routerProtocolHeaderStructure *buffer = joined.node().message({1}, joined.index);
       ASSERT_EQ(ZU_Router_Protocol_Transmit(joined.node().top(), buffer), ZU_Status_SUCCESS);
       EXPECT_EQ(seen.kept, buffer);
       // Exactly one allocation left shows that the binding did not release the kept buffer; the
       // release below then belongs to the test.
       EXPECT_EQ(ZU_Router_Buffer_Get_Allocations(joined.node().pool()), 1u);
       ZU_Router_Buffer_Release(seen.kept);
       EXPECT_TRUE(next_labeled(*joined.peer, milliseconds(300)).empty());
     }},
    {"a transmit hook's replacement is sent; when the send fails the binding releases it, "
     "gives 0 and counts it",
     [] {
       seen.reset();
       const tcp_binding_message_plugin plugin =
           plugin_with(replace_buffer, nullptr, nullptr, nullptr, nullptr);
       Settings settings;
       settings.plugin = &plugin;
       Joined joined(settings);
       ASSERT_GE(joined.index, 0);
       routerProtocolHeaderStructure *buffer = joined.node().message({1}, joined.index);
       ASSERT_EQ(ZU_Router_Protocol_Transmit(joined.node().top(), buffer), ZU_Status_SUCCESS);
       ZU_Router_Buffer_Release(seen.kept);
       EXPECT_EQ(next_labeled(*joined.peer), frame(ROUTER_LABELED_MESSAGE, {0xCC, 0xCC, 0xCC, 0xCC}));
       // To an entry nobody holds: the send fails.
       buffer = joined.node().message({1}, 5);
       // Transmit still reports success, because the buffer that could not be sent was not the
       // caller's. The loss shows only in the lost_replacements counter.
       ASSERT_EQ(ZU_Router_Protocol_Transmit(joined.node().top(), buffer), ZU_Status_SUCCESS);
       ZU_Router_Buffer_Release(seen.kept);
       EXPECT_EQ(joined.node().counters().lost_replacements, 1u);
       EXPECT_EQ(ZU_Router_Buffer_Get_Allocations(joined.node().pool()), 0u);
     }},
    {"a receive filter that clears the buffer: nothing goes up and the buffer returns",
     [] {
       seen.reset();
       const tcp_binding_message_plugin plugin =
           plugin_with(nullptr, nullptr, nullptr, nullptr, drop_labeled);
       Settings settings;
       settings.plugin = &plugin;
       Joined joined(settings);
       ASSERT_GE(joined.index, 0);
       ASSERT_TRUE(joined.peer->write(frame(ROUTER_LABELED_MESSAGE, {1, 2})));
       ASSERT_TRUE(joined.peer->write(frame(ROUTER_BINDING_MESSAGE + 10, {3})));
       // The second frame follows the dropped one on the same stream, so once it has gone up the
       // labeled frame has had its turn, and its absence means something.
       ASSERT_TRUE(eventually([&] { return joined.node().recorder().count() >= 1; }));
       ASSERT_TRUE(eventually([&] { return seen.filtered.load() == 1; }));
       EXPECT_TRUE(joined.node().frames_of(ROUTER_LABELED_MESSAGE).empty());
       EXPECT_TRUE(eventually([&] { return joined.node().counters().filtered == 1; }));
       EXPECT_TRUE(joined.node().settles());
     }},
    {"a send hook that writes nothing: the send counts as done and nothing is written",
     [] {
       const tcp_binding_message_plugin plugin =
           plugin_with(nullptr, write_nothing_labeled, nullptr, nullptr, nullptr);
       Settings settings;
       settings.plugin = &plugin;
       Joined joined(settings);
       ASSERT_GE(joined.index, 0);
       EXPECT_EQ(joined.node().send({1}, joined.index), ZU_Status_SUCCESS);
       ASSERT_EQ(joined.node().send({2}, ZU_ROUTER_MEDIA_ADDRESS_ALL, 0), ZU_Status_SUCCESS);
       EXPECT_TRUE(next_labeled(*joined.peer, milliseconds(300)).empty());
     }},
    {"a stream hook frames the stream itself; the buffer it leaves in the record goes up",
     [] {
       const tcp_binding_message_plugin plugin =
           plugin_with(nullptr, nullptr, nullptr, fixed_frames, nullptr);
       Settings settings;
       settings.plugin = &plugin;
       auto all = nodes(1, settings);
       ASSERT_EQ(all.size(), 1u);
       // A bare peer that sends no hello, since the plug-in takes every frame as 12 bytes. The
       // five frames go out as one 60-byte write, so the node has to find the boundaries itself.
       Peer peer(all[0]->port());
       ASSERT_TRUE(peer.ok());
       Bytes stream;
       for (uint8_t i = 0; i < 5; ++i) {
         const Bytes f = frame(ROUTER_LABELED_MESSAGE, {i, i, i, i});
         stream.insert(stream.end(), f.begin(), f.end());
       }
       ASSERT_TRUE(peer.write(stream));
       ASSERT_TRUE(eventually([&] { return all[0]->frames_of(ROUTER_LABELED_MESSAGE).size() == 5; }));
       for (uint8_t i = 0; i < 5; ++i)
         EXPECT_EQ(all[0]->frames_of(ROUTER_LABELED_MESSAGE)[i].data, (Bytes{i, i, i, i}));
     }},
    {"a stream hook or a set-up hook naming more than its area holds: the connection "
     "is closed",
     [] {
       const tcp_binding_message_plugin stream =
           plugin_with(nullptr, nullptr, nullptr, overreach, nullptr);
       const tcp_binding_message_plugin setup =
           plugin_with(nullptr, nullptr, setup_overreach, nullptr, nullptr);
       for (const tcp_binding_message_plugin *plugin : {&stream, &setup}) {
         Settings settings;
         settings.plugin = plugin;
         auto all = nodes(1, settings);
         ASSERT_EQ(all.size(), 1u);
         Peer peer(all[0]->port());
         ASSERT_TRUE(peer.ok());
         // The bytes give the stream hook something to be called on. The result is not checked, as
         // the set-up hook may have had the connection closed already.
         peer.write(Bytes(64, 0x11));
         EXPECT_TRUE(peer.closed_by_node());
         ASSERT_TRUE(eventually([&] { return all[0]->counters().broken_streams >= 1; }));
         EXPECT_TRUE(all[0]->settles());
       }
     }},
};

// The cases share one Seen, so it is cleared before each. A failed ASSERT only leaves that case's
// lambda, and the remaining cases still run, with the trace naming the one that failed.
TEST(TcpHooks, Cases) {
  for (const auto &c : kHookCases) {
    SCOPED_TRACE(c.name);
    seen.reset();
    c.run();
  }
}

}  // namespace
