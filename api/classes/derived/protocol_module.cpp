// cppProtocolModule and the adaptor table that makes such an object a
// protocol layer.
//
// Ownership: the module object belongs to the application and outlives its
// layer; the layer's private data keep only the two words of the
// configuration. The adaptor runs each operation on the thread that calls
// the layer (transmit on the sender's, receive on the one below) and turns
// an exception out of the object into status 2; a thread's cancellation
// passes through untouched.
#include <cxxabi.h>

#include "api/classes/derived/derived_internal.hpp"

namespace {

struct AdaptorState {
  cppProtocolModule *module;
  ZU_Router_Buffer_Type pool;
};

AdaptorState *state_of(ZU_Router_Protocol_Type layer) {
  return static_cast<AdaptorState *>(zu_router_protocol_private_data(layer));
}

template <class Operation>
ZU_Status guarded(Operation operation) {
  try {
    return operation();
  } catch (abi::__forced_unwind &) {
    throw;
  } catch (...) {
    return ZU_Status_PORT_ERROR;
  }
}

uint32_t adaptor_size(const void *) { return sizeof(AdaptorState); }

ZU_Status adaptor_initialize(ZU_Router_Protocol_Type layer, const void *configuration) {
  const auto *words = static_cast<const cppProtocolModuleConfiguration *>(configuration);
  if (words == nullptr || words->module == nullptr) return ZU_Status_NULL_ARGUMENT;
  *state_of(layer) = {words->module, words->pool};
  (void)guarded([&] { return words->module->initialize(layer, words->pool); });
  return ZU_Status_SUCCESS;
}

ZU_Status adaptor_enable(ZU_Router_Protocol_Type layer) {
  return guarded([&] { return state_of(layer)->module->enable(); });
}

ZU_Status adaptor_disable(ZU_Router_Protocol_Type layer) {
  return guarded([&] { return state_of(layer)->module->disable(); });
}

// The object belongs to the application.
ZU_Status adaptor_destroy(ZU_Router_Protocol_Type) { return ZU_Status_SUCCESS; }

ZU_Status adaptor_transmit(ZU_Router_Protocol_Type layer, routerProtocolHeaderStructure *buffer) {
  return guarded([&] { return state_of(layer)->module->transmit(buffer); });
}

ZU_Status adaptor_receive(ZU_Router_Protocol_Type layer, routerProtocolHeaderStructure *buffer) {
  return guarded([&] { return state_of(layer)->module->receive(buffer); });
}

}  // namespace

constinit const zu_router_protocol_operations_structure cppProtocolModuleOperations = {
    &adaptor_size,    &adaptor_initialize, &adaptor_enable,  &adaptor_disable,
    &adaptor_destroy, &adaptor_transmit,   &adaptor_receive,
#if !QOR_OLDER_EDITION
    nullptr,          nullptr,
#endif
};

cppProtocolModule::cppProtocolModule() : layer(nullptr), pool(nullptr) {}

cppProtocolModule::cppProtocolModule(const cppProtocolModule &other)
    : qor(other), layer(other.layer), pool(other.pool) {}

cppProtocolModule &cppProtocolModule::operator=(const cppProtocolModule &other) {
  statusWord = other.statusWord;
  layer = other.layer;
  pool = other.pool;
  return *this;
}

ZU_Status cppProtocolModule::enable() { return ZU_Status_SUCCESS; }

ZU_Status cppProtocolModule::disable() { return ZU_Status_SUCCESS; }

ZU_Status cppProtocolModule::receive(routerProtocolHeaderStructure *) {
  return ZU_Status_PORT_ERROR;
}

ZU_Status cppProtocolModule::transmitAcknowledge(routerProtocolHeaderStructure **) {
  return ZU_Status_SUCCESS;
}

ZU_Status cppProtocolModule::receiveAcknowledge(routerProtocolHeaderStructure **) {
  return ZU_Status_SUCCESS;
}

cppProtocolModule::~cppProtocolModule() {}

ZU_Status cppProtocolModule::initialize(ZU_Router_Protocol_Type protocolLayer,
                                        ZU_Router_Buffer_Type bufferPool) {
  layer = protocolLayer;
  pool = bufferPool;
  return ZU_Status_SUCCESS;
}

ZU_Router_Protocol_Type cppProtocolModule::cppRouterProtocolCreate(
    const cppProtocolModuleConfiguration *configuration, ZU_Status *status) {
  return ZU_Router_Protocol_Create(&cppProtocolModuleOperations, configuration, status);
}

ZU_Status cppProtocolModule::cppProtocolModuleTransmit(ZU_Router_Protocol_Type protocolLayer,
                                                       routerProtocolHeaderStructure *buffer) {
  return ZU_Router_Protocol_Send_Down_Stack(protocolLayer, buffer);
}

ZU_Status cppProtocolModule::cppProtocolModuleReceive(ZU_Router_Protocol_Type protocolLayer,
                                                      routerProtocolHeaderStructure *buffer) {
  return ZU_Router_Protocol_Send_Up_Stack(protocolLayer, buffer);
}
