// Allocator slots and the tracker's hooks. Every heap block of the library
// passes through here.
#include <atomic>
#include <cstdlib>

#include "core/port/port_internal.hpp"

namespace {
std::atomic<port_Memory_Alloc_Hook> alloc_hook{nullptr};
std::atomic<port_Memory_Free_Hook> free_hook{nullptr};
}  // namespace

extern "C" {

QOR_API void *port_Malloc(size_t size) {
  void *block = std::malloc(size);
  if (block == nullptr) return nullptr;
  // Failed allocations are not reported, and the hook's result is ignored.
  if (auto hook = alloc_hook.load(std::memory_order_acquire)) (void)hook(block, size);
  return block;
}

QOR_API void port_Free(void *address) {
  // Told before the release: afterwards another thread could be given the same address and report
  // it first. A null address is reported too.
  if (auto hook = free_hook.load(std::memory_order_acquire)) (void)hook(address);
  std::free(address);
}

QOR_API port_Status port_Set_Memory_Alloc_Handler_Callback(port_Memory_Alloc_Hook hook) {
  // Pairs with the acquire load in port_Malloc, so the hook finds what was written before it was
  // set; null turns it off.
  alloc_hook.store(hook, std::memory_order_release);
  return port_Status_SUCCESS;
}

QOR_API port_Status port_Set_Memory_Free_Handler_Callback(port_Memory_Free_Hook hook) {
  free_hook.store(hook, std::memory_order_release);
  return port_Status_SUCCESS;
}

}  // extern "C"
