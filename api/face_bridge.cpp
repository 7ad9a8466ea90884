// The FACE bridge service: two relay threads between a FACE connection and a
// native endpoint. The outbound thread takes messages from the native
// endpoint into its own message and sends them on the FACE connection; the
// inbound thread receives from the FACE connection into its own message and
// sends it under the native label. Each thread has a message of its own, and
// the connection itself keeps separate send and receive messages, so the two
// never share one.
//
// Shut-down clears the running flag, wakes both threads out of their
// receives (endpoint aborts) and joins them; only when both have ended is
// anything they use freed.
#include <atomic>
#include <new>

#include "api/face_internal.hpp"
#include "core/objects/object.hpp"
#include "qor/face_ts.h"
#include "qor/zu_endpoint.h"
#include "qor/zu_message.h"
#include "qor/zu_thread.h"

struct faceBridgeService {
  uint32_t magic;
  std::atomic<uint32_t> running;
  ZU_Endpoint_Type native_endpoint;
  uint32_t label;
  ZU_Message_Type outbound_message;
  ZU_Message_Type inbound_message;
  ZU_Thread_Type outbound_thread;
  ZU_Thread_Type inbound_thread;
  FACE_CONNECTION_ID_TYPE connection;
  FACE_CONNECTION_DIRECTION_TYPE direction;
  uint32_t domain;
  bool label_registered;
};

namespace qor_internal {
namespace {

constexpr uint32_t kJoinLimitMs = 1000;

bool running(const faceBridgeService *bridge) {
  return bridge->running.load(std::memory_order_acquire) != 0;
}

unsigned outbound_relay(void *argument) {
  auto *bridge = static_cast<faceBridgeService *>(argument);
  while (running(bridge)) {
    ZU_Message_Type message = bridge->outbound_message;
#if QOR_OLDER_EDITION
    const ZU_Status status = ZU_Endpoint_Receive(bridge->native_endpoint, &message, 0, QOR_WAIT_FOREVER);
#else
    const ZU_Status status = ZU_Endpoint_Receive(bridge->native_endpoint, &message, QOR_WAIT_FOREVER);
#endif
    if (status != ZU_Status_SUCCESS || !running(bridge)) continue;
    FACE_RETURN_CODE_TYPE code = FACE_NO_ERROR;
    FACE_TS_Send_Message(bridge->connection, 0, 0, ZU_Message_get_Buffer_Address(message, nullptr),
                         0, ZU_Message_get_Data_Size(message, nullptr), &code);
  }
  return 0;
}

unsigned inbound_relay(void *argument) {
  auto *bridge = static_cast<faceBridgeService *>(argument);
  const uint32_t capacity = ZU_Message_get_Size(bridge->inbound_message, nullptr);
  while (running(bridge)) {
    FACE_TRANSACTION_ID_TYPE transaction = 0;
    FACE_MESSAGE_SIZE_TYPE size = capacity;
    FACE_RETURN_CODE_TYPE code = FACE_NO_ERROR;
    FACE_TS_Receive_Message(bridge->connection, FACE_INFINITE_TIME_VALUE, &transaction,
                            ZU_Message_get_Buffer_Address(bridge->inbound_message, nullptr), 0,
                            &size, &code);
    if (code != FACE_NO_ERROR || !running(bridge)) continue;
    ZU_Message_set_Data_Size(bridge->inbound_message, size);
    ZU_Message_Invalidate_Data(bridge->inbound_message);
#if QOR_OLDER_EDITION
    ZU_Endpoint_Send_Labeled_Exclusive(bridge->native_endpoint, bridge->inbound_message, 0, 0);
#else
    ZU_Endpoint_Send_Labeled_Exclusive(bridge->native_endpoint, bridge->inbound_message, 0);
#endif
  }
  return 0;
}

// 0 when the thread has ended (its record is freed and the slot cleared).
ZU_Status join_relay(ZU_Thread_Type &thread) {
  if (thread == nullptr) return ZU_Status_SUCCESS;
#if QOR_OLDER_EDITION
  ZU_Thread_Join(thread);
#else
  const ZU_Status joined = ZU_Thread_JoinTimed(thread, kJoinLimitMs);
  if (joined != ZU_Status_SUCCESS) return joined;
#endif
  ZU_Thread_Delete(thread);
  thread = nullptr;
  return ZU_Status_SUCCESS;
}

// Stops the relays and releases what exists; each part released is cleared
// from the record, so a repeated call takes up what is left. The last
// failing step's status; 0 means the record may be freed.
ZU_Status stop_and_release(faceBridgeService *bridge) {
  bridge->running.store(0, std::memory_order_release);
  if (bridge->native_endpoint != nullptr) ZU_Endpoint_Abort(bridge->native_endpoint);
  if (is_live(bridge->connection)) ZU_Endpoint_Abort(bridge->connection->endpoint);
  ZU_Status result = ZU_Status_SUCCESS;
  auto note = [&result](ZU_Status status) {
    if (status != ZU_Status_SUCCESS) result = status;
  };
  note(join_relay(bridge->outbound_thread));
  note(join_relay(bridge->inbound_thread));
  // A relay that is still running uses the endpoint, the connection and its
  // message: nothing is freed under it.
  if (bridge->outbound_thread != nullptr || bridge->inbound_thread != nullptr) return result;

  if (bridge->label_registered) {
    const ZU_Status deregistered = ZU_Endpoint_Deregister(bridge->native_endpoint, bridge->label);
    note(deregistered);
    if (deregistered == ZU_Status_SUCCESS) bridge->label_registered = false;
  }
  if (bridge->native_endpoint != nullptr && !bridge->label_registered) {
    const ZU_Status deleted = ZU_Endpoint_Delete(bridge->native_endpoint);
    note(deleted);
    if (deleted == ZU_Status_SUCCESS) bridge->native_endpoint = nullptr;
  }
  if (bridge->connection != nullptr) {
    FACE_RETURN_CODE_TYPE code = FACE_NO_ERROR;
    FACE_TS_Destroy_Connection(bridge->connection, &code);
    if (code != FACE_NO_ERROR) note(ZU_Status_INVALID_HANDLE);
    bridge->connection = nullptr;
  }
  for (ZU_Message_Type *message : {&bridge->outbound_message, &bridge->inbound_message}) {
    if (*message == nullptr) continue;
    const ZU_Status deleted = ZU_Message_Delete(*message);
    note(deleted);
    if (deleted == ZU_Status_SUCCESS) *message = nullptr;
  }
  return result;
}

void free_bridge(faceBridgeService *bridge) {
  mark_dead(bridge);
  bridge->~faceBridgeService();
  free_object_block(bridge, kBlockFaceBridge, sizeof(faceBridgeService));
}

ZU_Status start_relay(faceBridgeService *bridge, const thread_spec &spec, ZU_Thread_Entry entry,
                      ZU_Thread_Type *thread) {
  const ZU_Status status = ZU_Thread_Create_Ex(spec.name, spec.stack_size, spec.priority,
                                               spec.affinity_mask, entry, bridge, thread);
  if (status != ZU_Status_SUCCESS && *thread != nullptr) {
    ZU_Thread_Delete(*thread);  // a record without a thread
    *thread = nullptr;
  }
  return status;
}

// Steps 3 to 7 of the start; the failing step's status.
ZU_Status start_service(faceBridgeService *bridge, ZU_Router_Type router, uint32_t depth,
                        uint32_t maximum_message_size, const thread_spec &spec) {
  // A queue that keeps only its latest message never gives it up: a relay
  // reading one would send that message again and again without end.
  const bool outbound = bridge->direction != FACE_DESTINATION;
  const bool inbound = bridge->direction != FACE_SOURCE;
  if ((outbound && depth == 0) || (inbound && bridge->connection->queue_depth == 0))
    return ZU_Status_INVALID_PARAMETER;
  ZU_Status status = ZU_Status_SUCCESS;
  bridge->native_endpoint = ZU_Endpoint_Create_Dynamic_With_Domain(
      nullptr, 0, router, bridge->domain, 0, depth, maximum_message_size, maximum_message_size, 0,
      &status);
  if (bridge->native_endpoint == nullptr) return status;
  bridge->running.store(1, std::memory_order_release);

  if (outbound) {
    status = ZU_Endpoint_Register_Ex2(bridge->native_endpoint, bridge->label, nullptr);
    if (status != ZU_Status_SUCCESS) return status;
    bridge->label_registered = true;
    bridge->outbound_message =
        ZU_Message_Create_Ex_With_Buffer(maximum_message_size, nullptr, nullptr, 0, 0, 0, &status);
    if (bridge->outbound_message == nullptr) return status;
    status = start_relay(bridge, spec, &outbound_relay, &bridge->outbound_thread);
    if (status != ZU_Status_SUCCESS) return status;
  }
  if (inbound) {
    bridge->inbound_message =
        ZU_Message_Create_Ex_With_Buffer(maximum_message_size, nullptr, nullptr, 0, 0, 0, &status);
    if (bridge->inbound_message == nullptr) return status;
    ZU_Message_set_Label(bridge->inbound_message, bridge->label);
    ZU_Message_set_Domain(bridge->inbound_message, bridge->domain);
    status = start_relay(bridge, spec, &inbound_relay, &bridge->inbound_thread);
    if (status != ZU_Status_SUCCESS) return status;
  }
  return ZU_Status_SUCCESS;
}

}  // namespace
}  // namespace qor_internal

using namespace qor_internal;

extern "C" {

QOR_API ZU_Status faceBridgeInitializeService(const char *connection_name, ZU_Router_Type router,
                                              uint32_t label, uint32_t domain,
                                              uint32_t queue_depth, const thread_spec *thread,
                                              faceBridgeServiceType *handle) {
  if (handle == nullptr || thread == nullptr) return ZU_Status_NULL_ARGUMENT;
  *handle = nullptr;
  void *block = allocate_object_block(kBlockFaceBridge, sizeof(faceBridgeService));
  if (block == nullptr) return ZU_Status_NO_MEMORY;
  auto *bridge = new (block) faceBridgeService{};
  bridge->label = label;
  bridge->domain = domain;

  FACE_RETURN_CODE_TYPE code = FACE_NO_ERROR;
  FACE_MESSAGE_SIZE_TYPE maximum_message_size = 0;
  FACE_TS_Create_Connection(connection_name, FACE_PUB_SUB, &bridge->connection, &bridge->direction,
                            &maximum_message_size, 0, &code);
  if (code != FACE_NO_ERROR) {
    bridge->connection = nullptr;
    free_bridge(bridge);
    return ZU_Status_INVALID_STATE;
  }
  const ZU_Status started =
      start_service(bridge, router, queue_depth, maximum_message_size, *thread);
  if (started != ZU_Status_SUCCESS) {
    // Nothing is left behind: the relays that started end and are joined.
    if (stop_and_release(bridge) == ZU_Status_SUCCESS) free_bridge(bridge);
    return started;
  }
  mark_live(bridge);
  *handle = bridge;
  return ZU_Status_SUCCESS;
}

QOR_API ZU_Status faceBridgeShutdownService(faceBridgeServiceType handle) {
  // The caller that clears the magic word shuts the bridge down; a second
  // caller meanwhile finds it closed.
  uint32_t magic = ZU_Object_MAGIC;
  if (handle == nullptr || !std::atomic_ref<uint32_t>(handle->magic)
                                .compare_exchange_strong(magic, 0, std::memory_order_acq_rel))
    return ZU_Status_NOT_FOUND;
  const ZU_Status result = stop_and_release(handle);
  if (result == ZU_Status_SUCCESS)
    free_bridge(handle);
  else
    mark_live(handle);  // still in use by a relay: the call may be repeated
  return result;
}

}  // extern "C"
