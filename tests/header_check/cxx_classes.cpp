// A program outside the library that derives from its classes (a thread
// body, a protocol module) and links the shared library alone.
#include <qor/qor.hpp>

#include <cstdio>

namespace {

#if QOR_OLDER_EDITION
constexpr int kPriority = 128;
#else
constexpr int kPriority = 0;
#endif

class Counter : public CThread {
 public:
  // The argument is the pointer given to start, here the address of runs in main, which has to
  // stay alive until the thread is joined.
  int threadBody(void *argument) override {
    ++*static_cast<int *>(argument);
    return 0;
  }
};

class Refuser : public cppProtocolModule {
 public:
  // The unusual status lets main tell that the call on the C layer handle ended up in this
  // override.
  ZU_Status transmit(routerProtocolHeaderStructure *) override {
    ++refused;
    return ZU_Status_WRONG_DIRECTION;
  }
  int refused = 0;
};

}  // namespace

int main() {
  int runs = 0;
  Counter counter;
  if (counter.start(&runs, kPriority, 0, "counter") != ZU_Status_SUCCESS) return 1;
  // runs is a plain int, so it may be read only after a successful join; the short circuit keeps
  // that order.
  if (counter.join_thread() != ZU_Status_SUCCESS || runs != 1) return 2;

  Refuser refuser;
  cppProtocolModule *module = &refuser;
  if (dynamic_cast<Refuser *>(module) == nullptr) return 3;
  ZU_Status status = 99;
  ZU_Router_Buffer_Type pool = ZU_Router_Buffer_Create(zu_get_router_buffer_malloc(), nullptr,
                                                       &status);
  const cppProtocolModuleConfiguration configuration = {&refuser, pool};
  ZU_Router_Protocol_Type layer =
      cppProtocolModule::cppRouterProtocolCreate(&configuration, &status);
  if (pool == nullptr || layer == nullptr || status != ZU_Status_SUCCESS) return 4;
  if (ZU_Router_Protocol_Enable_Stack(layer) != ZU_Status_SUCCESS) return 5;
  routerProtocolHeaderStructure *buffer = ZU_Router_Buffer_Obtain(pool, 16);
  if (buffer == nullptr) return 6;
  if (ZU_Router_Protocol_Transmit(layer, buffer) != ZU_Status_WRONG_DIRECTION) return 7;
  // The refused transmit leaves the buffer with the caller, which gives it back before the pool is
  // deleted.
  ZU_Router_Buffer_Release(buffer);
  if (refuser.refused != 1) return 8;
  // The layer goes first because it was configured with the pool deleted next.
  if (ZU_Router_Protocol_Delete(layer) != ZU_Status_SUCCESS) return 9;
  if (ZU_Router_Buffer_Delete(pool) != ZU_Status_SUCCESS) return 10;
  std::puts("C++ classes ok");
  return 0;
}
