// Object handles: the magic word every handle starts with, the mapping of
// port results into status codes, and the memory that object records live in.
//
// Dead handles: object blocks are never handed back to the heap. A deleted
// object's magic word is cleared and its block is kept for the next object of
// the same type and size, so a handle used after its delete reads a cleared
// magic word (ZU_Status_INVALID_HANDLE) instead of freed memory; once the
// block is reused the stale handle names the new object of the same type.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>

#include "qor/port.h"
#include "qor/zu_object.h"
#include "qor/zu_status.h"

namespace qor_internal {

// Object records begin with their magic word; it is read and written
// atomically so that a call racing a delete sees either value whole.
inline bool is_live(const void *handle) {
  if (handle == nullptr) return false;
  auto *word = const_cast<uint32_t *>(static_cast<const uint32_t *>(handle));
  return std::atomic_ref<uint32_t>(*word).load(std::memory_order_acquire) == ZU_Object_MAGIC;
}
inline void mark_live(void *object) {
  std::atomic_ref<uint32_t>(*static_cast<uint32_t *>(object))
      .store(ZU_Object_MAGIC, std::memory_order_release);
}
inline void mark_dead(void *object) {
  std::atomic_ref<uint32_t>(*static_cast<uint32_t *>(object)).store(0, std::memory_order_release);
}

// -3 is a timeout; every other failure is a port error.
inline ZU_Status status_from_port(port_Status result) {
  if (result == port_Status_SUCCESS) return ZU_Status_SUCCESS;
  return result == port_Status_TIMEOUT ? ZU_Status_TIMEOUT : ZU_Status_PORT_ERROR;
}

inline void set_status(ZU_Status *status, ZU_Status value) {
  if (status != nullptr) *status = value;
}

// Cleared blocks for object records, recycled per (kind, size); `kind`
// separates record layouts that must never share a block. Blocks freed here
// stay mapped for the life of the process.
void *allocate_object_block(uint32_t kind, size_t bytes);
// `object_offset` is where the object (its magic word) starts in the block;
// the words on either side of it stay readable for the handle checks.
void free_object_block(void *block, uint32_t kind, size_t bytes, size_t object_offset = 0);
// Blocks handed out and not yet freed.
size_t live_object_blocks();

// Kinds of anonymous records made outside the registry.
enum : uint32_t {
  kBlockThread = 0x100,
  kBlockSignal,
  kBlockEvent,
  kBlockEncryptor,
  kBlockMessage,
  kBlockOther,
  kBlockRouterBufferPool,
  kBlockRouterDatabase,
  kBlockFaceConnection,
  kBlockFaceBridge,
  kBlockList,
  kBlockHashTable,
  kBlockTree,
  kBlockCollection,
  kBlockStack,
  kBlockMessageStore,
  kBlockItemFifo,
  kBlockByteRing
};

// The registry's creation procedure, with the new object initialised while
// the registry lock is held, so that nobody attaches to a half-made object.
// `initialise(T*)` returns 0 or the creator's failure status; the magic word
// is written last. Returns the attached or new object, or null with *status.
using InitialiseFn = ZU_Status (*)(void *object, void *context);
void *create_registry_object(const char *name, ZU_Object_Type type, size_t size,
                             uint32_t memory_attribute, InitialiseFn initialise, void *context,
                             name_server_destructor undo, ZU_Status *status);

template <class T, class Init>
T *create_object(const char *name, ZU_Object_Type type, uint32_t memory_attribute,
                 ZU_Status *status, Init &&initialise) {
  struct Thunk {
    static ZU_Status run(void *object, void *context) {
      T *made = new (object) T;
      ZU_Status result = (*static_cast<Init *>(context))(made);
      if (result != ZU_Status_SUCCESS) made->~T();
      return result;
    }
  };
  return static_cast<T *>(create_registry_object(name, type, sizeof(T), memory_attribute,
                                                 &Thunk::run, &initialise, nullptr, status));
}

// Deletes a registry object: the destructor clears the magic word, runs the
// record's own teardown (returning a status) and its C++ destructor.
template <class T, class Teardown>
ZU_Status release_object(T *object, Teardown) {
  struct Thunk {
    static ZU_Status run(void *record) {
      T *typed = static_cast<T *>(record);
      mark_dead(typed);
      ZU_Status result = Teardown{}(typed);
      typed->~T();
      return result;
    }
  };
  return name_server_Release(object, &Thunk::run);
}

}  // namespace qor_internal
