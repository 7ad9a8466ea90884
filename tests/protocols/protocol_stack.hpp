// Test frame for single protocol modules: a module layer between two edge
// layers that record what reaches them (or refuse it on request), buffers
// from exactly sized pools, and captured log output.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "core/objects/zu_log_internal.hpp"
#include "core/time/fake_clock.hpp"
#include "qor/zu_log.h"
#include "qor/zu_protocols.h"
#include "qor/zu_router_protocol.h"

namespace protocols_test {

// One buffer as it reached an edge layer.
struct Captured {
  zu_router_message_header_structure header;
  uint32_t media_address;
  uint32_t quality_of_service;
  std::vector<uint8_t> data;  // the data_size bytes behind the router header
};

// Records every buffer handed to it (and releases the buffer), or, while
// `answer` is not 0, refuses with that status and keeps nothing.
class Edge {
 public:
  std::atomic<ZU_Status> answer{ZU_Status_SUCCESS};

  void record(Captured frame) {
    {
      std::lock_guard lock(mutex_);
      frames_.push_back(std::move(frame));
    }
    arrived_.notify_all();
  }
  std::vector<Captured> frames() {
    std::lock_guard lock(mutex_);
    return frames_;
  }
  size_t count() {
    std::lock_guard lock(mutex_);
    return frames_.size();
  }
  bool wait_for(size_t count, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, limit, [&] { return frames_.size() >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<Captured> frames_;
};

inline Edge *edge_of(ZU_Router_Protocol_Type layer) {
  return *static_cast<Edge **>(zu_router_protocol_private_data(layer));
}

inline ZU_Status edge_take(ZU_Router_Protocol_Type layer, routerProtocolHeaderStructure *buffer) {
  Edge *edge = edge_of(layer);
  const ZU_Status answer = edge->answer.load();
  if (answer != ZU_Status_SUCCESS) return answer;
  Captured frame{buffer->router_header, buffer->media_address, buffer->quality_of_service, {}};
  const uint8_t *data = ZU_Router_Buffer_Get_Buffer(buffer);
  if (data != nullptr) frame.data.assign(data, data + buffer->data_size);
  ZU_Router_Buffer_Release(buffer);
  edge->record(std::move(frame));
  return ZU_Status_SUCCESS;
}

inline const zu_router_protocol_operations_structure *edge_layer_operations() {
  static const zu_router_protocol_operations_structure operations = [] {
    zu_router_protocol_operations_structure table{};
    table.size = [](const void *) -> uint32_t { return sizeof(Edge *); };
    table.initialize = [](ZU_Router_Protocol_Type layer, const void *configuration) -> ZU_Status {
      if (configuration == nullptr) return ZU_Status_NULL_ARGUMENT;
      *static_cast<const void **>(zu_router_protocol_private_data(layer)) = configuration;
      return ZU_Status_SUCCESS;
    };
    table.transmit = edge_take;
    table.receive = edge_take;
    return table;
  }();
  return &operations;
}

inline ZU_Router_Buffer_Type make_fixed_pool(std::vector<zu_router_buffer_pool_entry> bins) {
  const zu_router_buffer_configuration_structure configuration{static_cast<uint32_t>(bins.size()),
                                                               bins.data()};
  ZU_Status status = 99;
  ZU_Router_Buffer_Type pool =
      ZU_Router_Buffer_Create(zu_get_router_buffer_linkedlist(), &configuration, &status);
  EXPECT_EQ(status, ZU_Status_SUCCESS);
  return pool;
}

// Buffers of exactly the size asked for: AddressSanitizer sees any access
// past a buffer's data.
inline ZU_Router_Buffer_Type make_exact_pool() {
  ZU_Status status = 99;
  ZU_Router_Buffer_Type pool =
      ZU_Router_Buffer_Create(zu_get_router_buffer_malloc(), nullptr, &status);
  EXPECT_EQ(status, ZU_Status_SUCCESS);
  return pool;
}

// A buffer of `data` with the given router header fields.
inline routerProtocolHeaderStructure *make_buffer(ZU_Router_Buffer_Type pool,
                                                  const std::vector<uint8_t> &data, uint8_t type,
                                                  uint32_t size, uint32_t media_address = 0,
                                                  uint32_t quality_of_service = 0,
                                                  uint8_t flags = 0) {
  routerProtocolHeaderStructure *buffer =
      ZU_Router_Buffer_Obtain(pool, static_cast<uint32_t>(data.size()));
  if (buffer == nullptr) return nullptr;
  if (!data.empty()) std::memcpy(ZU_Router_Buffer_Get_Buffer(buffer), data.data(), data.size());
  ZU_Router_Set_Message_Header(&buffer->router_header, type, flags, 8, size);
  buffer->media_address = media_address;
  buffer->quality_of_service = quality_of_service;
  return buffer;
}

inline std::vector<uint8_t> data_of(routerProtocolHeaderStructure *buffer) {
  const uint8_t *data = ZU_Router_Buffer_Get_Buffer(buffer);
  return std::vector<uint8_t>(data, data + buffer->data_size);
}

inline std::vector<uint8_t> pattern(size_t size, uint8_t seed) {
  std::vector<uint8_t> data(size);
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>(seed + i * 7);
  return data;
}

// Top edge, the module under test, bottom edge; the module's pool is a
// fixed pool with the given bins. The whole stack is enabled.
class ModuleStack {
 public:
  ModuleStack(const zu_router_protocol_operations_structure *module, const void *configuration,
              std::vector<zu_router_buffer_pool_entry> bins = {{8, 64}, {8, 1024}})
      : ModuleStack(module, configuration, make_fixed_pool(std::move(bins))) {}
  // The same over a pool of the caller's making, which the stack deletes.
  ModuleStack(const zu_router_protocol_operations_structure *module, const void *configuration,
              ZU_Router_Buffer_Type pool) {
    pool_ = pool;
    ZU_Status status = 99;
    top_ = ZU_Router_Protocol_Create(edge_layer_operations(), &top_edge_, &status);
    EXPECT_EQ(status, ZU_Status_SUCCESS);
    layer_ = ZU_Router_Protocol_Create(module, configuration, &status);
    EXPECT_EQ(status, ZU_Status_SUCCESS);
    bottom_ = ZU_Router_Protocol_Create(edge_layer_operations(), &bottom_edge_, &status);
    EXPECT_EQ(status, ZU_Status_SUCCESS);
    EXPECT_EQ(ZU_Router_Protocol_Bind(top_, nullptr, layer_, pool_), ZU_Status_SUCCESS);
    EXPECT_EQ(ZU_Router_Protocol_Bind(layer_, top_, bottom_, pool_), ZU_Status_SUCCESS);
    EXPECT_EQ(ZU_Router_Protocol_Bind(bottom_, layer_, nullptr, pool_), ZU_Status_SUCCESS);
    EXPECT_EQ(ZU_Router_Protocol_Enable_Stack(top_), ZU_Status_SUCCESS);
  }
  ~ModuleStack() {
    EXPECT_EQ(ZU_Router_Protocol_Disable_Stack(top_), ZU_Status_SUCCESS);
    EXPECT_EQ(ZU_Router_Protocol_Unbind(top_), ZU_Status_SUCCESS);
    EXPECT_EQ(ZU_Router_Protocol_Delete(bottom_), ZU_Status_SUCCESS);
    EXPECT_EQ(ZU_Router_Protocol_Delete(layer_), ZU_Status_SUCCESS);
    EXPECT_EQ(ZU_Router_Protocol_Delete(top_), ZU_Status_SUCCESS);
    EXPECT_EQ(ZU_Router_Buffer_Get_Allocations(pool_), 0u) << "a stack buffer was left out";
    EXPECT_EQ(ZU_Router_Buffer_Delete(pool_), ZU_Status_SUCCESS);
  }
  ModuleStack(const ModuleStack &) = delete;
  ModuleStack &operator=(const ModuleStack &) = delete;

  ZU_Router_Protocol_Type top() const { return top_; }
  ZU_Router_Protocol_Type layer() const { return layer_; }
  ZU_Router_Protocol_Type bottom() const { return bottom_; }
  ZU_Router_Buffer_Type pool() const { return pool_; }
  Edge &above() { return top_edge_; }
  Edge &below() { return bottom_edge_; }

 private:
  Edge top_edge_, bottom_edge_;
  ZU_Router_Buffer_Type pool_ = nullptr;
  ZU_Router_Protocol_Type top_ = nullptr, layer_ = nullptr, bottom_ = nullptr;
};

// A fragmentation layer's record: the given geometry, the stacks' default
// queue sizes (10 messages, 50 fragments, 10 slots), a receive queue of
// `receive_queue` fragments and both periods of `period_ms`.
inline fragmentation_configuration_structure fragmentation_record(uint32_t mtu,
                                                                  uint32_t header_select,
                                                                  uint32_t max_message,
                                                                  uint32_t receive_queue = 50,
                                                                  uint32_t period_ms = 100) {
  fragmentation_configuration_structure record{};
  record.max_message_size = max_message;
  record.mtu_size = mtu;
  record.header_size_select = header_select;
  record.send_message_queue_size = 10;
  record.send_fragment_queue_size = 50;
  record.recv_message_queue_size = 10;
  record.recv_fragment_queue_size = receive_queue;
  record.recv_timeout = period_ms;
  record.send_timeout = period_ms;
  record.recv_thread = {"FragRecvThread", 0, time_test::kNormalPriority, 0};
  record.send_thread = {"FragSendThread", 0, time_test::kNormalPriority, 0};
  return record;
}

// One layer of a LayeredStack: a module and its configuration record.
struct LayerSpec {
  const zu_router_protocol_operations_structure *module;
  const void *configuration;
};

// A top edge over the given layers (the last one is the bottom of the
// stack), all bound to one pool, which the stack deletes. The whole stack is
// enabled; its teardown disables it, deletes the layers bottom up and checks
// that every buffer came back to the pool.
class LayeredStack {
 public:
  LayeredStack(std::vector<LayerSpec> layers, ZU_Router_Buffer_Type pool) : pool_(pool) {
    ZU_Status status = 99;
    layers_.push_back(ZU_Router_Protocol_Create(edge_layer_operations(), &top_edge_, &status));
    EXPECT_EQ(status, ZU_Status_SUCCESS);
    for (const LayerSpec &spec : layers) {
      layers_.push_back(ZU_Router_Protocol_Create(spec.module, spec.configuration, &status));
      EXPECT_EQ(status, ZU_Status_SUCCESS);
    }
    for (size_t i = 0; i < layers_.size(); ++i)
      EXPECT_EQ(ZU_Router_Protocol_Bind(layers_[i], i > 0 ? layers_[i - 1] : nullptr,
                                        i + 1 < layers_.size() ? layers_[i + 1] : nullptr, pool_),
                ZU_Status_SUCCESS);
    EXPECT_EQ(ZU_Router_Protocol_Enable_Stack(top()), ZU_Status_SUCCESS);
  }
  ~LayeredStack() {
    EXPECT_EQ(ZU_Router_Protocol_Disable_Stack(top()), ZU_Status_SUCCESS);
    EXPECT_EQ(ZU_Router_Protocol_Unbind(top()), ZU_Status_SUCCESS);
    for (size_t i = layers_.size(); i-- > 0;)
      EXPECT_EQ(ZU_Router_Protocol_Delete(layers_[i]), ZU_Status_SUCCESS);
    EXPECT_EQ(ZU_Router_Buffer_Get_Allocations(pool_), 0u) << "a stack buffer was left out";
    EXPECT_EQ(ZU_Router_Buffer_Delete(pool_), ZU_Status_SUCCESS);
  }
  LayeredStack(const LayeredStack &) = delete;
  LayeredStack &operator=(const LayeredStack &) = delete;

  // Sends a buffer of `data` (a labeled message, unless told otherwise) down
  // from the top; the status of the send. The buffer comes from the stack's
  // pool, waiting for one as a router would.
  ZU_Status send(const std::vector<uint8_t> &data, uint8_t type = ROUTER_LABELED_MESSAGE,
                 uint32_t media_address = 0, uint32_t quality_of_service = 0) {
    routerProtocolHeaderStructure *buffer = make_buffer(
        pool_, data, type, static_cast<uint32_t>(data.size()), media_address, quality_of_service);
    if (buffer == nullptr) return ZU_Status_NO_MEMORY;
    const ZU_Status sent = ZU_Router_Protocol_Send_Down_Stack(top(), buffer);
    if (sent != ZU_Status_SUCCESS) ZU_Router_Buffer_Release(buffer);
    return sent;
  }

  ZU_Router_Protocol_Type top() const { return layers_.front(); }
  // Layer i of the list given (0 is the one under the top edge).
  ZU_Router_Protocol_Type layer(size_t i) const { return layers_[i + 1]; }
  ZU_Router_Buffer_Type pool() const { return pool_; }
  Edge &above() { return top_edge_; }

 private:
  Edge top_edge_;
  ZU_Router_Buffer_Type pool_;
  std::vector<ZU_Router_Protocol_Type> layers_;
};

// Runs an action with standard output captured and returns what it wrote.
template <typename Action>
std::string captured(Action &&action) {
  testing::internal::CaptureStdout();
  action();
  return testing::internal::GetCapturedStdout();
}

// A logger at the given level for the life of the object.
class LoggerAt {
 public:
  explicit LoggerAt(int32_t level) {
    captured([] { EXPECT_EQ(ZU_Enable_Logger(), 0u); });
    ZU_Set_Log_Level(level);
  }
  ~LoggerAt() {
    qor_internal::disable_logger();
    ZU_Set_Log_Level(1);
  }
  LoggerAt(const LoggerAt &) = delete;
  LoggerAt &operator=(const LoggerAt &) = delete;
};

}  // namespace protocols_test
