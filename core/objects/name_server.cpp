// The named-object registry: every object record is preceded by a header; a
// named header links the object into a tree keyed by its type letter and
// name, and carries its reference count.
#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>

#include "core/objects/object.hpp"
#include "core/objects/zu_mutex_internal.hpp"
#include "qor/avl_tree.h"
#include "qor/zu_log.h"

namespace qor_internal {
namespace {

// Hands out object memory with a hidden header in front, and lets callers share an object by type
// and name through a reference count. Named headers sit in one AVL tree under one lock; anonymous
// objects use neither the tree nor the lock. A magic word just before the object tells the release
// path which header it has, or that the handle is no longer valid. name_server_Initialize must run
// before named objects are used, and name_server_Shutdown succeeds only once the tree is empty.
// create_registry_object adds initialisation under the same lock.
constexpr size_t kKeySize = ZU_OBJECT_NAME_MAX + 2;  // letter, name, NUL
// Header sizes are multiples of this, so an object is aligned to 16 bytes whenever its block is.
constexpr size_t kHeaderAlignment = 16;
// Combined with the type letter to form the block kind, so a freed named block is reused only for
// the same letter and total size.
constexpr uint32_t kNamedKind = 0x1000;
constexpr uint32_t kAnonymousKind = 0x2000;

// `to` must not be zero. An anonymous header has 12 bytes of fields and 4 of magic: (16 + 15) / 16
// * 16 = 16, so nothing is wasted.
constexpr size_t round_up(size_t value, size_t to) { return (value + to - 1) / to * to; }

struct NamedFields {
  // Must stay the first member: create and find cast the tree's node pointer straight to
  // NamedFields.
  avl_tree_node node;
  char key[kKeySize];
  uint32_t references;
  uint32_t memory_attribute;
  // Kept so that free_named can work out the same block size that was allocated.
  uint32_t object_size;
};
struct AnonymousFields {
  uint32_t type;
  uint32_t object_size;
  uint32_t memory_attribute;
};

// The magic is the header's last word, just in front of the object.
constexpr size_t kNamedHeaderSize = round_up(sizeof(NamedFields) + 4, kHeaderAlignment);
constexpr size_t kAnonymousHeaderSize = round_up(sizeof(AnonymousFields) + 4, kHeaderAlignment);

uint32_t &magic_before(void *object) { return *(static_cast<uint32_t *>(object) - 1); }
// Atomic because name_server_Release reads it before taking any lock.
uint32_t read_magic_before(void *object) {
  return std::atomic_ref<uint32_t>(magic_before(object)).load(std::memory_order_acquire);
}
NamedFields *named_header(void *object) {
  return reinterpret_cast<NamedFields *>(static_cast<char *>(object) - kNamedHeaderSize);
}
AnonymousFields *anonymous_header(void *object) {
  return reinterpret_cast<AnonymousFields *>(static_cast<char *>(object) - kAnonymousHeaderSize);
}

struct Registry {
  avl_tree tree;
  ZU_Mutex_Record *mutex;
};

// Null while the registry is not running. The release store in name_server_Initialize pairs with
// the acquire loads, so a reader that sees the pointer also sees the tree and mutex set up.
std::atomic<Registry *> registry{nullptr};

// Refuses a long name instead of cutting it, since two names with the same beginning would
// otherwise share a key. Type 2 with the name "main" gives "mmain", so one name can exist once per
// type letter. Types without a letter all share '_'.
bool build_key(char (&key)[kKeySize], const char *name, uint32_t type) {
  if (std::strlen(name) > ZU_OBJECT_NAME_MAX) return false;
  std::memset(key, 0, sizeof key);
  key[0] = getPrefaceCharacter(type);
  std::strncpy(key + 1, name, ZU_OBJECT_NAME_MAX);
  return true;
}

// The registry lock, held in a scope.
class RegistryLock {
 public:
  // A failed lock is only recorded, so callers check locked() before touching the tree.
  explicit RegistryLock(Registry *r) : registry_(r) {
    locked_ = mutex_lock(registry_->mutex, QOR_WAIT_FOREVER) == ZU_Status_SUCCESS;
  }
  ~RegistryLock() {
    if (locked_) mutex_unlock(registry_->mutex);
  }
  bool locked() const { return locked_; }
  // Releases early; false when the release failed.
  bool release() {
    // Cleared first so that the destructor does not unlock a second time, even when this unlock
    // fails.
    locked_ = false;
    return mutex_unlock(registry_->mutex) == ZU_Status_SUCCESS;
  }

 private:
  Registry *registry_;
  bool locked_;
};

// Header and object together must fit the address space (a 32-bit process
// cannot hold a header plus an object of nearly 4 GiB).
bool fits(size_t header_size, uint32_t size) {
  // Added in 64 bits: in 32 bits, a size of 0xFFFFFFF0 plus a 16-byte header would wrap to 0 and
  // pass.
  return uint64_t{size} + header_size <= uint64_t{PTRDIFF_MAX};
}

void *make_anonymous(uint32_t type, uint32_t size, uint32_t memory_attribute) {
  if (!fits(kAnonymousHeaderSize, size)) return nullptr;
  const size_t total = kAnonymousHeaderSize + size;
  char *block = static_cast<char *>(allocate_object_block(kAnonymousKind | type, total));
  if (block == nullptr) return nullptr;
  void *object = block + kAnonymousHeaderSize;
  auto *header = anonymous_header(object);
  header->type = type;
  header->object_size = size;
  header->memory_attribute = memory_attribute;
  magic_before(object) = ZU_Object_ANONYMOUS_MAGIC;
  return object;
}

// The kind and total must match those used in make_anonymous, so both are read from the header
// before the block is given back.
void free_anonymous(void *object) {
  const uint32_t type = anonymous_header(object)->type;
  const size_t total = kAnonymousHeaderSize + anonymous_header(object)->object_size;
  // A later release through this handle then finds no known magic and returns
  // ZU_Status_INVALID_HANDLE, until the block is reused.
  magic_before(object) = 0;
  free_object_block(static_cast<char *>(object) - kAnonymousHeaderSize, kAnonymousKind | type,
                    total, kAnonymousHeaderSize);
}

void free_named(void *object) {
  NamedFields *header = named_header(object);
  const uint32_t type_letter = static_cast<unsigned char>(header->key[0]);
  const size_t total = kNamedHeaderSize + header->object_size;
  magic_before(object) = 0;
  free_object_block(header, kNamedKind | type_letter, total, kNamedHeaderSize);
}

}  // namespace

void *create_registry_object(const char *name, ZU_Object_Type type, size_t size,
                             uint32_t memory_attribute, InitialiseFn initialise, void *context,
                             name_server_destructor, ZU_Status *status) {
  set_status(status, ZU_Status_SUCCESS);
  // The size is narrowed to 32 bits below; a larger one would silently create a smaller object.
  if (size > UINT32_MAX) {
    set_status(status, ZU_Status_NAME_SERVER_ERROR);
    return nullptr;
  }
  const bool named = name != nullptr && name[0] != '\0';
  Registry *r = registry.load(std::memory_order_acquire);
  // Held until this function returns, so other threads cannot attach before initialisation ends.
  // name_server_Create and name_server_Release lock again inside it, so the mutex must let its
  // owner relock.
  std::optional<RegistryLock> lock;
  if (named && r != nullptr) {
    lock.emplace(r);
    if (!lock->locked()) {
      set_status(status, ZU_Status_PORT_ERROR);
      return nullptr;
    }
  }
  void *object = nullptr;
  ZU_Status secondary = ZU_Status_SUCCESS;
  ZU_Status result = name_server_Create(name, type, static_cast<uint32_t>(size), memory_attribute,
                                        &object, &secondary);
  // Create's secondary status is the more exact one and is passed on first; a plain registry
  // failure leaves it at success.
  if (secondary != ZU_Status_SUCCESS || result == ZU_Status_NAME_SERVER_ERROR ||
      object == nullptr) {
    set_status(status, secondary != ZU_Status_SUCCESS ? secondary : ZU_Status_NAME_SERVER_ERROR);
    return nullptr;
  }
  // An attached object was initialised by its creator, so `initialise` must not run again.
  if (result == ZU_Status_SUCCESS) return object;  // attached to an existing object
  ZU_Status made = initialise(object, context);
  if (made != ZU_Status_SUCCESS) {
    // No destructor is passed because `initialise` failed and cleans up after itself, as the thunk
    // in create_object does. The count goes from 1 to 0, which removes the name as well.
    name_server_Release(object, nullptr);
    set_status(status, made);
    return nullptr;
  }
  // Written last, so that is_live accepts the handle only once its fields are complete.
  mark_live(object);
  return object;
}

}  // namespace qor_internal

using namespace qor_internal;

extern "C" {

// The letter becomes the first character of the key, so changing the order of the letters changes
// which types share names.
QOR_API char getPrefaceCharacter(uint32_t type) {
  static const char letters[] = "efmlstycvp";
#if QOR_OLDER_EDITION
  if (type <= 8) return letters[type];
  return '_';
#else
  if (type <= 9) return letters[type];
  ZU_Log(1, "name_server ERROR: %s invalid type = %d\n", "getPrefaceCharacter",
         static_cast<int>(type));
  return '_';
#endif
}

QOR_API ZU_Status name_server_Initialize(uint32_t /*reserved*/) {
  // Makes concurrent first calls take turns; the later ones find the registry set and return
  // success.
  static std::mutex start_guard;
  std::lock_guard guard(start_guard);
  if (registry.load() != nullptr) return ZU_Status_SUCCESS;
  void *block = ZU_Allocate_Cleared(sizeof(Registry), 0);
  if (block == nullptr) return ZU_Status_NAME_SERVER_INIT_FAILED;
  auto *r = new (block) Registry;
  avl_tree_Init(&r->tree, avl_tree_Compare_String);
  // An anonymous mutex, because no named object can be registered before the registry is published
  // below.
  r->mutex = make_anonymous_mutex(ZU_MUTEX_PRIORITY_LIBRARY);
  if (r->mutex == nullptr) {
    ZU_Free(block);
    return ZU_Status_NAME_SERVER_INIT_FAILED;
  }
  registry.store(r, std::memory_order_release);
  return ZU_Status_SUCCESS;
}

QOR_API ZU_Status name_server_Shutdown(void) {
  Registry *r = registry.load(std::memory_order_acquire);
  if (r == nullptr) return ZU_Status_NAME_SERVER_ERROR;
  {
    RegistryLock lock(r);
    if (!lock.locked()) return ZU_Status_NAME_SERVER_LOCK_FAILED;
    // Refused while any name is registered, since the remaining headers are linked into this tree.
    if (r->tree.count != 0) return ZU_Status_NAME_SERVER_ERROR;
    registry.store(nullptr, std::memory_order_release);
  }
  // The scope above has ended, so the lock is released before its mutex is deleted.
  delete_anonymous_mutex(r->mutex);
  ZU_Free(r);
  return ZU_Status_SUCCESS;
}

// Returns ZU_Status_CREATED for a new object and ZU_Status_SUCCESS when attaching to an existing
// one. *status adds detail: with a registry that is not running it stays at success while the
// result is ZU_Status_NAME_SERVER_ERROR.
QOR_API ZU_Status name_server_Create(const char *name, uint32_t type, uint32_t size,
                                     uint32_t memory_attribute, void **object,
                                     ZU_Status *status) {
  if (object != nullptr) *object = nullptr;
  set_status(status, ZU_Status_SUCCESS);
  if (object == nullptr) return ZU_Status_NAME_SERVER_ERROR;
  // This path needs no registry, so anonymous objects can be made before name_server_Initialize.
  if (name == nullptr || name[0] == '\0') {
    *object = make_anonymous(type, size, memory_attribute);
    return *object != nullptr ? ZU_Status_CREATED : ZU_Status_NAME_SERVER_ERROR;
  }
  char key[kKeySize];
  if (!build_key(key, name, type)) {
    set_status(status, ZU_Status_NAME_TOO_LONG);
    return ZU_Status_NAME_SERVER_ERROR;
  }
  Registry *r = registry.load(std::memory_order_acquire);
  if (r == nullptr) return ZU_Status_NAME_SERVER_ERROR;
  RegistryLock lock(r);
  if (!lock.locked()) {
    set_status(status, ZU_Status_PORT_ERROR);
    return ZU_Status_NAME_SERVER_ERROR;
  }
  ZU_Status result;
  if (avl_tree_node *found = avl_tree_Find(&r->tree, key)) {
    auto *header = reinterpret_cast<NamedFields *>(found);
    // Attaching ignores the `size` and `memory_attribute` passed in; the object keeps those of its
    // creator.
    ++header->references;
    *object = reinterpret_cast<char *>(header) + kNamedHeaderSize;
    result = ZU_Status_SUCCESS;
  } else {
    // May wrap in a 32-bit process, but is used only after fits has accepted the size.
    const size_t total = kNamedHeaderSize + size;
    auto *header = !fits(kNamedHeaderSize, size)
                       ? nullptr
                       : static_cast<NamedFields *>(allocate_object_block(
                             kNamedKind | static_cast<unsigned char>(key[0]), total));
    if (header == nullptr) {
      result = ZU_Status_NAME_SERVER_ERROR;
    } else {
      std::memcpy(header->key, key, sizeof key);
      header->references = 1;
      header->memory_attribute = memory_attribute;
      header->object_size = size;
      *object = reinterpret_cast<char *>(header) + kNamedHeaderSize;
      magic_before(*object) = ZU_Object_NAMED_MAGIC;
      // The tree gets the header's copy of the key, which lives as long as the node; the local
      // `key` ends with this call.
      avl_tree_Insert(&r->tree, &header->node, header->key);
      result = ZU_Status_CREATED;
    }
  }
  if (!lock.release()) set_status(status, ZU_Status_PORT_ERROR);
  return result;
}

// Does not raise the reference count, so the pointer stays valid only while someone holds a
// reference. ZU_Status_CREATED here means that the name was not found.
QOR_API ZU_Status name_server_Find(const char *name, uint32_t type, void **object,
                                   ZU_Status *status) {
  if (object != nullptr) *object = nullptr;
  set_status(status, ZU_Status_SUCCESS);
  if (name == nullptr || name[0] == '\0' || object == nullptr) {
    set_status(status, ZU_Status_NAME_SERVER_ERROR);
    return ZU_Status_NAME_SERVER_ERROR;
  }
  char key[kKeySize];
  if (!build_key(key, name, type)) {  // create would refuse it: so does find
    set_status(status, ZU_Status_NAME_TOO_LONG);
    return ZU_Status_NAME_SERVER_ERROR;
  }
  Registry *r = registry.load(std::memory_order_acquire);
  if (r == nullptr) return ZU_Status_NAME_SERVER_ERROR;
  RegistryLock lock(r);
  if (!lock.locked()) {
    set_status(status, ZU_Status_PORT_ERROR);
    // Only *status tells this from a missing name, so callers must check it, as
    // name_server_Release_Name does.
    return ZU_Status_CREATED;
  }
  avl_tree_node *found = avl_tree_Find(&r->tree, key);
  if (found != nullptr) *object = reinterpret_cast<char *>(found) + kNamedHeaderSize;
  if (!lock.release()) set_status(status, ZU_Status_PORT_ERROR);
  return found != nullptr ? ZU_Status_SUCCESS : ZU_Status_CREATED;
}

// Drops one reference and runs `destructor` only with the last. An object created once and
// attached twice returns ZU_Status_STILL_REFERENCED twice, then the destructor's status. `object`
// must have readable memory in front of it, because the magic is read there.
QOR_API ZU_Status name_server_Release(void *object, name_server_destructor destructor) {
  if (object == nullptr) return ZU_Status_INVALID_HANDLE;
  const uint32_t magic = read_magic_before(object);
  if (magic == ZU_Object_ANONYMOUS_MAGIC) {
    // Anonymous objects have no count, so a single release ends them.
    ZU_Status result = destructor != nullptr ? destructor(object) : ZU_Status_SUCCESS;
    free_anonymous(object);
    return result;
  }
  if (magic != ZU_Object_NAMED_MAGIC) return ZU_Status_INVALID_HANDLE;  // not a registry object
  Registry *r = registry.load(std::memory_order_acquire);
  if (r == nullptr) return ZU_Status_NAME_SERVER_LOCK_FAILED;
  RegistryLock lock(r);
  if (!lock.locked()) return ZU_Status_NAME_SERVER_LOCK_FAILED;
  NamedFields *header = named_header(object);
  // Checked again under the lock, because another thread may have dropped the last reference since
  // the first check.
  if (read_magic_before(object) != ZU_Object_NAMED_MAGIC || header->references == 0)
    return ZU_Status_INVALID_HANDLE;  // released meanwhile
  ZU_Status result;
  if (--header->references != 0) {
    result = ZU_Status_STILL_REFERENCED;
  } else {
    // The node lies inside the block, so it must leave the tree before the block is freed. It goes
    // before the destructor too, which runs with the lock held and can no longer find this name.
    avl_tree_Remove(&r->tree, &header->node);
    result = destructor != nullptr ? destructor(object) : ZU_Status_SUCCESS;
    free_named(object);
  }
  if (!lock.release()) return ZU_Status_NAME_SERVER_LOCK_FAILED;
  return result;
}

// Drops one reference, just as name_server_Release does, and returns ZU_Status_CREATED when the
// name is not registered.
QOR_API ZU_Status name_server_Release_Name(const char *name, uint32_t type,
                                           name_server_destructor destructor) {
  Registry *r = registry.load(std::memory_order_acquire);
  if (r == nullptr) return ZU_Status_NAME_SERVER_ERROR;
  // Otherwise another thread could free the object between the two calls. Both lock again inside
  // this one.
  RegistryLock lock(r);  // held across the find and the release
  if (!lock.locked()) return ZU_Status_PORT_ERROR;
  void *object = nullptr;
  ZU_Status status = ZU_Status_SUCCESS;
  ZU_Status found = name_server_Find(name, type, &object, &status);
  if (found == ZU_Status_NAME_SERVER_ERROR) return ZU_Status_NAME_SERVER_ERROR;
  if (status == ZU_Status_PORT_ERROR) return ZU_Status_PORT_ERROR;
  if (object == nullptr) return ZU_Status_CREATED;
  return name_server_Release(object, destructor);
}

// Counts names, not references: an object attached five times counts once, and anonymous objects
// do not count.
QOR_API uint32_t name_server_Count(void) {
  Registry *r = registry.load(std::memory_order_acquire);
  if (r == nullptr) return 0;
  RegistryLock lock(r);
  return r->tree.count;
}

}  // extern "C"
