// Wrappers of messages, endpoints and encryptors.
#include "api/classes/wrappers/wrapper_internal.hpp"
#include "core/objects/object.hpp"
#include "router/message_internal.hpp"

using qor_internal::get_with_status;
using qor_internal::kNoObject;

// ---- qorEncryptor ----------------------------------------------------------------

qorEncryptor::qorEncryptor(const encryptor_algorithm_configuration_structure *algorithm,
                           void *initParameter, uint32_t initParameterSize,
                           uint32_t memoryAttribute)
    : handle(nullptr) {
  handle = ZU_Encryptor_Create(algorithm, nullptr, initParameter, initParameterSize,
                               memoryAttribute, &statusWord);
}

qorEncryptor::qorEncryptor(const encryptor_algorithm_configuration_structure *algorithm,
                           qorMutex &mutex, void *initParameter, uint32_t initParameterSize,
                           uint32_t memoryAttribute)
    : handle(nullptr) {
  handle = ZU_Encryptor_Create(algorithm, mutex.handle, initParameter, initParameterSize,
                               memoryAttribute, &statusWord);
}

qorEncryptor::~qorEncryptor() {
  if (handle != nullptr) ZU_Encryptor_Delete(handle);
}

ZU_Status qorEncryptor::setKey(const uint8_t *key, uint32_t keyLength, const uint8_t *iv,
                               uint32_t ivLength) {
  if (handle == nullptr) return kNoObject;
  return ZU_Encryptor_Set_Key(handle, key, keyLength, iv, ivLength);
}

ZU_Status qorEncryptor::execute(operationType operation, sequenceType sequence,
                                const uint8_t *input, uint32_t inputLength, uint8_t *output,
                                uint32_t outputSize, uint32_t *outputLength) {
  if (handle == nullptr) return kNoObject;
  return ZU_Encryptor_Execute(handle, operation, sequence, input, inputLength, output,
                              outputSize, outputLength);
}

uint32_t qorEncryptor::getDataSize(operationType operation, sequenceType sequence,
                                   uint32_t inputLength) {
  if (handle == nullptr) return 0;
  return ZU_Encryptor_Get_Data_Size(handle, operation, sequence, inputLength);
}

uint32_t qorEncryptor::getBlockSize() {
  if (handle == nullptr) return 0;
  return ZU_Encryptor_Get_Block_Size(handle);
}

// ---- qorMessage ------------------------------------------------------------------

qorMessage::qorMessage(uint32_t size, uint32_t reserved, uint32_t memoryAttribute)
    : handle(nullptr) {
  handle = ZU_Message_Create_With_Buffer(size, reserved, memoryAttribute, &statusWord);
}

qorMessage::qorMessage(uint32_t size, uint32_t reserved, uint32_t memoryAttribute, int &status)
    : qorMessage(size, reserved, memoryAttribute) {
  status = static_cast<int>(statusWord);
}

qorMessage::qorMessage(void *buffer, uint32_t size, uint32_t reserved, uint32_t memoryAttribute)
    : handle(nullptr) {
  handle = ZU_Message_Create(buffer, size, reserved, memoryAttribute, &statusWord);
}

qorMessage::qorMessage(void *buffer, uint32_t size, uint32_t reserved, uint32_t memoryAttribute,
                       int &status)
    : qorMessage(buffer, size, reserved, memoryAttribute) {
  status = static_cast<int>(statusWord);
}

qorMessage::qorMessage(uint32_t size, qorEncryptor *encryptor, qorEncryptor *signer,
                       uint32_t options, uint32_t reserved, uint32_t memoryAttribute)
    : handle(nullptr) {
  auto handle_of = [](qorEncryptor *wrapper) { return wrapper ? wrapper->handle : nullptr; };
  handle = ZU_Message_Create_Ex_With_Buffer(size, handle_of(encryptor), handle_of(signer),
                                            options, reserved, memoryAttribute, &statusWord);
}

qorMessage::qorMessage(void *buffer, uint32_t size, qorEncryptor *encryptor, qorEncryptor *signer,
                       uint32_t options, uint32_t reserved, uint32_t memoryAttribute)
    : handle(nullptr) {
  auto handle_of = [](qorEncryptor *wrapper) { return wrapper ? wrapper->handle : nullptr; };
  handle = ZU_Message_Create_Ex(buffer, size, handle_of(encryptor), handle_of(signer), options,
                                reserved, memoryAttribute, &statusWord);
}

qorMessage::qorMessage(DataBehind, void *buffer, uint32_t size, bool create) : handle(nullptr) {
  if (!create) {
    statusWord = ZU_Status_INVALID_PARAMETER;
    return;
  }
  handle = ZU_Message_Create(buffer, size, 0, 0, &statusWord);
}

qorMessage::~qorMessage() {
  if (handle != nullptr) ZU_Message_Delete(handle);
}

qorMessage::PriorityType qorMessage::getPriority(int &status) {
  return get_with_status(handle, status, [&](ZU_Status *reported) {
    return static_cast<PriorityType>(ZU_Message_get_Priority(handle, reported));
  });
}

uint32_t qorMessage::getDataSize(int &status) {
  return get_with_status(handle, status, [&](ZU_Status *reported) {
    return ZU_Message_get_Data_Size(handle, reported);
  });
}

uint32_t qorMessage::getSize(int &status) {
  return get_with_status(handle, status,
                         [&](ZU_Status *reported) { return ZU_Message_get_Size(handle, reported); });
}

uint32_t qorMessage::getDomain(int &status) {
  return get_with_status(handle, status, [&](ZU_Status *reported) {
    return ZU_Message_get_Domain(handle, reported);
  });
}

uint32_t qorMessage::getLabel(int &status) {
  return get_with_status(handle, status, [&](ZU_Status *reported) {
    return ZU_Message_get_Label(handle, reported);
  });
}

void *qorMessage::getBufferAddress(int &status) {
  return get_with_status(handle, status, [&](ZU_Status *reported) {
    return ZU_Message_get_Buffer_Address(handle, reported);
  });
}

void *qorMessage::getEncryptedBufferAddress(uint32_t &size, int &status) {
  return get_with_status(handle, status, [&](ZU_Status *reported) {
    return ZU_Message_get_Encrypted_Buffer_Address(handle, &size, reported);
  });
}

void *qorMessage::getSignatureBufferAddress(uint32_t &size, int &status) {
  return get_with_status(handle, status, [&](ZU_Status *reported) {
    return ZU_Message_get_Signature_Buffer_Address(handle, &size, reported);
  });
}

ZU_Status qorMessage::setPriority(PriorityType priority) {
  if (handle == nullptr) return kNoObject;
  return ZU_Message_set_Priority(handle, priority);
}

ZU_Status qorMessage::setDataSize(uint32_t dataSize) {
  if (handle == nullptr) return kNoObject;
  return ZU_Message_set_Data_Size(handle, dataSize);
}

ZU_Status qorMessage::setDomain(uint32_t domain) {
  if (handle == nullptr) return kNoObject;
  return ZU_Message_set_Domain(handle, domain);
}

ZU_Status qorMessage::setLabel(uint32_t label) {
  if (handle == nullptr) return kNoObject;
  return ZU_Message_set_Label(handle, label);
}

ZU_Status qorMessage::setBufferAddress(void *buffer, uint32_t size) {
  if (handle == nullptr) return kNoObject;
  return ZU_Message_set_Buffer_Address(handle, buffer, size);
}

ZU_Status qorMessage::setOptions(uint32_t options) {
  if (handle == nullptr) return kNoObject;
  return ZU_Message_Set_Options(handle, options);
}

ZU_Status qorMessage::getTransmitTimestamp(uint64_t &seconds, uint32_t &fraction) {
  if (handle == nullptr) return kNoObject;
  return ZU_Message_get_Transmit_Timestamp(handle, &seconds, &fraction);
}

ZU_Status qorMessage::getReceiveTimestamp(uint64_t &seconds, uint32_t &fraction) {
  if (handle == nullptr) return kNoObject;
  return ZU_Message_get_Receive_Timestamp(handle, &seconds, &fraction);
}

ZU_Status qorMessage::setTransmitTimestamp(uint64_t seconds, uint32_t fraction) {
  if (handle == nullptr) return kNoObject;
  return ZU_Message_set_Transmit_Timestamp(handle, static_cast<uint32_t>(seconds),
                                           static_cast<uint32_t>(seconds >> 32), fraction);
}

ZU_Status qorMessage::setReceiveTimestamp(uint64_t seconds, uint32_t fraction) {
  if (handle == nullptr) return kNoObject;
  return ZU_Message_set_Receive_Timestamp(handle, static_cast<uint32_t>(seconds),
                                          static_cast<uint32_t>(seconds >> 32), fraction);
}

uint32_t qorMessage::getEndian(int &status) {
  if (!qor_internal::is_live(handle)) {
    status = static_cast<int>(kNoObject);
    return 0;
  }
  status = static_cast<int>(ZU_Status_SUCCESS);
  return handle->header[qor_internal::kHeaderPayloadFormat];
}

ZU_Status qorMessage::setEndian(uint32_t format) {
  if (!qor_internal::is_live(handle)) return kNoObject;
  handle->header[qor_internal::kHeaderPayloadFormat] = static_cast<uint8_t>(format);
  return ZU_Status_SUCCESS;
}

ZU_Status qorMessage::encrypt(uint32_t force) {
  if (handle == nullptr) return kNoObject;
  return ZU_Message_Encrypt(handle, force);
}

ZU_Status qorMessage::decrypt() {
  if (handle == nullptr) return kNoObject;
  return ZU_Message_Decrypt(handle);
}

ZU_Status qorMessage::sign(uint32_t force) {
  if (handle == nullptr) return kNoObject;
  return ZU_Message_Sign(handle, force);
}

ZU_Status qorMessage::verify() {
  if (handle == nullptr) return kNoObject;
  return ZU_Message_Verify(handle);
}

ZU_Status qorMessage::invalidateData() {
  if (handle == nullptr) return kNoObject;
  return ZU_Message_Invalidate_Data(handle);
}

ZU_Status qorMessage::setDefaults(qorEncryptor *encryptor, qorEncryptor *signer,
                                  PriorityType priority, uint32_t options) {
  auto handle_of = [](qorEncryptor *wrapper) { return wrapper ? wrapper->handle : nullptr; };
  return ZU_Message_Set_Defaults(handle_of(encryptor), handle_of(signer), priority, options);
}

// ---- qorEndpoint -----------------------------------------------------------------

qorEndpoint::qorEndpoint(QOR_NAME_PARAMETER name, uint32_t type, ZU_Router_Type router,
                         uint32_t domain, uint32_t sizingA, uint32_t queueDepth, uint32_t sizingB,
                         uint32_t maximumDataSize, uint32_t memoryAttribute)
    : handle(nullptr) {
  handle = ZU_Endpoint_Create_Dynamic_With_Domain(name, type, router, domain, sizingA, queueDepth,
                                                  sizingB, maximumDataSize, memoryAttribute,
                                                  &statusWord);
}

qorEndpoint::qorEndpoint(QOR_NAME_PARAMETER name, uint32_t type, uint32_t sizingA,
                         uint32_t queueDepth, uint32_t sizingB, uint32_t maximumDataSize,
                         uint32_t memoryAttribute)
    : qorEndpoint(name, type, nullptr, 0, sizingA, queueDepth, sizingB, maximumDataSize,
                  memoryAttribute) {}

qorEndpoint::qorEndpoint(QOR_NAME_PARAMETER name, uint32_t type, uint32_t sizingA,
                         uint32_t queueDepth, uint32_t sizingB, uint32_t maximumDataSize,
                         uint32_t memoryAttribute, int &status)
    : qorEndpoint(name, type, nullptr, 0, sizingA, queueDepth, sizingB, maximumDataSize,
                  memoryAttribute) {
  status = static_cast<int>(statusWord);
}

qorEndpoint::~qorEndpoint() {
  if (handle != nullptr) ZU_Endpoint_Delete(handle);
}

#if QOR_OLDER_EDITION
ZU_Status qorEndpoint::sendLabeled(qorMessage &message, uint32_t qos, HandlingPolicyType policy) {
  if (handle == nullptr) return kNoObject;
  return ZU_Endpoint_Send_Labeled(handle, message.handle, qos, policy);
}

ZU_Status qorEndpoint::receive(qorMessage &message, uint32_t timeout) {
  if (handle == nullptr) return kNoObject;
  return ZU_Endpoint_Receive(handle, &message.handle, 1, timeout);
}

ZU_Status qorEndpoint::receive(qorMessage &message, HandlingPolicyType, uint32_t timeout,
                               qorEndpoint &) {
  return receive(message, timeout);
}

ZU_Status qorEndpoint::peek(uint32_t &label, uint32_t &dataSize, int &priority) {
  if (handle == nullptr) return kNoObject;
  int32_t reported = 0;
  const ZU_Status peeked = ZU_Endpoint_Peek(handle, &label, &dataSize, &reported);
  priority = reported;
  return peeked;
}
#else
ZU_Status qorEndpoint::sendLabeled(qorMessage &message, uint32_t qos) {
  if (handle == nullptr) return kNoObject;
  return ZU_Endpoint_Send_Labeled(handle, message.handle, qos);
}

ZU_Status qorEndpoint::receive(qorMessage &message, uint32_t timeout) {
  if (handle == nullptr) return kNoObject;
  return ZU_Endpoint_Receive(handle, &message.handle, timeout);
}

ZU_Status qorEndpoint::receive(qorMessage &message, uint32_t timeout, qorEndpoint &) {
  return receive(message, timeout);
}

ZU_Status qorEndpoint::peek(uint32_t &label, uint32_t &dataSize, uint32_t &priority) {
  if (handle == nullptr) return kNoObject;
  int32_t reported = 0;
  const ZU_Status peeked = ZU_Endpoint_Peek(handle, &label, &dataSize, &reported);
  priority = static_cast<uint32_t>(reported);
  return peeked;
}
#endif

ZU_Status qorEndpoint::Register(uint32_t label, ZU_Endpoint_Format_Routine routine) {
  if (handle == nullptr) return kNoObject;
  return ZU_Endpoint_Register(handle, label, routine);
}

ZU_Status qorEndpoint::Register_Ex(uint32_t label, ZU_Endpoint_Format_Routine_Ex routine) {
  if (handle == nullptr) return kNoObject;
  return ZU_Endpoint_Register_Ex(handle, label, routine);
}

ZU_Status qorEndpoint::deregister(uint32_t label) {
  if (handle == nullptr) return kNoObject;
  return ZU_Endpoint_Deregister(handle, label);
}

ZU_Status qorEndpoint::associate(qorEvent &event, TriggerType trigger) {
  if (handle == nullptr) return kNoObject;
  return ZU_Endpoint_Associate(handle, event.handle, trigger);
}

ZU_Status qorEndpoint::empty() {
  if (handle == nullptr) return kNoObject;
  return ZU_Endpoint_Empty(handle);
}

ZU_Endpoint_Statistics_Struct *qorEndpoint::getStatistics() {
  if (handle == nullptr) return nullptr;
  return ZU_Endpoint_Get_Statistics(handle);
}

ZU_Status qorEndpoint::autoDecrypt(uint32_t on) {
  if (handle == nullptr) return kNoObject;
  return ZU_Endpoint_Auto_Decrypt(handle, on);
}
