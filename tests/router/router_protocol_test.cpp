// The protocol stack framework: creating layers, linking them, enabling and
// disabling stacks, passing buffers, deleting; and the router message header.
#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "qor/zu_object.h"
#include "qor/zu_router_protocol.h"
#include "router/router_message_header.hpp"

namespace {

using Buffer = routerProtocolHeaderStructure;

// What every probe layer does, written into one log shared by a stack.
struct CallLog {
  // Guards entries: add and take both hold it, so a log can be shared by several layers and read
  // by the test without a torn vector.
  std::mutex mutex;
  std::vector<std::string> entries;
  void add(const std::string &entry) {
    std::lock_guard lock(mutex);
    entries.push_back(entry);
  }
  // Moves the entries out and leaves the log empty, so an expectation sees just the calls made
  // since the previous take. Tests call it with the result ignored to drop setup noise.
  std::vector<std::string> take() {
    std::lock_guard lock(mutex);
    return std::exchange(entries, {});
  }
};

// The configuration of a probe layer, owned by the test. Transmit and
// receive answer with the configured result; a 0 means the probe took the
// buffer, which it then releases.
struct Probe {
  // Second half of a log entry: the tag "top" gives "enable:top", which is how a test tells layers
  // apart in a shared log.
  std::string tag;
  // May stay null, in which case the operations skip logging; tests that need just the counters
  // use a Probe without a log.
  CallLog *log = nullptr;
  // The five results from here to transmit_result and receive_result are returned to the framework
  // unchanged, so a test can pick an odd number such as 77 and look for it in the answer of the
  // outer call.
  ZU_Status initialize_result = 0;
  ZU_Status enable_result = 0;
  ZU_Status disable_result = 0;
  ZU_Status destroy_result = 0;
  ZU_Status transmit_result = 0;
  ZU_Status receive_result = 0;
  bool pass_on = false;  // transmit and receive hand the buffer on instead
  // The counters are atomic because the threaded test drives one probe from four threads at once.
  // This also makes Probe immovable, so collections hold it through unique_ptr.
  std::atomic<int> destroys{0};
  std::atomic<int> transmits{0};
  std::atomic<int> receives{0};
};

// The private data of a probe layer is a single slot holding a Probe pointer, hence the double
// pointer. It works just for layers made with probe_module, since other modules reserve different
// private data.
Probe *probe_of(ZU_Router_Protocol_Type layer) {
  return *static_cast<Probe **>(zu_router_protocol_private_data(layer));
}

// Reserves room for the pointer, not for the Probe itself. The Probe stays with the test and must
// outlive the layer, because destroy still reads it.
uint32_t probe_size(const void *) { return sizeof(Probe *); }
// Stores the probe before returning the configured result, so that after a failing initialize the
// destroy operation still finds it and can log and count the cleanup.
ZU_Status probe_initialize(ZU_Router_Protocol_Type layer, const void *configuration) {
  // The configuration arrives as const, but the probe's counters are changed through this pointer;
  // the tests pass non-const Probe objects, so casting const away is allowed.
  auto *probe = static_cast<Probe *>(const_cast<void *>(configuration));
  *static_cast<Probe **>(zu_router_protocol_private_data(layer)) = probe;
  if (probe->log != nullptr) probe->log->add("initialize:" + probe->tag);
  return probe->initialize_result;
}
// Records the call before answering, so a failing enable also shows up in the log. The tests use
// this to see at which layer a walk stopped.
ZU_Status probe_enable(ZU_Router_Protocol_Type layer) {
  Probe *probe = probe_of(layer);
  if (probe->log != nullptr) probe->log->add("enable:" + probe->tag);
  return probe->enable_result;
}
ZU_Status probe_disable(ZU_Router_Protocol_Type layer) {
  Probe *probe = probe_of(layer);
  if (probe->log != nullptr) probe->log->add("disable:" + probe->tag);
  return probe->disable_result;
}
ZU_Status probe_destroy(ZU_Router_Protocol_Type layer) {
  Probe *probe = probe_of(layer);
  // An empty slot means no probe was stored, so there is nothing to count or log.
  if (probe == nullptr) return 0;
  ++probe->destroys;
  if (probe->log != nullptr) probe->log->add("destroy:" + probe->tag);
  return probe->destroy_result;
}
// Has three outcomes. With pass_on the answer of the layer below is returned as is, and with it
// the say over who owns the buffer. Otherwise a 0 means the buffer was released here, and a
// non-zero result leaves it untouched for the caller. The count rises before the choice, so
// refusals are counted too.
ZU_Status probe_transmit(ZU_Router_Protocol_Type layer, Buffer *buffer) {
  Probe *probe = probe_of(layer);
  ++probe->transmits;
  if (probe->pass_on) return ZU_Router_Protocol_Send_Down_Stack(layer, buffer);
  // Releasing on a non-zero answer as well would release the buffer twice, because callers release
  // what was refused.
  if (probe->transmit_result == 0) ZU_Router_Buffer_Release(buffer);
  return probe->transmit_result;
}
// Mirror of probe_transmit for the upward direction: pass_on goes to the upper layer, and
// ownership follows the result in the same way.
ZU_Status probe_receive(ZU_Router_Protocol_Type layer, Buffer *buffer) {
  Probe *probe = probe_of(layer);
  ++probe->receives;
  if (probe->pass_on) return ZU_Router_Protocol_Send_Up_Stack(layer, buffer);
  if (probe->receive_result == 0) ZU_Router_Buffer_Release(buffer);
  return probe->receive_result;
}

zu_router_protocol_operations_structure make_probe_module() {
  // Empty braces null the whole table first. Seven slots are filled below, so in the edition whose
  // table has nine pointers the other two stay null.
  zu_router_protocol_operations_structure module{};
  module.size = probe_size;
  module.initialize = probe_initialize;
  module.enable = probe_enable;
  module.disable = probe_disable;
  module.destroy = probe_destroy;
  module.transmit = probe_transmit;
  module.receive = probe_receive;
  return module;
}

// Layers keep the address of this table in their operations field, so it needs to live as long as
// the layers do; at namespace scope it lasts for the whole run.
const zu_router_protocol_operations_structure probe_module = make_probe_module();

// Makes a fresh pool that the caller must delete. The configuration is static, so its address
// stays valid after the return. The check is an EXPECT because the fatal ASSERT form cannot be
// used in a function that returns a value.
ZU_Router_Buffer_Type make_pool() {
  static const zu_router_buffer_pool_entry entries[] = {{8, 256}};
  static const zu_router_buffer_configuration_structure configuration{1, entries};
  ZU_Status status = 0;
  ZU_Router_Buffer_Type pool =
      ZU_Router_Buffer_Create(zu_get_router_buffer_linkedlist(), &configuration, &status);
  EXPECT_NE(pool, nullptr);
  return pool;
}

// A stack of probe layers, top first, bound over one pool; deleted at the end
// (bottom up, after unbinding) unless the test did it.
class ProbeStack {
 public:
  // Works in two passes: first it creates the layers, then it links them, because Bind refuses
  // neighbours that are not live. With tags {"top", "bottom"}, index 0 is the top and index 1 the
  // bottom.
  explicit ProbeStack(std::vector<std::string> tags) {
    pool_ = make_pool();
    for (const std::string &tag : tags) {
      // Layers hold raw Probe pointers. Allocating each probe separately keeps its address fixed
      // while the vector grows.
      probes_.push_back(std::make_unique<Probe>());
      probes_.back()->tag = tag;
      probes_.back()->log = &log_;
      // Starts at a value other than success, so a create that leaves the status unwritten fails
      // the check.
      ZU_Status status = 99;
      layers_.push_back(ZU_Router_Protocol_Create(&probe_module, probes_.back().get(), &status));
      EXPECT_EQ(status, ZU_Status_SUCCESS);
    }
    // The ends get null neighbours. For three layers, index 0 is bound with (null, layer 1), index
    // 1 with (layer 0, layer 2) and index 2 with (layer 1, null).
    for (size_t i = 0; i < layers_.size(); ++i) {
      ZU_Router_Protocol_Type upper = i == 0 ? nullptr : layers_[i - 1];
      ZU_Router_Protocol_Type lower = i + 1 == layers_.size() ? nullptr : layers_[i + 1];
      EXPECT_EQ(ZU_Router_Protocol_Bind(layers_[i], upper, lower, pool_), ZU_Status_SUCCESS);
    }
    // Drops the initialize entries, so tests start with an empty log.
    log_.take();
  }
  // The order matters: links go first, then layers, then the pool the layers were bound to. Tests
  // must have released their buffers by now, or the allocation count is not 0.
  ~ProbeStack() {
    // Get_Top_Of_Stack answers null for a deleted layer, so this asks whether layer 0 is still
    // alive before unbinding from it downward.
    if (!layers_.empty() && ZU_Router_Protocol_Get_Top_Of_Stack(layers_[0]) != nullptr)
      ZU_Router_Protocol_Unbind(layers_[0]);
    // Counts down with an unsigned index: for three layers it visits 2, 1, 0, and for none it does
    // not run. Results are ignored because a test may have deleted a layer already, which then
    // answers with an invalid handle.
    for (size_t i = layers_.size(); i-- > 0;) ZU_Router_Protocol_Delete(layers_[i]);
    EXPECT_EQ(ZU_Router_Buffer_Get_Allocations(pool_), 0u) << "a buffer was left out";
    EXPECT_EQ(ZU_Router_Buffer_Delete(pool_), ZU_Status_SUCCESS);
  }
  ZU_Router_Protocol_Type layer(size_t i) const { return layers_[i]; }
  Probe &probe(size_t i) { return *probes_[i]; }
  ZU_Router_Buffer_Type pool() const { return pool_; }
  CallLog &log() { return log_; }
  // The caller owns the buffer until an operation answers 0 for it; otherwise it must release the
  // buffer before the stack is destroyed.
  Buffer *obtain() { return ZU_Router_Buffer_Obtain(pool_, 16); }

 private:
  CallLog log_;
  ZU_Router_Buffer_Type pool_ = nullptr;
  // Parallel to layers_: the same index names a probe and its layer. The destructor body deletes
  // the layers before the members are destroyed, so destroy can still reach its probe.
  std::vector<std::unique_ptr<Probe>> probes_;
  std::vector<ZU_Router_Protocol_Type> layers_;
};

using Log = std::vector<std::string>;

// ---------------------------------------------------------------------------
// Creating and deleting layers.

TEST(RouterProtocolCreate, ALayerStartsDisabledAndUnlinked) {
  Probe probe;
  ZU_Status status = 99;
  ZU_Router_Protocol_Type layer = ZU_Router_Protocol_Create(&probe_module, &probe, &status);
  ASSERT_NE(layer, nullptr);
  EXPECT_EQ(status, ZU_Status_SUCCESS);
  EXPECT_EQ(layer->operations, &probe_module);
  EXPECT_EQ(ZU_Router_Protocol_Enabled(layer), 0u);
  // Enabled and Disabled are compared with zero rather than with 1, since they are used as flags
  // whose non-zero value is not fixed by these tests.
  EXPECT_NE(ZU_Router_Protocol_Disabled(layer), 0u);
  EXPECT_EQ(layer->upper, nullptr);
  EXPECT_EQ(layer->lower, nullptr);
  EXPECT_EQ(layer->buffer_pool, nullptr);
  EXPECT_EQ(ZU_Router_Protocol_Get_Router(layer), nullptr);
  EXPECT_EQ(probe_of(layer), &probe);
  // A remainder of 0 shows that the private area starts on the promised alignment, which a module
  // relies on when it places its own structure there.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(zu_router_protocol_private_data(layer)) %
                ZU_ROUTER_PRIVATE_DATA_ALIGNMENT,
            0u);
  EXPECT_EQ(ZU_Router_Protocol_Delete(layer), ZU_Status_SUCCESS);
  EXPECT_EQ(probe.destroys.load(), 1);
}

TEST(RouterProtocolCreate, ANameInUseIsRefused) {
  // Two probes make it visible which creation a layer belongs to and whether the refused one had
  // any operation run on it.
  Probe first, second;
  ZU_Status status = 99;
  // Counts are compared with this starting value, so names registered by others do not disturb the
  // test.
  const uint32_t before = name_server_Count();
  ZU_Router_Protocol_Type layer =
      ZU_Router_Protocol_Create_Named("udp stack", &probe_module, &first, &status);
  ASSERT_NE(layer, nullptr);
  EXPECT_EQ(name_server_Count(), before + 1);
  EXPECT_EQ(ZU_Router_Protocol_Create_Named("udp stack", &probe_module, &second, &status),
            nullptr);
  // A name collision is reported with the same status as an over-long name, so a caller cannot
  // tell the two apart by status alone.
  EXPECT_EQ(status, ZU_Status_NO_MEMORY);
  // The refused creation does not end in a destroy call on the second probe.
  EXPECT_EQ(second.destroys.load(), 0);
  // The live layer is untouched and holds its only reference: one delete ends it.
  EXPECT_EQ(probe_of(layer), &first);
  EXPECT_EQ(ZU_Router_Protocol_Delete(layer), ZU_Status_SUCCESS);
  EXPECT_EQ(name_server_Count(), before);
  // The first delete removed the last reference, so the same handle is now refused instead of
  // being destroyed again.
  EXPECT_EQ(ZU_Router_Protocol_Delete(layer), ZU_Status_INVALID_HANDLE);
  // The name is free again.
  layer = ZU_Router_Protocol_Create_Named("udp stack", &probe_module, &second, &status);
  ASSERT_NE(layer, nullptr);
  EXPECT_EQ(ZU_Router_Protocol_Delete(layer), ZU_Status_SUCCESS);
}

TEST(RouterProtocolCreate, RefusalsGiveTheirStatus) {
  ZU_Status status = 0;
  EXPECT_EQ(ZU_Router_Protocol_Create(nullptr, nullptr, &status), nullptr);
  EXPECT_EQ(status, ZU_Status_NULL_ARGUMENT);
  Probe probe;
  // One character past the limit, the shortest name that is too long.
  const std::string too_long(ZU_OBJECT_NAME_MAX + 1, 'x');
  EXPECT_EQ(ZU_Router_Protocol_Create_Named(too_long.c_str(), &probe_module, &probe, &status),
            nullptr);
  EXPECT_EQ(status, ZU_Status_NO_MEMORY);
  EXPECT_EQ(probe.destroys.load(), 0);
}

// A layer whose initialize failed is never handed out: the module undoes its
// work in destroy, the layer goes (the leak check after the test sees it
// gone), and its name is free.
TEST(RouterProtocolCreate, AFailedInitializeIsNotHandedOut) {
  CallLog log;
  Probe probe;
  probe.tag = "broken";
  probe.log = &log;
  probe.initialize_result = 77;
  ZU_Status status = 0;
  // The module's own status, 77, comes back to the caller unchanged, and the log shows destroy
  // running right after the failed initialize.
  EXPECT_EQ(ZU_Router_Protocol_Create_Named("broken", &probe_module, &probe, &status), nullptr);
  EXPECT_EQ(status, 77u);
  EXPECT_EQ(log.take(), (Log{"initialize:broken", "destroy:broken"}));
  // The unnamed creation follows the same path; both report 77 and hand out no layer.
  EXPECT_EQ(ZU_Router_Protocol_Create(&probe_module, &probe, &status), nullptr);
  EXPECT_EQ(status, 77u);
  probe.initialize_result = 0;
  // Succeeds just because the failed attempt gave the name "broken" back; a leftover registration
  // would refuse it.
  ZU_Router_Protocol_Type layer =
      ZU_Router_Protocol_Create_Named("broken", &probe_module, &probe, &status);
  ASSERT_NE(layer, nullptr);
  EXPECT_EQ(ZU_Router_Protocol_Delete(layer), ZU_Status_SUCCESS);
}

TEST(RouterProtocolCreate, AModuleWithoutOptionalOperationsWorks) {
  // Every operation is null, and the configuration passed below is null too. Creating, binding,
  // enabling, disabling and deleting must therefore each cope with a missing operation.
  zu_router_protocol_operations_structure bare{};
  ZU_Status status = 99;
  ZU_Router_Protocol_Type layer = ZU_Router_Protocol_Create(&bare, nullptr, &status);
  ASSERT_NE(layer, nullptr);
  EXPECT_EQ(status, ZU_Status_SUCCESS);
  ZU_Router_Buffer_Type pool = make_pool();
  ASSERT_EQ(ZU_Router_Protocol_Bind(layer, nullptr, nullptr, pool), ZU_Status_SUCCESS);
  EXPECT_EQ(ZU_Router_Protocol_Enable_Stack(layer), ZU_Status_SUCCESS);
  EXPECT_NE(ZU_Router_Protocol_Enabled(layer), 0u);
  Buffer *buffer = ZU_Router_Buffer_Obtain(pool, 4);
  // No transmit or receive operation: it never takes traffic either way.
  EXPECT_EQ(ZU_Router_Protocol_Transmit(layer, buffer), ZU_Status_WRONG_DIRECTION);
  EXPECT_EQ(ZU_Router_Protocol_Receive(layer, buffer), ZU_Status_WRONG_DIRECTION);
  // Both directions refused the buffer, so it still belongs to the test and has to go back before
  // the pool is deleted.
  ZU_Router_Buffer_Release(buffer);
  EXPECT_EQ(ZU_Router_Protocol_Disable_Stack(layer), ZU_Status_SUCCESS);
  EXPECT_EQ(ZU_Router_Protocol_Delete(layer), ZU_Status_SUCCESS);
  EXPECT_EQ(ZU_Router_Buffer_Delete(pool), ZU_Status_SUCCESS);
}

TEST(RouterProtocolCreate, TheOperationsTableHasItsEditionsSlots) {
#if QOR_OLDER_EDITION
  EXPECT_EQ(sizeof(zu_router_protocol_operations_structure), 7 * sizeof(void *));
#else
  // Counting in pointers keeps the check valid on 32-bit and 64-bit builds, and it fails if a slot
  // is added to or dropped from the table.
  EXPECT_EQ(sizeof(zu_router_protocol_operations_structure), 9 * sizeof(void *));
#endif
  EXPECT_EQ(sizeof(zu_router_buffer_operations_structure), 7 * sizeof(void *));
}

TEST(RouterProtocolHandles, DeadOrNullLayersAreRefused) {
  Probe probe;
  ZU_Status status = 0;
  ZU_Router_Protocol_Type dead = ZU_Router_Protocol_Create(&probe_module, &probe, &status);
  ASSERT_EQ(ZU_Router_Protocol_Delete(dead), ZU_Status_SUCCESS);
  // Runs the same calls on a null handle and on a deleted one. Status calls answer with an invalid
  // handle, the flag queries with 0 and the getters with null.
  for (ZU_Router_Protocol_Type layer : {static_cast<ZU_Router_Protocol_Type>(nullptr), dead}) {
    EXPECT_EQ(ZU_Router_Protocol_Delete(layer), ZU_Status_INVALID_HANDLE);
    EXPECT_EQ(ZU_Router_Protocol_Delete_Stack(layer), ZU_Status_INVALID_HANDLE);
    EXPECT_EQ(ZU_Router_Protocol_Unbind(layer), ZU_Status_INVALID_HANDLE);
    EXPECT_EQ(ZU_Router_Protocol_Enable_Stack(layer), ZU_Status_INVALID_HANDLE);
    EXPECT_EQ(ZU_Router_Protocol_Disable_Stack(layer), ZU_Status_INVALID_HANDLE);
    EXPECT_EQ(ZU_Router_Protocol_Enable_Protocol(layer), ZU_Status_INVALID_HANDLE);
    EXPECT_EQ(ZU_Router_Protocol_Disable_Protocol(layer), ZU_Status_INVALID_HANDLE);
    EXPECT_EQ(ZU_Router_Protocol_Enabled(layer), 0u);
    // Both flag queries give 0 here, so Disabled is not the plain opposite of Enabled: a dead
    // layer is neither.
    EXPECT_EQ(ZU_Router_Protocol_Disabled(layer), 0u);
    // The buffer is null as well, yet the answer is about the handle, so the layer is what decides
    // the result.
    EXPECT_EQ(ZU_Router_Protocol_Transmit(layer, nullptr), ZU_Status_INVALID_HANDLE);
    EXPECT_EQ(ZU_Router_Protocol_Receive(layer, nullptr), ZU_Status_INVALID_HANDLE);
    EXPECT_EQ(ZU_Router_Protocol_Send_Down_Stack(layer, nullptr), ZU_Status_INVALID_HANDLE);
    EXPECT_EQ(ZU_Router_Protocol_Send_Up_Stack(layer, nullptr), ZU_Status_INVALID_HANDLE);
    EXPECT_EQ(ZU_Router_Protocol_Get_Top_Of_Stack(layer), nullptr);
    EXPECT_EQ(ZU_Router_Protocol_Get_Bottom_Of_Stack(layer), nullptr);
    EXPECT_EQ(ZU_Router_Protocol_Get_Router(layer), nullptr);
  }
  // Still 1 after the loop: neither Delete nor Delete_Stack ran the destroy operation again on the
  // dead layer.
  EXPECT_EQ(probe.destroys.load(), 1);
}

// ---------------------------------------------------------------------------
// Links.

TEST(RouterProtocolBind, RequiresLiveLayersAndAPool) {
  ProbeStack stack({"top", "bottom"});
  ZU_Router_Protocol_Type top = stack.layer(0), bottom = stack.layer(1);
  // The neighbours are fine here; the missing pool alone causes the refusal.
  EXPECT_EQ(ZU_Router_Protocol_Bind(top, nullptr, bottom, nullptr), ZU_Status_INVALID_HANDLE);
  Probe probe;
  ZU_Status status = 0;
  ZU_Router_Protocol_Type dead = ZU_Router_Protocol_Create(&probe_module, &probe, &status);
  ASSERT_EQ(ZU_Router_Protocol_Delete(dead), ZU_Status_SUCCESS);
  EXPECT_EQ(ZU_Router_Protocol_Bind(top, dead, bottom, stack.pool()), ZU_Status_INVALID_HANDLE);
  EXPECT_EQ(ZU_Router_Protocol_Bind(top, nullptr, dead, stack.pool()), ZU_Status_INVALID_HANDLE);
  EXPECT_EQ(ZU_Router_Protocol_Bind(dead, nullptr, bottom, stack.pool()),
            ZU_Status_INVALID_HANDLE);
  // The refused binds changed nothing.
  EXPECT_EQ(top->lower, bottom);
  EXPECT_EQ(bottom->upper, top);
  EXPECT_EQ(top->buffer_pool, stack.pool());
}

TEST(RouterProtocolBind, ALoopIsRefused) {
  ProbeStack stack({"top", "middle", "bottom"});
  ZU_Router_Protocol_Type top = stack.layer(0), middle = stack.layer(1), bottom = stack.layer(2);
  // Each row is one Bind call on a stack that is already linked top, middle, bottom. Taken with
  // the links in place it would close a cycle, and a walk to the top or bottom would then find no
  // end.
  const struct {
    ZU_Router_Protocol_Type layer, upper, lower;
  } loops[] = {
      {bottom, middle, top},     // bottom -> top -> middle -> bottom
      {top, bottom, middle},     // upward: top -> bottom -> middle -> top
      {middle, middle, bottom},  // itself above
      {middle, top, middle},     // itself below
  };
  for (const auto &loop : loops) {
    EXPECT_EQ(ZU_Router_Protocol_Bind(loop.layer, loop.upper, loop.lower, stack.pool()),
              ZU_Status_INVALID_PARAMETER);
  }
  // Both ends can still be found, so the refused binds left the original links in place.
  EXPECT_EQ(ZU_Router_Protocol_Get_Bottom_Of_Stack(top), bottom);
  EXPECT_EQ(ZU_Router_Protocol_Get_Top_Of_Stack(bottom), top);
}

TEST(RouterProtocolBind, TopBottomRouterAndUnbind) {
  ProbeStack stack({"top", "middle", "bottom"});
  ZU_Router_Protocol_Type top = stack.layer(0), middle = stack.layer(1), bottom = stack.layer(2);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(ZU_Router_Protocol_Get_Top_Of_Stack(stack.layer(i)), top);
    EXPECT_EQ(ZU_Router_Protocol_Get_Bottom_Of_Stack(stack.layer(i)), bottom);
  }
  // A made-up pointer: the test just registers it and compares what comes back, so nothing has to
  // exist at that address.
  auto *router = reinterpret_cast<ZU_Router_Type>(uintptr_t{0x1000});
  EXPECT_EQ(ZU_Router_Protocol_Stack_Register_Router(router, nullptr), ZU_Status_NULL_ARGUMENT);
  // From the middle: the middle and everything below it.
  EXPECT_EQ(ZU_Router_Protocol_Stack_Register_Router(router, middle), ZU_Status_SUCCESS);
  EXPECT_EQ(ZU_Router_Protocol_Get_Router(top), nullptr);
  EXPECT_EQ(ZU_Router_Protocol_Get_Router(middle), router);
  EXPECT_EQ(ZU_Router_Protocol_Get_Router(bottom), router);
  EXPECT_EQ(ZU_Router_Protocol_Stack_Register_Router(router, top), ZU_Status_SUCCESS);
  EXPECT_EQ(ZU_Router_Protocol_Get_Router(top), router);

  // Unbind works downward from the given layer, like registering a router. The top keeps a lower
  // link to the middle, although the middle no longer names the top.
  EXPECT_EQ(ZU_Router_Protocol_Unbind(middle), ZU_Status_SUCCESS);
  EXPECT_EQ(top->lower, middle);  // above the unbound layer: untouched
  for (ZU_Router_Protocol_Type layer : {middle, bottom}) {
    EXPECT_EQ(layer->upper, nullptr);
    EXPECT_EQ(layer->lower, nullptr);
    EXPECT_EQ(layer->buffer_pool, nullptr);
  }
  // With no lower link left, a layer is its own bottom.
  EXPECT_EQ(ZU_Router_Protocol_Get_Bottom_Of_Stack(middle), middle);
}

// ---------------------------------------------------------------------------
// Enabling and disabling.

TEST(RouterProtocolEnable, EnablesBottomUpAndDisablesTopDown) {
  ProbeStack stack({"top", "middle", "bottom"});
  // Called on the middle, yet the whole stack is enabled: the walk begins at the bottom, wherever
  // in the stack the given layer sits, and goes up to the top.
  EXPECT_EQ(ZU_Router_Protocol_Enable_Stack(stack.layer(1)), ZU_Status_SUCCESS);
  EXPECT_EQ(stack.log().take(), (Log{"enable:bottom", "enable:middle", "enable:top"}));
  for (size_t i = 0; i < 3; ++i) EXPECT_NE(ZU_Router_Protocol_Enabled(stack.layer(i)), 0u);
  // Enabled layers are skipped.
  EXPECT_EQ(ZU_Router_Protocol_Enable_Stack(stack.layer(0)), ZU_Status_SUCCESS);
  // An empty log proves that the enable operations were not run a second time, not merely that the
  // flags stayed set.
  EXPECT_EQ(stack.log().take(), Log{});

  EXPECT_EQ(ZU_Router_Protocol_Disable_Stack(stack.layer(0)), ZU_Status_SUCCESS);
  EXPECT_EQ(stack.log().take(), (Log{"disable:top", "disable:middle", "disable:bottom"}));
  for (size_t i = 0; i < 3; ++i) EXPECT_NE(ZU_Router_Protocol_Disabled(stack.layer(i)), 0u);
  EXPECT_EQ(ZU_Router_Protocol_Disable_Stack(stack.layer(0)), ZU_Status_SUCCESS);
  EXPECT_EQ(stack.log().take(), Log{});
}

TEST(RouterProtocolEnable, DisableStartsAtTheGivenLayer) {
  ProbeStack stack({"top", "middle", "bottom"});
  // Enabling from the bottom layer still reaches the top, whereas the disable below does not
  // climb. That asymmetry is what this test pins down.
  ASSERT_EQ(ZU_Router_Protocol_Enable_Stack(stack.layer(2)), ZU_Status_SUCCESS);
  stack.log().take();
  EXPECT_EQ(ZU_Router_Protocol_Disable_Stack(stack.layer(1)), ZU_Status_SUCCESS);
  EXPECT_EQ(stack.log().take(), (Log{"disable:middle", "disable:bottom"}));
  EXPECT_NE(ZU_Router_Protocol_Enabled(stack.layer(0)), 0u);
  // The lower two are already disabled, so this call has just the top left to do.
  ASSERT_EQ(ZU_Router_Protocol_Disable_Stack(stack.layer(0)), ZU_Status_SUCCESS);
}

TEST(RouterProtocolEnable, AFailingEnableStopsTheWalk) {
  ProbeStack stack({"top", "middle", "bottom"});
  stack.probe(1).enable_result = 71;
  // The layer's own status, 71, is returned as it is, and the walk does not go on to the top.
  EXPECT_EQ(ZU_Router_Protocol_Enable_Stack(stack.layer(0)), 71u);
  EXPECT_EQ(stack.log().take(), (Log{"enable:bottom", "enable:middle"}));
  // There is no rollback: the bottom was enabled before the failure and stays so. A caller can
  // retry, or disable the stack to undo it.
  EXPECT_NE(ZU_Router_Protocol_Enabled(stack.layer(2)), 0u);
  EXPECT_EQ(ZU_Router_Protocol_Enabled(stack.layer(1)), 0u);
  EXPECT_EQ(ZU_Router_Protocol_Enabled(stack.layer(0)), 0u);
  // Once the middle succeeds, the enabled bottom is skipped.
  stack.probe(1).enable_result = 0;
  EXPECT_EQ(ZU_Router_Protocol_Enable_Stack(stack.layer(0)), ZU_Status_SUCCESS);
  EXPECT_EQ(stack.log().take(), (Log{"enable:middle", "enable:top"}));
  ASSERT_EQ(ZU_Router_Protocol_Disable_Stack(stack.layer(0)), ZU_Status_SUCCESS);
}

TEST(RouterProtocolEnable, AFailingDisableStopsTheWalk) {
  ProbeStack stack({"top", "middle", "bottom"});
  ASSERT_EQ(ZU_Router_Protocol_Enable_Stack(stack.layer(0)), ZU_Status_SUCCESS);
  stack.log().take();
  stack.probe(1).disable_result = 72;
  EXPECT_EQ(ZU_Router_Protocol_Disable_Stack(stack.layer(0)), 72u);
  EXPECT_EQ(stack.log().take(), (Log{"disable:top", "disable:middle"}));
  EXPECT_EQ(ZU_Router_Protocol_Enabled(stack.layer(0)), 0u);
  // A layer whose disable failed keeps its enabled flag, which is why the retry below calls it
  // again while skipping the top.
  EXPECT_NE(ZU_Router_Protocol_Enabled(stack.layer(1)), 0u);
  EXPECT_NE(ZU_Router_Protocol_Enabled(stack.layer(2)), 0u);
  stack.probe(1).disable_result = 0;
  EXPECT_EQ(ZU_Router_Protocol_Disable_Stack(stack.layer(0)), ZU_Status_SUCCESS);
  EXPECT_EQ(stack.log().take(), (Log{"disable:middle", "disable:bottom"}));
}

// Enable_Protocol and Disable_Protocol flip the layer's flag without running the module's
// operations, so the log stays empty. Later tests use them to put single layers into a chosen
// state.
TEST(RouterProtocolEnable, TheFlagCallsChangeNoModule) {
  ProbeStack stack({"only"});
  EXPECT_EQ(ZU_Router_Protocol_Enable_Protocol(stack.layer(0)), ZU_Status_SUCCESS);
  EXPECT_NE(ZU_Router_Protocol_Enabled(stack.layer(0)), 0u);
  EXPECT_EQ(ZU_Router_Protocol_Disabled(stack.layer(0)), 0u);
  EXPECT_EQ(ZU_Router_Protocol_Disable_Protocol(stack.layer(0)), ZU_Status_SUCCESS);
  EXPECT_EQ(ZU_Router_Protocol_Enabled(stack.layer(0)), 0u);
  EXPECT_EQ(stack.log().take(), Log{});
}

// ---------------------------------------------------------------------------
// Passing buffers.

TEST(RouterProtocolTransmit, ADisabledLayerLeavesTheBufferWithTheCaller) {
  ProbeStack stack({"only"});
  Buffer *buffer = stack.obtain();
  ASSERT_NE(buffer, nullptr);
  EXPECT_EQ(ZU_Router_Protocol_Transmit(stack.layer(0), buffer), ZU_Status_DISABLED);
  EXPECT_EQ(ZU_Router_Protocol_Receive(stack.layer(0), buffer), ZU_Status_DISABLED);
  EXPECT_EQ(stack.probe(0).transmits.load(), 0);
  // One allocation is still out, so neither refusal released the buffer.
  EXPECT_EQ(ZU_Router_Buffer_Get_Allocations(stack.pool()), 1u);
  ZU_Router_Buffer_Release(buffer);
}

TEST(RouterProtocolTransmit, AnEnabledLayerAnswersWithItsOperation) {
  ProbeStack stack({"only"});
  ASSERT_EQ(ZU_Router_Protocol_Enable_Stack(stack.layer(0)), ZU_Status_SUCCESS);
  // Runs two refusals and one acceptance through the same layer. The 0 comes last, and any answer
  // from the operation must reach the caller unchanged.
  for (ZU_Status answer : {ZU_Protocol_Operation_Pending, ZU_Status_WRONG_DIRECTION, 0u}) {
    stack.probe(0).transmit_result = answer;
    stack.probe(0).receive_result = answer;
    Buffer *buffer = stack.obtain();
    EXPECT_EQ(ZU_Router_Protocol_Transmit(stack.layer(0), buffer), answer);
    // After an answer of 0 the probe has released the buffer, so it must not be passed to Receive
    // or released again.
    if (answer != 0) {
      EXPECT_EQ(ZU_Router_Protocol_Receive(stack.layer(0), buffer), answer);
      ZU_Router_Buffer_Release(buffer);  // a non-zero answer leaves it with the caller
    }
  }
  // Three answers give three transmits, but receive is skipped for the answer 0, which leaves two
  // receives.
  EXPECT_EQ(stack.probe(0).transmits.load(), 3);
  EXPECT_EQ(stack.probe(0).receives.load(), 2);
}

TEST(RouterProtocolSend, SendsCheckTheCallingLayer) {
  ProbeStack stack({"top", "bottom"});
  ZU_Router_Protocol_Type top = stack.layer(0), bottom = stack.layer(1);
  Buffer *buffer = stack.obtain();
  ASSERT_NE(buffer, nullptr);
  // The two numbers differ, so the answer shows which neighbour replied. Both are non-zero, so the
  // probes do not release the buffer and one buffer serves the whole test.
  stack.probe(0).receive_result = 91;
  stack.probe(1).transmit_result = 92;

  // Nothing below the bottom, nothing above the top.
  ASSERT_EQ(ZU_Router_Protocol_Enable_Stack(top), ZU_Status_SUCCESS);
  EXPECT_EQ(ZU_Router_Protocol_Send_Down_Stack(bottom, buffer), ZU_Status_NOT_FOUND);
  EXPECT_EQ(ZU_Router_Protocol_Send_Up_Stack(top, buffer), ZU_Status_NOT_FOUND);

  // A disabled caller passes nothing on, though its neighbour is enabled.
  ASSERT_EQ(ZU_Router_Protocol_Disable_Protocol(top), ZU_Status_SUCCESS);
  EXPECT_EQ(ZU_Router_Protocol_Send_Down_Stack(top, buffer), ZU_Status_DISABLED);
  ASSERT_EQ(ZU_Router_Protocol_Enable_Protocol(top), ZU_Status_SUCCESS);
  ASSERT_EQ(ZU_Router_Protocol_Disable_Protocol(bottom), ZU_Status_SUCCESS);
  EXPECT_EQ(ZU_Router_Protocol_Send_Up_Stack(bottom, buffer), ZU_Status_DISABLED);
  // The four refusals above were decided before any neighbour's operation was called.
  EXPECT_EQ(stack.probe(0).receives.load(), 0);
  EXPECT_EQ(stack.probe(1).transmits.load(), 0);

  // An enabled caller reaches its neighbour's operation even while that
  // neighbour is disabled.
  EXPECT_EQ(ZU_Router_Protocol_Send_Down_Stack(top, buffer), 92u);
  EXPECT_EQ(stack.probe(1).transmits.load(), 1);
  // Swaps the roles: now the bottom is the enabled caller and the top the disabled neighbour.
  ASSERT_EQ(ZU_Router_Protocol_Enable_Protocol(bottom), ZU_Status_SUCCESS);
  ASSERT_EQ(ZU_Router_Protocol_Disable_Protocol(top), ZU_Status_SUCCESS);
  EXPECT_EQ(ZU_Router_Protocol_Send_Up_Stack(bottom, buffer), 91u);
  EXPECT_EQ(stack.probe(0).receives.load(), 1);
  ZU_Router_Buffer_Release(buffer);
  // The top's flag is already off, so this walk skips it and disables the bottom.
  ASSERT_EQ(ZU_Router_Protocol_Disable_Stack(top), ZU_Status_SUCCESS);
}

// Sending threads pass buffers through a stack of pass-on layers while
// others read the flags; every buffer reaches the bottom and is released.
TEST(RouterProtocolSend, ManyThreadsSendThroughOneStack) {
  ProbeStack stack({"top", "middle", "bottom"});
  // The upper two layers forward and the bottom keeps its transmit result of 0, so a buffer
  // travels top, middle, bottom and is released there, all within the sender's Transmit call.
  stack.probe(0).pass_on = true;
  stack.probe(1).pass_on = true;
  ASSERT_EQ(ZU_Router_Protocol_Enable_Stack(stack.layer(0)), ZU_Status_SUCCESS);
  constexpr int kThreads = 4;
  constexpr int kBuffers = 500;
  std::atomic<int> refused{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kBuffers; ++i) {
        Buffer *buffer = stack.obtain();
        // A non-zero answer means the buffer came all the way back unclaimed, so the sending
        // thread releases it. The count is checked after the join.
        if (ZU_Router_Protocol_Transmit(stack.layer(0), buffer) != 0) {
          ++refused;
          ZU_Router_Buffer_Release(buffer);
        }
        (void)ZU_Router_Protocol_Enabled(stack.layer(1));
      }
    });
  }
  // Joining comes before the counters are read and before the stack goes out of scope, as the
  // threads use both by reference.
  for (auto &thread : threads) thread.join();
  EXPECT_EQ(refused.load(), 0);
  // Four threads with 500 buffers each make 2000 transmits at the bottom; a lost or doubled
  // delivery would change the number.
  EXPECT_EQ(stack.probe(2).transmits.load(), kThreads * kBuffers);
  ASSERT_EQ(ZU_Router_Protocol_Disable_Stack(stack.layer(0)), ZU_Status_SUCCESS);
}

// ---------------------------------------------------------------------------
// Deleting.

TEST(RouterProtocolDelete, DeleteStackDeletesEachLayerOnce) {
  // The stack is built by hand because this test names its layers and deletes them itself, in its
  // own order.
  CallLog log;
  std::vector<std::unique_ptr<Probe>> probes;
  std::vector<ZU_Router_Protocol_Type> layers;
  ZU_Router_Buffer_Type pool = make_pool();
  for (const char *tag : {"top", "middle", "bottom"}) {
    probes.push_back(std::make_unique<Probe>());
    probes.back()->tag = tag;
    probes.back()->log = &log;
    ZU_Status status = 0;
    layers.push_back(
        ZU_Router_Protocol_Create_Named(tag, &probe_module, probes.back().get(), &status));
    ASSERT_NE(layers.back(), nullptr);
  }
  ASSERT_EQ(ZU_Router_Protocol_Bind(layers[0], nullptr, layers[1], pool), 0u);
  ASSERT_EQ(ZU_Router_Protocol_Bind(layers[1], layers[0], layers[2], pool), 0u);
  ASSERT_EQ(ZU_Router_Protocol_Bind(layers[2], layers[1], nullptr, pool), 0u);
  log.take();
  // Makes the middle's destroy report a failure, to show that deletion carries on past it.
  probes[1]->destroy_result = 73;

  // From the middle down: the top stays, with no link to what is gone.
  EXPECT_EQ(ZU_Router_Protocol_Delete_Stack(layers[1]), 73u);
  EXPECT_EQ(log.take(), (Log{"destroy:middle", "destroy:bottom"}));
  EXPECT_EQ(layers[0]->lower, nullptr);
  EXPECT_EQ(ZU_Router_Protocol_Get_Bottom_Of_Stack(layers[0]), layers[0]);
  // A later delete of a deleted layer does not free it again.
  EXPECT_EQ(ZU_Router_Protocol_Delete(layers[1]), ZU_Status_INVALID_HANDLE);
  EXPECT_EQ(ZU_Router_Protocol_Delete(layers[2]), ZU_Status_INVALID_HANDLE);
  EXPECT_EQ(ZU_Router_Protocol_Delete_Stack(layers[2]), ZU_Status_INVALID_HANDLE);
  EXPECT_EQ(probes[1]->destroys.load(), 1);
  EXPECT_EQ(probes[2]->destroys.load(), 1);

  // Just the top is left in its stack, so this deletes one layer and gives success.
  EXPECT_EQ(ZU_Router_Protocol_Delete_Stack(layers[0]), ZU_Status_SUCCESS);
  EXPECT_EQ(probes[0]->destroys.load(), 1);
  EXPECT_EQ(ZU_Router_Buffer_Delete(pool), ZU_Status_SUCCESS);
}

// Deleting one layer clears its neighbours' links to it, so that no walk or
// send reaches the deleted layer (or a new layer made in its memory).
TEST(RouterProtocolDelete, DeleteClearsTheNeighboursLinks) {
  ProbeStack stack({"top", "middle", "bottom"});
  ASSERT_EQ(ZU_Router_Protocol_Enable_Stack(stack.layer(0)), ZU_Status_SUCCESS);
  // Clears the middle's flag alone, so it is deleted while disabled and the layers around it are
  // still enabled.
  ASSERT_EQ(ZU_Router_Protocol_Disable_Protocol(stack.layer(1)), ZU_Status_SUCCESS);
  EXPECT_EQ(ZU_Router_Protocol_Delete(stack.layer(1)), ZU_Status_SUCCESS);
  EXPECT_EQ(stack.layer(0)->lower, nullptr);
  EXPECT_EQ(stack.layer(2)->upper, nullptr);
  Buffer *buffer = stack.obtain();
  // Both callers are enabled, so the missing neighbour is what refuses the send.
  EXPECT_EQ(ZU_Router_Protocol_Send_Down_Stack(stack.layer(0), buffer), ZU_Status_NOT_FOUND);
  EXPECT_EQ(ZU_Router_Protocol_Send_Up_Stack(stack.layer(2), buffer), ZU_Status_NOT_FOUND);
  ZU_Router_Buffer_Release(buffer);
  // With the middle gone the remaining layers are two separate stacks, and a walk from the top no
  // longer reaches the bottom; each needs its own disable.
  EXPECT_EQ(ZU_Router_Protocol_Disable_Stack(stack.layer(0)), ZU_Status_SUCCESS);
  EXPECT_EQ(ZU_Router_Protocol_Disable_Stack(stack.layer(2)), ZU_Status_SUCCESS);
}

// However a layer came to be named by another layer's link (an unbind of the
// layer below it, a rebind, a one-sided bind), deleting it clears that link,
// so that no walk or send reaches its memory once a new layer reuses it.
TEST(RouterProtocolDelete, NoLinkNamesADeletedLayer) {
  // One way of leaving a link that names the middle. The lambdas below capture nothing, so they
  // convert to the plain function pointer, which also fixes the types of their auto parameters.
  struct Case {
    const char *what;
    void (*arrange)(ZU_Router_Protocol_Type top, ZU_Router_Protocol_Type middle,
                    ZU_Router_Protocol_Type bottom, ZU_Router_Protocol_Type spare,
                    ZU_Router_Buffer_Type pool);
  };
  const Case cases[] = {
      {"the middle unbound",
       [](auto, auto middle, auto, auto, auto) { ZU_Router_Protocol_Unbind(middle); }},
      {"the middle rebound under another upper",
       [](auto, auto middle, auto bottom, auto spare, auto pool) {
         ZU_Router_Protocol_Bind(middle, spare, bottom, pool);
       }},
      {"the middle rebound over another lower",
       [](auto top, auto middle, auto, auto spare, auto pool) {
         ZU_Router_Protocol_Bind(middle, top, spare, pool);
       }},
      {"a spare bound onto the middle alone",
       [](auto, auto middle, auto, auto spare, auto pool) {
         // The middle itself is not rebound here, so the spare names it as its upper while the
         // middle still has the bottom as its lower.
         ZU_Router_Protocol_Bind(spare, middle, nullptr, pool);
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ProbeStack stack({"top", "middle", "bottom"});
    Probe spare_probe;
    ZU_Status status = 99;
    ZU_Router_Protocol_Type spare = ZU_Router_Protocol_Create(&probe_module, &spare_probe, &status);
    ASSERT_NE(spare, nullptr);
    ZU_Router_Protocol_Type middle = stack.layer(1);
    c.arrange(stack.layer(0), middle, stack.layer(2), spare, stack.pool());
    // The deletion under test: whatever the arrangement left behind, the links of the three
    // survivors are checked right after it, in both directions.
    ASSERT_EQ(ZU_Router_Protocol_Delete(middle), ZU_Status_SUCCESS);
    for (ZU_Router_Protocol_Type layer : {stack.layer(0), stack.layer(2), spare}) {
      EXPECT_NE(layer->upper, middle);
      EXPECT_NE(layer->lower, middle);
    }
    // The stack does not know the spare, so the test deletes it, while spare_probe still exists
    // for its destroy operation to use.
    EXPECT_EQ(ZU_Router_Protocol_Delete(spare), ZU_Status_SUCCESS);
  }
}

// ---------------------------------------------------------------------------
// The router message header.

std::vector<uint8_t> bytes_of(const zu_router_message_header_structure &header) {
  const auto *p = reinterpret_cast<const uint8_t *>(&header);
  return {p, p + sizeof header};
}

TEST(RouterMessageHeader, SetKeepsAnObtainedHeaderLengthAndClearsTheByteOrderFlag) {
  zu_router_message_header_structure header{0, 0, 8, 0};
  // The flags argument 3 has bits 0 and 1 set. Bit 0 marks the byte order and is cleared, leaving
  // the forwarded flag. The length argument 0 is below 8, so the 8 already in the header stays.
  ZU_Router_Set_Message_Header(&header, ROUTER_REGISTRATION_MESSAGE, 3, 0, 20);
  EXPECT_EQ(header.type, ROUTER_REGISTRATION_MESSAGE);
  EXPECT_EQ(header.flags, ZU_Router_Flag_FORWARDED);
  EXPECT_EQ(header.header_length, 8u);
  EXPECT_EQ(header.size, 20u);
  ZU_Router_Set_Message_Header(&header, ROUTER_PING, 0, 7, 0);  // below 8: kept
  EXPECT_EQ(header.header_length, 8u);
  // A length of at least 8 does replace the stored one, here 8 with 24.
  ZU_Router_Set_Message_Header(&header, ROUTER_PING, 0, 24, 0);
  EXPECT_EQ(header.header_length, 24u);
  // The three header calls accept null; there is nothing to compare, just that they return.
  ZU_Router_Set_Message_Header(nullptr, 0, 0, 0, 0);
  ZU_Router_Set_Endian(nullptr);
  ZU_Router_Check_Endian(nullptr);
}

TEST(RouterMessageHeader, ALabeledMessageHeaderOnTheWire) {
  zu_router_message_header_structure header{0, 0, 8, 0};
  ZU_Router_Set_Message_Header(&header, ROUTER_LABELED_MESSAGE, 0, 8, 44);
  ZU_Router_Set_Endian(&header);
  if constexpr (std::endian::native == std::endian::little) {
    // Byte by byte: type 8, no flags, header length 8 as 08 00, and size 44, which is 0x2C, in the
    // lowest of four bytes.
    EXPECT_EQ(bytes_of(header), (std::vector<uint8_t>{0x08, 0x00, 0x08, 0x00, 0x2C, 0, 0, 0}));
  }
  ZU_Router_Check_Endian(&header);  // from a host of the same order: unchanged
  EXPECT_EQ(header.header_length, 8u);
  EXPECT_EQ(header.size, 44u);
}

TEST(RouterMessageHeader, AHeaderFromABigEndianPeerIsSwapped) {
  // The flags byte 3 carries the big-endian bit and the forwarded bit. The length is 00 08 and the
  // size 00 00 01 00, which is 256. Read unswapped on a little-endian host they would be 2048 and
  // 65536.
  const uint8_t wire[8] = {ROUTER_LABELED_MESSAGE, 0x03, 0x00, 0x08, 0x00, 0x00, 0x01, 0x00};
  zu_router_message_header_structure header;
  // Copying the bytes avoids reading the array through a pointer of another type, where alignment
  // would not be assured.
  std::memcpy(&header, wire, sizeof header);
  ZU_Router_Check_Endian(&header);
  if constexpr (std::endian::native == std::endian::little) {
    EXPECT_EQ(header.header_length, 8u);
    EXPECT_EQ(header.size, 256u);
    // The byte-order bit is gone after the swap. That is what keeps the second check from swapping
    // the fields back.
    EXPECT_EQ(header.flags, ZU_Router_Flag_FORWARDED);
    ZU_Router_Check_Endian(&header);  // a second check changes nothing
    EXPECT_EQ(header.size, 256u);
  }
}

TEST(RouterMessageHeader, TypeNamesAreBoundsChecked) {
  // Position is the type's number, so the order has to match the type values. The loop runs to the
  // type count; a new type needs an entry here, or the loop would read past the array.
  const char *const expected[] = {
      "ROUTER_PING",          "ROUTER_PING_RESPONSE",         "ROUTER_REGISTRATION_QUERY",
      "ROUTER_REGISTRATION_RESPONSE", "ROUTER_REGISTRATION_MESSAGE", "ROUTER_DISCONNECT_MESSAGE",
      "ROUTER_BINDING_MESSAGE",       "ROUTER_UNSUPPORTED",          "ROUTER_LABELED_MESSAGE"};
  for (uint32_t type = 0; type < ZU_ROUTER_MESSAGE_TYPE_COUNT; ++type) {
    EXPECT_STREQ(ZU_Router_Message_Type_Names[type], expected[type]);
    EXPECT_STREQ(ZU_Router_Message_Type_Name(type), expected[type]);
  }
  // Any byte a peer may send names something printable.
  for (uint32_t type : {9u, 10u, 127u, 255u, 0xFFFFFFFFu})
    EXPECT_STREQ(ZU_Router_Message_Type_Name(type), "UNKNOWN");
}

TEST(RouterMessageHeader, AReceivedHeaderIsCheckedAgainstTheData) {
  using qor_internal::router_message_header_valid;
  EXPECT_FALSE(router_message_header_valid(nullptr));
  // The byte-order bit as this host writes it: 1 on a big-endian machine, 0 on a little-endian
  // one. Rows built from it mean the same on both.
  const uint8_t host_order = std::endian::native == std::endian::big ? 1 : 0;
  // The rows follow one rule: the length is at least 8, the part of it beyond 8 plus the size fits
  // in the data, and the data fits in the capacity. A length of 24 with size 84 needs 16 + 84 =
  // 100 and passes with 100 bytes; size 85 needs 101 and fails. Bringing more data than announced
  // is allowed.
  const struct {
    uint8_t flags;
    uint16_t header_length;
    uint32_t size;
    uint32_t data_size;
    uint32_t capacity;
    bool valid;
  } cases[] = {
      {host_order, 8, 100, 100, 256, true},            // exactly fills the data
      {host_order, 8, 0, 0, 256, true},                // empty message
      {host_order, 24, 84, 100, 256, true},            // longer header
      {host_order, 8, 101, 100, 256, false},           // announces more than it brings
      {host_order, 24, 85, 100, 256, false},           // header extension counts
      {host_order, 7, 0, 100, 256, false},             // header length below 8
      {host_order, 0, 0, 100, 256, false},             // header length 0
      {host_order, 0xFFFF, 0, 100, 256, false},        // header length beyond the data
      {host_order, 8, 0xFFFFFFFFu, 100, 256, false},   // size that would wrap in 32 bits
      {host_order, 0xFFFF, 0xFFFFFFFFu, 100, 256, false},
      {host_order, 8, 300, 300, 256, false},           // data size beyond the capacity
      {static_cast<uint8_t>(host_order ^ 1), 8, 10, 100, 256, false},  // not in host order
      {static_cast<uint8_t>(host_order | ZU_Router_Flag_FORWARDED), 8, 10, 100, 256, true},
  };
  for (const auto &c : cases) {
    // Starts from a zeroed buffer for each row, so the result depends on just the fields set
    // below.
    Buffer buffer{};
    buffer.router_header = {ROUTER_LABELED_MESSAGE, c.flags, c.header_length, c.size};
    buffer.data_size = c.data_size;
    buffer.capacity = c.capacity;
    EXPECT_EQ(router_message_header_valid(&buffer), c.valid)
        << "header length " << c.header_length << " size " << c.size << " data "
        << c.data_size;
  }
  Buffer buffer{};
  buffer.router_header.header_length = 24;
  // The message starts where the header ends by its own length field. With 24 the area begins 24
  // bytes after the header's start, beyond the 16 extension bytes, not at a fixed 8.
  EXPECT_EQ(qor_internal::router_message_area(&buffer),
            reinterpret_cast<uint8_t *>(&buffer.router_header) + 24);
}

}  // namespace
