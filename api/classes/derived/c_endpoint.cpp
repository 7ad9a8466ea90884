// CEndpoint: an endpoint whose triggers set bits in CEventFlag hubs.
//
// Ownership: the endpoint owns the events it makes. They are deleted only
// once nothing signals them: after the endpoint is gone, or, when another
// holder keeps a shared endpoint, after they were taken out of its trigger
// slots and the deliveries in progress ended. An event that cannot be
// proven unsignalled (the object is destroyed from inside a delivery into
// the endpoint) is left allocated rather than freed under a delivery.
#include <new>

#include "api/classes/derived/derived_internal.hpp"
#include "router/endpoint_internal.hpp"

CEndpoint::CEndpoint(uint32_t maximumDataSize, uint32_t queueDepth, const char *name,
                     uint32_t domain, ZU_Router_Type router)
    : qorEndpoint(qor_internal::wrapper_name(name), 0, router, domain, queueDepth, queueDepth,
                  maximumDataSize, maximumDataSize, 0),
      mask(0),
      events{},
      constructed(getStatus() == ZU_Status_SUCCESS ? 1u : 0u) {}

CEndpoint::~CEndpoint() {
  ZU_Endpoint_Type endpoint = handle;
  handle = nullptr;  // deleted here, before the events it signals
  const ZU_Status deleted = endpoint != nullptr ? ZU_Endpoint_Delete(endpoint) : ZU_Status_SUCCESS;
  for (qorEvent *&event : events) {
    if (event == nullptr) continue;
    bool unsignalled = true;
    if (endpoint != nullptr && deleted != ZU_Status_INVALID_HANDLE) {
      // A shared endpoint lives on, and a delete from the endpoint's own
      // callback is carried out only after that delivery.
      for (uint32_t slot = 0; slot < qor_internal::kEndpointTriggerCount; ++slot)
        unsignalled &= qor_internal::endpoint_exchange_trigger(endpoint, slot, event->handle,
                                                               nullptr);
    }
    if (!unsignalled) event->handle = nullptr;  // kept: a delivery may still signal it
    delete event;
    event = nullptr;
  }
}

ZU_Status CEndpoint::send(qorMessage &message, uint32_t qos) {
  if (constructed == 0) return QOR_CLASS_NOT_CONSTRUCTED;
#if QOR_OLDER_EDITION
  return sendLabeled(message, qos, HANDLING_DEFAULT);
#else
  return sendLabeled(message, qos);
#endif
}

ZU_Status CEndpoint::receive(qorMessage &message) {
  if (constructed == 0) return QOR_CLASS_NOT_CONSTRUCTED;
  return qorEndpoint::receive(message, QOR_DO_NOT_WAIT);
}

ZU_Status CEndpoint::createEvent(CEventFlag &flag, qorEndpoint::TriggerType trigger,
                                 uint32_t eventMask) {
  qorEvent **slot = nullptr;
  for (qorEvent *&candidate : events) {
    if (candidate == nullptr) {
      slot = &candidate;
      break;
    }
  }
  if (slot == nullptr) return QOR_CLASS_NO_FREE_SLOT;
  auto *event = new (std::nothrow) qorEvent(nullptr, qorEvent::PERSISTENT, 10, 0);
  if (event == nullptr) return ZU_Status_NO_MEMORY;
  // Made ready before the trigger can reach it; a failure leaves nothing
  // attached, so the event can go at once.
  ZU_Status status = event->getStatus();
  if (status == ZU_Status_SUCCESS) status = event->setEventFlagNotification(flag, eventMask);
  if (status == ZU_Status_SUCCESS) status = event->enable();
  if (status == ZU_Status_SUCCESS) status = associate(*event, trigger);
  if (status != ZU_Status_SUCCESS) {
    delete event;
    return status;
  }
  *slot = event;
  return ZU_Status_SUCCESS;
}
