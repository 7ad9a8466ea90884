// Helpers of the router and endpoint tests: a router over a reference label
// database, endpoints, messages, a bottom layer that captures what a stack
// transmits, and test stacks (router layer over a capturing or linked layer).
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "qor/zu_endpoint.h"
#include "qor/zu_message.h"
#include "qor/zu_router.h"
#include "qor/zu_router_buffer.h"
#include "qor/zu_router_database.h"
#include "qor/zu_router_protocol.h"
#include "router/message_internal.hpp"
#include "support/linked_layer.hpp"
#include "support/poll_until.hpp"

namespace router_test {

// Builds the settings that TestRouter uses by default. Only the registration type varies between
// tests; the limits stay fixed and small.
inline zu_router_database_configuration_structure database_configuration(
    uint32_t registration_type = ZU_ROUTER_REGISTRATION_TYPE_QUEUED) {
  // The values are matched to the structure's members by position, so a member added or moved in
  // that structure would shift them without a compile error as long as the types still convert.
  return {registration_type, 4, 4, 128, 32, 0, 0, 0};
}

inline zu_router_configuration_structure router_configuration(uint16_t node = 7) {
  // The empty braces zero every member first, so the ones not assigned below reach the router as
  // zero rather than as indeterminate values.
  zu_router_configuration_structure configuration{};
  configuration.NODE_ID = node;
  configuration.BUFFER_SIZE = 256;
  configuration.REGISTRATION_THREAD = {"RouterRegistration", 0, 0, 0};
  return configuration;
}

// A label database and a router over it.
class TestRouter {
 public:
  // The database is created first because the router is built on its handle. Failures are reported
  // with EXPECT, as gtest's ASSERT macros cannot be used in a constructor; the body therefore runs
  // on after a failed step, and the destructor has to cope with null handles.
  explicit TestRouter(zu_router_configuration_structure configuration = router_configuration(),
                      zu_router_database_configuration_structure database = database_configuration(),
                      const zu_router_database_operations_structure *table =
                          zu_get_router_reference_database()) {
    // 99 is a marker set before the call: a create that returned without writing the status would
    // fail the check below instead of passing by accident.
    ZU_Status status = 99;
    database_ = ZU_Router_Database_Create(table, &database, &status);
    EXPECT_EQ(status, ZU_Status_SUCCESS);
    router_ = ZU_Router_Create(database_, nullptr, nullptr, &configuration, &status);
    EXPECT_EQ(status, ZU_Status_SUCCESS);
    EXPECT_NE(router_, nullptr);
  }
  // Tears down in reverse order of creation, the router before the database it uses. A null router
  // means that creation failed or that remove() has already run.
  ~TestRouter() {
    if (router_ != nullptr) {
      EXPECT_EQ(ZU_Router_Delete(router_), ZU_Status_SUCCESS);
    }
    if (database_ != nullptr) {
      EXPECT_EQ(ZU_Router_Database_Delete(database_), ZU_Status_SUCCESS);
    }
  }
  TestRouter(const TestRouter &) = delete;
  TestRouter &operator=(const TestRouter &) = delete;
  ZU_Router_Type get() const { return router_; }
  // Lets the object be passed directly to the ZU_ calls. The handle is only lent; the destructor
  // still deletes it.
  operator ZU_Router_Type() const { return router_; }
  ZU_Router_Database_Type database() const { return database_; }
  // Deletes the router now (the database stays until the end).
  ZU_Status remove() {
    const ZU_Status status = ZU_Router_Delete(router_);
    // Cleared whatever the status was, so the destructor does not delete a second time. The caller
    // therefore has to check the returned status, as no later check covers it.
    router_ = nullptr;
    return status;
  }

 private:
  ZU_Router_Database_Type database_ = nullptr;
  ZU_Router_Type router_ = nullptr;
};

class TestEndpoint {
 public:
  // Declare an endpoint after its TestRouter: locals are destroyed in reverse order, so the
  // endpoint is then deleted while its router still exists.
  TestEndpoint(ZU_Router_Type router, const char *name = nullptr, uint32_t domain = 0,
               uint32_t depth = 16, uint32_t maximum_data_size = 256) {
    ZU_Status status = 99;
    handle_ = ZU_Endpoint_Create_Dynamic_With_Domain(name, 0, router, domain, 0, depth, 0,
                                                     maximum_data_size, 0, &status);
    EXPECT_EQ(status, ZU_Status_SUCCESS);
    EXPECT_NE(handle_, nullptr);
  }
  ~TestEndpoint() {
    if (handle_ != nullptr) {
      EXPECT_EQ(ZU_Endpoint_Delete(handle_), ZU_Status_SUCCESS);
    }
  }
  // A copy would hold the same handle, and both destructors would delete it.
  TestEndpoint(const TestEndpoint &) = delete;
  TestEndpoint &operator=(const TestEndpoint &) = delete;
  ZU_Endpoint_Type get() const { return handle_; }
  operator ZU_Endpoint_Type() const { return handle_; }
  ZU_Status remove() {
    const ZU_Status status = ZU_Endpoint_Delete(handle_);
    handle_ = nullptr;
    return status;
  }

 private:
  ZU_Endpoint_Type handle_ = nullptr;
};

class TestMessage {
 public:
  explicit TestMessage(uint32_t size = 256, ZU_Encryptor_Type encryptor = nullptr,
                       ZU_Encryptor_Type signer = nullptr, uint32_t options = 0) {
    ZU_Status status = 99;
    handle_ = ZU_Message_Create_Ex_With_Buffer(size, encryptor, signer, options, 0, 0, &status);
    EXPECT_EQ(status, ZU_Status_SUCCESS);
  }
  ~TestMessage() {
    if (handle_ != nullptr) {
      EXPECT_EQ(ZU_Message_Delete(handle_), ZU_Status_SUCCESS);
    }
  }
  TestMessage(const TestMessage &) = delete;
  TestMessage &operator=(const TestMessage &) = delete;
  ZU_Message_Type get() const { return handle_; }
  operator ZU_Message_Type() const { return handle_; }

  // Sets label, domain, priority and the data.
  TestMessage &fill(uint32_t label, uint32_t domain, const std::vector<uint8_t> &data,
                    int32_t priority = 0) {
    EXPECT_EQ(ZU_Message_set_Label(handle_, label), ZU_Status_SUCCESS);
    EXPECT_EQ(ZU_Message_set_Domain(handle_, domain), ZU_Status_SUCCESS);
    EXPECT_EQ(ZU_Message_set_Priority(handle_, priority), ZU_Status_SUCCESS);
    void *buffer = ZU_Message_get_Buffer_Address(handle_, nullptr);
    // An empty vector may give a null data pointer, which memcpy must not receive even for zero
    // bytes. The data must fit the size the message was constructed with; no check is made here.
    if (!data.empty()) std::memcpy(buffer, data.data(), data.size());
    // Also run for empty data, so refilling a message resets the size left by an earlier fill.
    // data() reads back exactly this many bytes.
    EXPECT_EQ(ZU_Message_set_Data_Size(handle_, static_cast<uint32_t>(data.size())),
              ZU_Status_SUCCESS);
    ZU_Message_Invalidate_Data(handle_);
    return *this;
  }
  // Returns a copy, so the bytes outlive the message; receive() depends on that.
  std::vector<uint8_t> data() const {
    const auto *bytes = static_cast<const uint8_t *>(ZU_Message_get_Buffer_Address(handle_, nullptr));
    return std::vector<uint8_t>(bytes, bytes + ZU_Message_get_Data_Size(handle_, nullptr));
  }

 private:
  ZU_Message_Type handle_ = nullptr;
};

inline std::vector<uint8_t> pattern(size_t size, uint8_t seed) {
  std::vector<uint8_t> data(size);
  // Each byte is 7 more than the one before, modulo 256: seed 250 gives 250, 1, 8, 15. As 7 and
  // 256 share no factor, no value repeats within 256 bytes, so shifted or swapped bytes show up in
  // a comparison.
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>(seed + i * 7);
  return data;
}

// What one receive gave.
struct Received {
  ZU_Status status = 99;
  uint32_t label = 0;
  uint32_t domain = 0;
  int32_t priority = 0;
  uint32_t source_node = 0;
  std::vector<uint8_t> data;
};

// Receives into a temporary message and copies out what tests compare, since that message is
// deleted on return. The one encryptor argument serves as both encryptor and signer. With the
// default timeout of 0, the message should already be queued.
inline Received receive(ZU_Endpoint_Type endpoint, uint32_t timeout_ms = 0,
                        ZU_Encryptor_Type encryptor = nullptr) {
  TestMessage message(4096, encryptor, encryptor);
  Received received;
  // The call takes the address of a handle, so it gets a local copy; the reads below and the
  // destructor keep using the handle that the message owns.
  ZU_Message_Type handle = message.get();
#if QOR_OLDER_EDITION
  received.status = ZU_Endpoint_Receive(endpoint, &handle, 0, timeout_ms);
#else
  received.status = ZU_Endpoint_Receive(endpoint, &handle, timeout_ms);
#endif
  // Statuses from 57 upwards are read out like a success, so a test can inspect what came with
  // them. For a lower failure the fields keep their defaults: label 0, node 0 and no data.
  if (received.status == ZU_Status_SUCCESS || received.status >= 57) {
    received.label = ZU_Message_get_Label(message, nullptr);
    received.domain = ZU_Message_get_Domain(message, nullptr);
    received.priority = ZU_Message_get_Priority(message, nullptr);
    received.source_node = qor_internal::message_get_source_node(message);
    received.data = message.data();
  }
  return received;
}

// Hides the extra last argument of the older edition, so tests can call one form in both builds.
inline ZU_Status send(ZU_Endpoint_Type endpoint, ZU_Message_Type message, uint32_t qos = 0) {
#if QOR_OLDER_EDITION
  return ZU_Endpoint_Send_Labeled(endpoint, message, qos, 0);
#else
  return ZU_Endpoint_Send_Labeled(endpoint, message, qos);
#endif
}

inline ZU_Status send_exclusive(ZU_Endpoint_Type endpoint, ZU_Message_Type message,
                                uint32_t qos = 0) {
#if QOR_OLDER_EDITION
  return ZU_Endpoint_Send_Labeled_Exclusive(endpoint, message, qos, 0);
#else
  return ZU_Endpoint_Send_Labeled_Exclusive(endpoint, message, qos);
#endif
}

// The counters are written by delivering threads; read them as atomics.
inline uint32_t read_counter(uint32_t &counter) {
  // Relaxed order makes only the counter itself safe to read. Seeing a new count does not
  // guarantee that other memory written by the delivering thread is visible.
  return std::atomic_ref<uint32_t>(counter).load(std::memory_order_relaxed);
}
// A snapshot that may be outdated at once while other threads deliver; wait for an expected value
// with eventually().
inline uint32_t queued(ZU_Endpoint_Type endpoint) {
  return read_counter(ZU_Endpoint_Get_Statistics(endpoint)->current_queue_count);
}
inline uint32_t delivered(ZU_Endpoint_Type endpoint) {
  return read_counter(ZU_Endpoint_Get_Statistics(endpoint)->messages_delivered);
}

// ---- a bottom layer that captures what goes down a stack --------------------

struct CapturedFrame {
  zu_router_message_header_structure header;
  uint32_t media_address;
  uint32_t quality_of_service;
  // Kept for comparison only; the frame does not own the pool, and the handle is of no use once
  // the stack has deleted it.
  ZU_Router_Buffer_Type pool;  // the pool the buffer came from
  std::vector<uint8_t> stream;  // header.size bytes behind the router header
};

// Every method takes the mutex, so a test may poll the frames while another thread transmits.
class Capture {
 public:
  // Non-zero: transmit refuses every buffer with this status.
  void refuse_with(ZU_Status status) {
    std::lock_guard guard(mutex_);
    // Stays in force until the next call; passing ZU_Status_SUCCESS makes transmit accept buffers
    // again.
    refusal_ = status;
  }
  std::vector<CapturedFrame> frames() {
    std::lock_guard guard(mutex_);
    // Copied under the lock, so the caller can walk the result while further frames arrive.
    return frames_;
  }
  size_t count() {
    std::lock_guard guard(mutex_);
    return frames_.size();
  }
  // Called by the layer.
  ZU_Status transmit(routerProtocolHeaderStructure *buffer) {
    std::lock_guard guard(mutex_);
    // Returns before anything is recorded or released, so a refused buffer remains the caller's to
    // deal with.
    if (refusal_ != ZU_Status_SUCCESS) return refusal_;
    // Header fields and bytes are copied because the buffer goes back to its pool below and may
    // then be reused.
    CapturedFrame frame{buffer->router_header, buffer->media_address, buffer->quality_of_service,
                        buffer->pool, {}};
    const uint8_t *bytes = ZU_Router_Buffer_Get_Buffer(buffer);
    frame.stream.assign(bytes, bytes + buffer->router_header.size);
    frames_.push_back(std::move(frame));
    // Accepting a buffer means taking it over. Without this release, the allocation check in the
    // TestStack destructor would fail.
    ZU_Router_Buffer_Release(buffer);
    return ZU_Status_SUCCESS;
  }

 private:
  std::mutex mutex_;
  ZU_Status refusal_ = ZU_Status_SUCCESS;
  std::vector<CapturedFrame> frames_;
};

inline const zu_router_protocol_operations_structure *capture_layer_operations() {
  struct Module {
    // The layer's private data is a single pointer to the Capture, which initialize stores and
    // transmit reads back.
    static uint32_t size(const void *) { return sizeof(Capture *); }
    // The configuration is kept as a pointer, not copied, so the Capture must outlive the stack:
    // declare it first.
    static ZU_Status initialize(ZU_Router_Protocol_Type layer, const void *configuration) {
      *static_cast<const void **>(zu_router_protocol_private_data(layer)) = configuration;
      return ZU_Status_SUCCESS;
    }
    static ZU_Status transmit(ZU_Router_Protocol_Type layer, routerProtocolHeaderStructure *buffer) {
      // Reading it back without const is fine because TestStack passes in a Capture that was not
      // const to begin with.
      auto *capture = *static_cast<Capture **>(zu_router_protocol_private_data(layer));
      return capture->transmit(buffer);
    }
  };
  // Static, so the returned pointer stays valid for the whole run. Operations this layer does not
  // provide are null, and the newer edition's table has two more entries.
  static const zu_router_protocol_operations_structure table = {
      &Module::size, &Module::initialize, nullptr, nullptr, nullptr, &Module::transmit, nullptr,
#if !QOR_OLDER_EDITION
      nullptr, nullptr,
#endif
  };
  return &table;
}

// A router layer over a bottom layer (capturing, or one side of a linked
// medium), optionally with a layer of a module under test between them, with
// a pool of its own.
class TestStack {
 public:
  TestStack(ZU_Router_Type router, Capture &capture, uint32_t buffers = 8,
            uint32_t buffer_size = 1024)
      : TestStack(router, capture_layer_operations(), &capture, buffers, buffer_size) {}
  TestStack(ZU_Router_Type router, qor_test::LinkedMedium &medium, int side, uint32_t buffers = 16,
            uint32_t buffer_size = 1024)
      : TestStack(router, qor_test::linked_layer_operations(), medium.side(side), buffers,
                  buffer_size) {}
  TestStack(ZU_Router_Type router, qor_test::LinkedMedium &medium, int side,
            const zu_router_protocol_operations_structure *middle,
            const void *middle_configuration, uint32_t buffers = 16, uint32_t buffer_size = 1024)
      : TestStack(router, qor_test::linked_layer_operations(), medium.side(side), buffers,
                  buffer_size, middle, middle_configuration) {}
  // The order matters: the router lets go of the stack first, then the layers are disabled and
  // deleted, and only then is the pool checked and deleted. Counting earlier could include buffers
  // that the layers still held.
  ~TestStack() {
    if (registered_ != nullptr) {
      EXPECT_EQ(ZU_Router_Deregister_Protocol(registered_, top_), ZU_Status_SUCCESS);
    }
    EXPECT_EQ(ZU_Router_Protocol_Disable_Stack(top_), ZU_Status_SUCCESS);
    EXPECT_EQ(ZU_Router_Protocol_Delete_Stack(top_), ZU_Status_SUCCESS);
    EXPECT_EQ(ZU_Router_Buffer_Get_Allocations(pool_), 0u) << "a buffer was left out";
    EXPECT_EQ(ZU_Router_Buffer_Delete(pool_), ZU_Status_SUCCESS);
  }
  TestStack(const TestStack &) = delete;
  TestStack &operator=(const TestStack &) = delete;

  ZU_Status register_with(ZU_Router_Type router, uint32_t flags = 0) {
    const ZU_Status status = ZU_Router_Register_Protocol(router, top_, flags);
    // Remembered only on success, so the destructor deregisters just what was registered. One
    // router is kept, so register a stack with a single router, and let that router outlive the
    // stack.
    if (status == ZU_Status_SUCCESS) registered_ = router;
    return status;
  }
  // Makes local sends of (label, domain) go down this stack at the address,
  // as a peer's registration would.
  void want(ZU_Router_Database_Type database, uint32_t label, uint32_t domain,
            uint32_t media_address = 0) {
    EXPECT_EQ(ZU_Router_Database_Register_Protocol(database, top_, media_address, label, domain, 0,
                                                   0, 1),
              ZU_Status_SUCCESS);
  }
  ZU_Router_Protocol_Type top() const { return top_; }
  ZU_Router_Buffer_Type pool() const { return pool_; }

 private:
  // All public constructors end here. It creates the pool and the layers, then binds them;
  // registering with the router is left to register_with().
  TestStack(ZU_Router_Type router, const zu_router_protocol_operations_structure *bottom_module,
            const void *bottom_configuration, uint32_t buffers, uint32_t buffer_size,
            const zu_router_protocol_operations_structure *middle_module = nullptr,
            const void *middle_configuration = nullptr) {
    entry_ = {buffers, buffer_size};
    // A pool with one entry, so all buffers have the same size: the capturing default gives 8
    // buffers of 1024 bytes.
    pool_configuration_ = {1, &entry_};
    router_configuration_ = {router, "TEST_MB", 0, 0};
    ZU_Status status = 99;
    pool_ = ZU_Router_Buffer_Create(zu_get_router_buffer_linkedlist(), &pool_configuration_,
                                    &status);
    EXPECT_EQ(status, ZU_Status_SUCCESS);
    top_ = ZU_Router_Protocol_Create(zu_get_router_protocol_module(), &router_configuration_,
                                     &status);
    EXPECT_EQ(status, ZU_Status_SUCCESS);
    bottom_ = ZU_Router_Protocol_Create(bottom_module, bottom_configuration, &status);
    EXPECT_EQ(status, ZU_Status_SUCCESS);
    if (middle_module != nullptr) {
      middle_ = ZU_Router_Protocol_Create(middle_module, middle_configuration, &status);
      EXPECT_EQ(status, ZU_Status_SUCCESS);
      // Bind takes the layer, its upper neighbour, its lower neighbour and the pool. Binding
      // starts only when all layers exist, since each call needs the neighbours' handles.
      EXPECT_EQ(ZU_Router_Protocol_Bind(middle_, top_, bottom_, pool_), ZU_Status_SUCCESS);
    }
    // Without a middle layer, top and bottom are bound directly to each other; with one, both
    // point to it. The ends of the stack get null on their outer side.
    EXPECT_EQ(ZU_Router_Protocol_Bind(top_, nullptr, middle_ != nullptr ? middle_ : bottom_, pool_),
              ZU_Status_SUCCESS);
    EXPECT_EQ(ZU_Router_Protocol_Bind(bottom_, middle_ != nullptr ? middle_ : top_, nullptr, pool_),
              ZU_Status_SUCCESS);
  }

  // The configurations are members because they refer to each other by address:
  // pool_configuration_ points at entry_. That is one more reason why a stack cannot be copied.
  zu_router_buffer_pool_entry entry_{};
  zu_router_buffer_configuration_structure pool_configuration_{};
  zu_router_protocol_configuration_structure router_configuration_{};
  ZU_Router_Buffer_Type pool_ = nullptr;
  ZU_Router_Protocol_Type top_ = nullptr;
  ZU_Router_Protocol_Type middle_ = nullptr;
  ZU_Router_Protocol_Type bottom_ = nullptr;
  ZU_Router_Type registered_ = nullptr;
};

// Waits (with a generous limit) until `done` holds.
template <class Done>
bool eventually(Done done, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  // Checks at 1 ms steps, so a met condition ends the wait early and the long limit costs time
  // only on failure. The caller has to check the result.
  return qor_test::poll_until(done, limit, std::chrono::milliseconds(1));
}

}  // namespace router_test
