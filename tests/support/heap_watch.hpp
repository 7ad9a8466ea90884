// Counts the heap blocks the library asks for and gives back (through the
// port layer's allocator hooks) while a HeapWatch lives. One at a time.
#pragma once

#include <atomic>

#include "qor/port.h"

namespace qor_test {

class HeapWatch {
 public:
  HeapWatch() {
    allocations_ = 0;
    frees_ = 0;
    port_Set_Memory_Alloc_Handler_Callback(count_allocation);
    port_Set_Memory_Free_Handler_Callback(count_free);
  }
  ~HeapWatch() {
    port_Set_Memory_Alloc_Handler_Callback(nullptr);
    port_Set_Memory_Free_Handler_Callback(nullptr);
  }
  HeapWatch(const HeapWatch &) = delete;
  HeapWatch &operator=(const HeapWatch &) = delete;

  int allocations() const { return allocations_.load(); }
  int frees() const { return frees_.load(); }
  int traffic() const { return allocations() + frees(); }

 private:
  static int count_allocation(void *, size_t) {
    allocations_.fetch_add(1);
    return 0;
  }
  static int count_free(void *) {
    frees_.fetch_add(1);
    return 0;
  }
  static inline std::atomic<int> allocations_{0};
  static inline std::atomic<int> frees_{0};
};

}  // namespace qor_test
