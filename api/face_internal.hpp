// The FACE connection record shared by the connection calls and the bridge
// service.
#pragma once

#include <atomic>
#include <cstdint>

#include "qor/face_ts.h"
#include "qor/zu_endpoint.h"
#include "qor/zu_message.h"

struct faceConnection {
  uint32_t magic;
  uint32_t maximum_message_size;
  FACE_CONNECTION_DIRECTION_TYPE direction;
  ZU_Endpoint_Type endpoint;
  // Points at the caller's buffer during a send.
  ZU_Message_Type message;
  // Owns a buffer of the maximum message size; made by the first callback
  // registration.
  ZU_Message_Type callback_message;
  uint32_t label;
  uint32_t domain;
  std::atomic<FACE_TS_CALLBACK_TYPE> callback;
  // Points at the caller's buffer during a receive, so that one thread may
  // send while another receives.
  ZU_Message_Type receive_message;
  // Receive queue depth of the endpoint; 0 keeps the latest message only.
  uint32_t queue_depth;
};

namespace qor_internal {

// Drops the connection table, as before the first FACE_QOR_Initialize.
void face_forget_configuration();

}  // namespace qor_internal
