// The legacy endpoint calls.
#include "api/legacy/legacy_internal.hpp"
#include "router/endpoint_internal.hpp"

using namespace qor_internal;

namespace {

// Connects trigger `slot` of the endpoint to (flag, mask) through a new
// event; the event it replaces goes once no delivery can still signal it.
bool connect_trigger(ZU_Endpoint_Type endpoint, uint32_t slot, uint32_t mask,
                     ZU_Event_Flag_Type flag) {
  // The event is made before the endpoint is touched, so a failure here leaves the slot with the
  // trigger it had. From then on this function owns the event until the swap takes it.
  ZU_Event_Type event = make_legacy_event("My_Event", flag, mask);
  if (event == nullptr) return false;
  ZU_Event_Type previous = nullptr;
  // The swap fills both: `previous` with the event that was in the slot, null if there was none,
  // and `quiet` with whether a delivery could still be signalling it.
  bool quiet = false;
  if (endpoint_swap_trigger(endpoint, slot, event, &previous, &quiet) != ZU_Status_SUCCESS) {
    ZU_Event_Delete(event);  // never reached the endpoint
    return false;
  }
  // The new event is already in its slot here, so false means only that deleting the old one
  // failed. An old event that is not quiet, or that the legacy interface did not make, is left
  // alone and counts as success.
  return retire_legacy_event(previous, quiet);
}

// Trigger slot of a legacy trigger kind, or -1.
int slot_of_kind(uint32_t kind) {
  // The -1 has to be tested before the result is cast to the unsigned slot number; as a uint32_t
  // it would become 4294967295.
  switch (kind) {
    case LEGACY_TRIGGER_MESSAGE_DELIVERED:
      return kEndpointTriggerDelivered;
    case LEGACY_TRIGGER_QUEUE_EMPTIED:
      return kEndpointTriggerEmptied;
    case LEGACY_TRIGGER_QUEUE_FULL:
      return kEndpointTriggerFull;
    default:
      return -1;
  }
}

}  // namespace

extern "C" {

// Domain 0 is filled in here. The failure and trigger rules are those of
// endpoint_Create_With_Domain, where the create calls meet.
QOR_API int32_t endpoint_Create(uint32_t maximum_data_size, uint32_t queue_depth, uint32_t mask,
                                ZU_Event_Flag_Type flag, ZU_Endpoint_Type *endpoint) {
  return endpoint_Create_With_Domain("", 0, maximum_data_size, queue_depth, mask, flag, endpoint);
}

QOR_API int32_t endpoint_Create_Named(const char *name, uint32_t maximum_data_size,
                                      uint32_t queue_depth, uint32_t mask,
                                      ZU_Event_Flag_Type flag, ZU_Endpoint_Type *endpoint) {
  return endpoint_Create_With_Domain(name, 0, maximum_data_size, queue_depth, mask, flag,
                                     endpoint);
}

// Creates the endpoint and, when `flag` is given, connects its delivered trigger in the same call.
// The one queue depth and the one maximum data size each go to two parameters of the underlying
// create call.
QOR_API int32_t endpoint_Create_With_Domain(const char *name, uint32_t domain,
                                            uint32_t maximum_data_size, uint32_t queue_depth,
                                            uint32_t mask, ZU_Event_Flag_Type flag,
                                            ZU_Endpoint_Type *endpoint) {
  // Tested first because the new handle is written straight through this pointer.
  if (endpoint == nullptr) return LEGACY_ENDPOINT_CREATE_FAILED;
  ZU_Status status = ZU_Status_SUCCESS;
  *endpoint = ZU_Endpoint_Create_Dynamic_With_Domain(name, 0, nullptr, domain, queue_depth,
                                                     queue_depth, maximum_data_size,
                                                     maximum_data_size, 0, &status);
  // Status and handle are both tested, so a null handle counts as failure even if the status says
  // success.
  bool failed = status != ZU_Status_SUCCESS || *endpoint == nullptr;
  // A null `flag` asks for no trigger. Otherwise the event lands in the slot that
  // LEGACY_TRIGGER_MESSAGE_DELIVERED stands for, so a later endpoint_Associate_Trigger of that
  // kind replaces this connection.
  if (flag != nullptr)
    failed |= !connect_trigger(*endpoint, kEndpointTriggerDelivered, mask, flag);
  return failed ? LEGACY_ENDPOINT_CREATE_FAILED : LEGACY_SUCCESS;
}

// Each kind has its own slot: connecting a kind again replaces that kind's event and leaves the
// other two as they are.
QOR_API int32_t endpoint_Associate_Trigger(ZU_Endpoint_Type endpoint, uint32_t kind,
                                           uint32_t mask, ZU_Event_Flag_Type flag) {
  const int slot = slot_of_kind(kind);
  // An unknown kind is refused before an event is made, so nothing has to be undone.
  if (slot < 0) return LEGACY_ENDPOINT_TRIGGER_FAILED;
  return connect_trigger(endpoint, static_cast<uint32_t>(slot), mask, flag)
             ? LEGACY_SUCCESS
             : LEGACY_ENDPOINT_TRIGGER_FAILED;
}

// Deletes the endpoint first and the legacy events in its slots afterwards, so that no event is
// deleted while the endpoint can still signal it.
QOR_API int32_t endpoint_Delete(ZU_Endpoint_Type endpoint) {
  // The slots are read while the endpoint still exists; once the delete succeeds, this array is
  // the record of which events need clearing up.
  ZU_Event_Type events[kEndpointTriggerCount];
  for (uint32_t slot = 0; slot < kEndpointTriggerCount; ++slot)
    events[slot] = endpoint_trigger_event(endpoint, slot);
  const ZU_Status deleted = ZU_Endpoint_Delete(endpoint);
  // Another holder keeps the endpoint, and with it its triggers.
  if (deleted == ZU_Status_STILL_REFERENCED) return LEGACY_SUCCESS;
  // When the delete is refused, the triggers stay connected and no event is touched.
  if (deleted != ZU_Status_SUCCESS) return LEGACY_ENDPOINT_DELETE_FAILED;
  // Failures are collected rather than returned at once, so one event that cannot be deleted does
  // not keep the remaining slots from being cleared.
  bool failed = false;
  for (uint32_t slot = 0; slot < kEndpointTriggerCount; ++slot) {
    // An event that was put in the slot by other means belongs to whoever made it and must outlive
    // the endpoint.
    if (!made_by_legacy(events[slot])) continue;
    // Gone, or (deleted from its own callback) going once that delivery
    // ends: the event leaves the slot first.
    const bool quiet = endpoint_exchange_trigger(endpoint, slot, events[slot], nullptr);
    // With `quiet` false the event is not deleted here, and that does not make the call fail.
    failed |= !retire_legacy_event(events[slot], quiet);
  }
  return failed ? LEGACY_ENDPOINT_DELETE_FAILED : LEGACY_SUCCESS;
}

// Label and endpoint change places on the way down: the legacy order is label first. The same
// holds for endpoint_Register_Ex and endpoint_Deregister.
QOR_API int32_t endpoint_Register(uint32_t label, ZU_Endpoint_Type endpoint,
                                  ZU_Endpoint_Format_Routine routine) {
  return ZU_Endpoint_Register(endpoint, label, routine) == ZU_Status_SUCCESS
             ? LEGACY_SUCCESS
             : LEGACY_ENDPOINT_REGISTER_FAILED;
}

QOR_API int32_t endpoint_Register_Ex(uint32_t label, ZU_Endpoint_Type endpoint,
                                     ZU_Endpoint_Format_Routine_Ex routine) {
  return ZU_Endpoint_Register_Ex(endpoint, label, routine) == ZU_Status_SUCCESS
             ? LEGACY_SUCCESS
             : LEGACY_ENDPOINT_REGISTER_FAILED;
}

QOR_API int32_t endpoint_Deregister(uint32_t label, ZU_Endpoint_Type endpoint) {
  return ZU_Endpoint_Deregister(endpoint, label) == ZU_Status_SUCCESS
             ? LEGACY_SUCCESS
             : LEGACY_ENDPOINT_DEREGISTER_FAILED;
}

QOR_API int32_t endpoint_Empty(ZU_Endpoint_Type endpoint) {
  return ZU_Endpoint_Empty(endpoint) == ZU_Status_SUCCESS ? LEGACY_SUCCESS
                                                          : LEGACY_ENDPOINT_EMPTY_FAILED;
}

// Tells three outcomes apart by its result: a message is there, the queue is empty, or the peek
// failed. `available` is optional and is 1 only in the first case, so a caller who reads just that
// cannot tell an empty queue from a failure.
QOR_API int32_t endpoint_Peek(ZU_Endpoint_Type endpoint, uint32_t *label, uint32_t *available) {
  // The peek call wants places for size and priority; the legacy call has no way to report them,
  // so both are dropped.
  uint32_t data_size = 0;
  int32_t priority = 0;
  const ZU_Status peeked = ZU_Endpoint_Peek(endpoint, label, &data_size, &priority);
  if (available != nullptr) *available = peeked == ZU_Status_SUCCESS ? 1 : 0;
  if (peeked == ZU_Status_SUCCESS) return LEGACY_SUCCESS;
  return peeked == ZU_Status_EMPTY ? LEGACY_ENDPOINT_PEEK_EMPTY : LEGACY_ENDPOINT_PEEK_FAILED;
}

// Never waits: with nothing queued it returns at once, with the same code as any other failure.
// endpoint_Peek is the call that tells the two apart. The address passed down is that of the
// parameter, so the caller's own handle variable stays as it was.
QOR_API int32_t endpoint_Receive(ZU_Endpoint_Type endpoint, ZU_Message_Type message) {
#if QOR_OLDER_EDITION
  const ZU_Status received = ZU_Endpoint_Receive(endpoint, &message, 1, QOR_DO_NOT_WAIT);
#else
  const ZU_Status received = ZU_Endpoint_Receive(endpoint, &message, QOR_DO_NOT_WAIT);
#endif
  return received == ZU_Status_SUCCESS ? LEGACY_SUCCESS : LEGACY_ENDPOINT_RECEIVE_FAILED;
}

QOR_API int32_t endpoint_Send(ZU_Endpoint_Type endpoint, ZU_Message_Type message,
                              uint32_t label) {
  return endpoint_Send_With_QoS(endpoint, message, label, 0);
}

// `label` does not choose the label; it is only compared with the one the message carries. With a
// message labelled 7 and `label` 9, the message goes out under 7 and the result is
// LEGACY_ENDPOINT_SEND_OTHER_LABEL. That code therefore means the message was sent, unlike
// LEGACY_ENDPOINT_SEND_FAILED.
QOR_API int32_t endpoint_Send_With_QoS(ZU_Endpoint_Type endpoint, ZU_Message_Type message,
                                       uint32_t label, uint32_t qos) {
  // Read before the send, so that the comparison at the end does not touch a message that has
  // already been handed over.
  const uint32_t own_label = ZU_Message_get_Label(message, nullptr);
  // The message always goes out under its own label.
#if QOR_OLDER_EDITION
  const ZU_Status sent = ZU_Endpoint_Send_Labeled(endpoint, message, qos, 1);
#else
  const ZU_Status sent = ZU_Endpoint_Send_Labeled(endpoint, message, qos);
#endif
  // A failed send is reported as such even when the labels differ as well.
  if (sent != ZU_Status_SUCCESS) return LEGACY_ENDPOINT_SEND_FAILED;
  return own_label != label ? LEGACY_ENDPOINT_SEND_OTHER_LABEL : LEGACY_SUCCESS;
}

// Answers 1 or 0 instead of a legacy result code. With a depth of 10, a count of 10 gives 1 and a
// count of 9 gives 0.
QOR_API int32_t endpoint_Queue_Full(ZU_Endpoint_Type endpoint) {
  uint32_t count = 0;
  uint32_t depth = 0;
  // An endpoint whose fill cannot be read also answers 0, so 0 does not prove that there is room.
  if (endpoint_queue_fill(endpoint, &count, &depth) != ZU_Status_SUCCESS) return 0;
  return count >= depth ? 1 : 0;
}

}  // extern "C"
