// CMessage: a message whose data are the fields of the class derived from
// it, which lie right behind the CMessage part of the object.
#include "api/classes/derived/derived_internal.hpp"

namespace {

constexpr uint32_t kMessagePart = sizeof(CMessage);

}  // namespace

CMessage::CMessage(uint32_t size, uint32_t label, PriorityArgument priority)
    : qorMessage(DataBehind{}, reinterpret_cast<char *>(this) + kMessagePart,
                 size >= kMessagePart ? size - kMessagePart : 0, size >= kMessagePart) {
  if (statusWord != ZU_Status_SUCCESS) return;
  setLabel(label);
  setPriority(static_cast<PriorityType>(priority));
  setDataSize(size - kMessagePart);
}

CMessage::CMessage(uint32_t *buffer, uint32_t size, uint32_t label, PriorityArgument priority)
    : qorMessage(buffer, size, 0, 0) {
  if (statusWord != ZU_Status_SUCCESS) return;
  setLabel(label);
  setPriority(static_cast<PriorityType>(priority));
  setDataSize(size);
}

CMessage::~CMessage() {}
