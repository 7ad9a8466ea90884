// The container harness's driver and its dispatch by container kind.
#include "support/container_harness.hpp"

#include <cstdio>
#include <cstring>

#include "support/container_models.hpp"

namespace qor_test {

const char *container_name(ContainerKind kind) {
  switch (kind) {
    case ContainerKind::kList: return "ZU_List";
    case ContainerKind::kHashTable: return "ZU_HashTable";
    case ContainerKind::kTree: return "ZU_Tree";
    case ContainerKind::kFixedCollection: return "ZU_collection";
    case ContainerKind::kCollection: return "ZU_Collection";
    case ContainerKind::kSequence: return "ZU_Sequence";
    case ContainerKind::kString: return "ZU_String";
    case ContainerKind::kStack: return "ZU_Stack";
    case ContainerKind::kMessageStore: return "ZU_Message_Store";
    case ContainerKind::kCount: break;
  }
  return "?";
}

std::string run_container_script(ContainerKind kind, const uint8_t *data, size_t size) {
  Script script(data, size);
  switch (kind) {
    case ContainerKind::kList: return run_list_script(script);
    case ContainerKind::kHashTable: return run_hash_table_script(script);
    case ContainerKind::kTree: return run_tree_script(script);
    case ContainerKind::kFixedCollection: return run_fixed_collection_script(script);
    case ContainerKind::kCollection: return run_collection_script(script);
    case ContainerKind::kSequence: return run_sequence_script(script);
    case ContainerKind::kString: return run_string_script(script);
    case ContainerKind::kStack: return run_stack_script(script);
    case ContainerKind::kMessageStore: return run_message_store_script(script);
    case ContainerKind::kCount: break;
  }
  return "no such container";
}

std::string describe_step(size_t step, const char *name, const Args &args, int64_t got,
                          int64_t want, const std::string &detail) {
  // The buffer bounds only the name and the numbers; detail is appended outside it and so is not
  // cut.
  char text[200];
  std::snprintf(text, sizeof text, "step %zu %s(%u, %u, %u, %u): got %lld, model %lld", step,
                name, args.a, args.b, args.c, args.d, static_cast<long long>(got),
                static_cast<long long>(want));
  return detail.empty() ? std::string(text) : std::string(text) + "; then " + detail;
}

// Unsigned arithmetic wraps at 32 bits by definition. An empty range returns the hash it was
// given, and passing an earlier result as hash continues it over the next range.
uint32_t hash_bytes(const void *data, size_t size, uint32_t hash) {
  const auto *bytes = static_cast<const uint8_t *>(data);
  for (size_t i = 0; i < size; ++i) hash = (hash ^ bytes[i]) * 16777619u;
  return hash;
}

// Ids are positions in order of first sight: the first address gets 0, a second one 1, and the
// first again 0. Entries are not removed, so an address that is reused keeps its old id.
int64_t AddressIds::id_of(const void *address) {
  if (address == nullptr) return -1;
  for (size_t i = 0; i < addresses_.size(); ++i)
    if (addresses_[i] == address) return static_cast<int64_t>(i);
  addresses_.push_back(address);
  return static_cast<int64_t>(addresses_.size() - 1);
}

// Unlike id_of() this records nothing, so asking does not shift the ids given later.
int64_t AddressIds::find(const void *address) const {
  if (address == nullptr) return -1;
  for (size_t i = 0; i < addresses_.size(); ++i)
    if (addresses_[i] == address) return static_cast<int64_t>(i);
  return -2;
}

int compare_bytes(const void *a, const void *b, size_t size) {
  // Even for no bytes memcmp() requires valid pointers, and an empty vector's data() may be null.
  return size == 0 ? 0 : std::memcmp(a, b, size);
}

void copy_bytes(void *to, const void *from, size_t size) {
  if (size > 0) std::memcpy(to, from, size);
}

// Each byte depends on its position too, so content shifted by a few bytes shows. For owner 2 and
// serial 3 the bytes start 84, 97, 110. The sum is cut to 8 bits, so serials 256 apart give the
// same pattern, while those drawn from one script byte all differ.
void fill_pattern(void *data, size_t size, uint32_t owner, uint32_t serial) {
  auto *bytes = static_cast<uint8_t *>(data);
  for (size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<uint8_t>(owner * 31u + serial * 7u + i * 13u + 1u);
}

}  // namespace qor_test
