// Type-stable memory for object records (see object.hpp).
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "core/objects/object.hpp"
#include "qor/zu_log.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define QOR_POISON(address, size) ASAN_POISON_MEMORY_REGION(address, size)
#define QOR_UNPOISON(address, size) ASAN_UNPOISON_MEMORY_REGION(address, size)
#else
#define QOR_POISON(address, size) ((void)(address), (void)(size))
#define QOR_UNPOISON(address, size) ((void)(address), (void)(size))
#endif

namespace qor_internal {
namespace {

struct BlockPool {
  std::mutex guard;
  std::map<std::pair<uint32_t, size_t>, std::vector<void *>> free_blocks;
  size_t live = 0;
};

BlockPool &pool() {
  static BlockPool *instance = new BlockPool;  // outlives every static destructor
  return *instance;
}

}  // namespace

void *allocate_object_block(uint32_t kind, size_t bytes) {
  BlockPool &p = pool();
  void *block = nullptr;
  {
    std::lock_guard guard(p.guard);
    auto found = p.free_blocks.find({kind, bytes});
    if (found != p.free_blocks.end() && !found->second.empty()) {
      block = found->second.back();
      found->second.pop_back();
    }
    if (block == nullptr) {
      // Keep the free list's room ready so that freeing never allocates.
      p.free_blocks[{kind, bytes}].reserve(p.free_blocks[{kind, bytes}].size() + 1);
    }
  }
  if (block != nullptr) {
    QOR_UNPOISON(block, bytes);
    std::memset(block, 0, bytes);
  } else {
    block = ZU_Allocate_Cleared(bytes, 0);
    if (block == nullptr) return nullptr;
  }
  std::lock_guard guard(p.guard);
  ++p.live;
  return block;
}

void free_object_block(void *block, uint32_t kind, size_t bytes, size_t object_offset) {
  if (block == nullptr) return;
  BlockPool &p = pool();
  std::lock_guard guard(p.guard);
  --p.live;
  auto &list = p.free_blocks[{kind, bytes}];
  list.push_back(block);
  // Everything but the header's magic and the object's magic is poisoned, so
  // a use after delete beyond the handle check is reported.
  QOR_POISON(block, bytes);
  const size_t keep_from = object_offset >= 4 ? object_offset - 4 : 0;
  const size_t keep_to = object_offset + 4 < bytes ? object_offset + 4 : bytes;
  QOR_UNPOISON(static_cast<char *>(block) + keep_from, keep_to - keep_from);
}

size_t live_object_blocks() {
  BlockPool &p = pool();
  std::lock_guard guard(p.guard);
  return p.live;
}

}  // namespace qor_internal
