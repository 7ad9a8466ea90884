// Allocation calls of the library. Every block goes through the port layer's
// allocator slots so that the memory tracker's hooks see each one.
#include <cstring>

#include "qor/port.h"
#include "qor/zu_log.h"

extern "C" {

QOR_API void *ZU_Allocate(size_t size) { return port_Malloc(size); }

QOR_API void *ZU_Allocate_Cleared(size_t size, uint32_t /*memory_attribute*/) {
  void *block = ZU_Allocate(size);
  if (block != nullptr) std::memset(block, 0, size);
  return block;
}

QOR_API void ZU_Free(void *block) {
  if (block != nullptr) port_Free(block);
}

}  // extern "C"
