// The legacy message calls.
#include <algorithm>

#include "api/legacy/legacy_internal.hpp"

extern "C" {

// Runs all its steps even after one has failed and gathers the outcome in `failed`, so the two
// output places are filled in one spot whatever happened.
QOR_API int32_t message_Create(ZU_Message_Type *message, uint32_t size, uint32_t label,
                               void **buffer_address) {
  ZU_Status status = ZU_Status_SUCCESS;
  ZU_Message_Type made = ZU_Message_Create_With_Buffer(size, 0, 0, &status);
  bool failed = status != ZU_Status_SUCCESS || made == nullptr;
  // The data size is set to the full requested size, so a new message counts as full before the
  // caller has written anything to the buffer.
  failed |= ZU_Message_set_Data_Size(made, size) != ZU_Status_SUCCESS;
  failed |= ZU_Message_set_Label(made, label) != ZU_Status_SUCCESS;
  // A status of its own keeps the result of the address lookup apart from that of the creation.
  ZU_Status got = ZU_Status_SUCCESS;
  void *buffer = ZU_Message_get_Buffer_Address(made, &got);
  failed |= got != ZU_Status_SUCCESS;
  // The handle is handed out even when the call is about to report failure. A caller who passes
  // `message` but a null `buffer_address` gets the failure code and a message that is still theirs
  // to delete.
  if (message != nullptr) *message = made;
  if (buffer_address != nullptr) *buffer_address = buffer;
  failed |= message == nullptr || buffer_address == nullptr;
  // Without a place for the handle nobody could delete the message.
  if (message == nullptr && made != nullptr) ZU_Message_Delete(made);
  return failed ? LEGACY_MESSAGE_CREATE_FAILED : LEGACY_SUCCESS;
}

QOR_API int32_t message_Delete(ZU_Message_Type message) {
  return ZU_Message_Delete(message) == ZU_Status_SUCCESS ? LEGACY_SUCCESS
                                                         : LEGACY_MESSAGE_DELETE_FAILED;
}

// Unused places are passed as null and skipped, in any position. With data sizes of 16, 200 and 64
// and seven nulls the result is 200.
QOR_API int32_t message_Largest(ZU_Message_Type message_1, ZU_Message_Type message_2,
                                ZU_Message_Type message_3, ZU_Message_Type message_4,
                                ZU_Message_Type message_5, ZU_Message_Type message_6,
                                ZU_Message_Type message_7, ZU_Message_Type message_8,
                                ZU_Message_Type message_9, ZU_Message_Type message_10) {
  const ZU_Message_Type messages[] = {message_1, message_2, message_3, message_4, message_5,
                                      message_6, message_7, message_8, message_9, message_10};
  // Starting from 0 makes 0 the answer when all ten are null, the same as for messages without
  // data.
  uint32_t largest = 0;
  for (ZU_Message_Type message : messages)
    if (message != nullptr) largest = std::max(largest, ZU_Message_get_Data_Size(message, nullptr));
  return static_cast<int32_t>(largest);
}

}  // extern "C"
