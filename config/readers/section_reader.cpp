// The one routine that applies a section's key table to a record, the text
// ownership of records, and the pool-list reader.
#include "config/readers/section_reader.hpp"

#include <cstdint>
#include <cstring>

#include "config/config_internal.hpp"
#include "config/thread_settings.hpp"
#include "qor/zu_log.h"

namespace qor_internal {
namespace {

// Gives a reference to the pointer field itself, not to its text, so callers can free the old
// value and store a new one through the same name. The offset must be that of a text pointer
// member.
const char *&text_at(void *record, size_t offset) {
  return *reinterpret_cast<const char **>(static_cast<char *>(record) + offset);
}

// The text must not be null. One extra byte is allocated and not written: "abc" takes 4 bytes, and
// the cleared fourth one ends the string. Null means out of memory.
char *copy_text(const char *text) {
  const size_t length = std::strlen(text);
  auto *copy = static_cast<char *>(ZU_Allocate_Cleared(length + 1, 0));
  if (copy != nullptr) std::memcpy(copy, text, length);
  return copy;
}

// Copies bytes, so the field's declared type does not matter, only its width. The last branch
// widens without a sign: 0xFFFFFFFF stays 4294967295 in an 8-byte field.
void store_number(void *record, FieldRef field, uint32_t value) {
  char *at = static_cast<char *>(record) + field.offset;
  if (field.size == 2) {
    const auto half = static_cast<uint16_t>(value);
    std::memcpy(at, &half, sizeof half);
  } else if (field.size == 4) {
    std::memcpy(at, &value, sizeof value);
  } else {
    const uintptr_t wide = value;
    std::memcpy(at, &wide, sizeof wide);
  }
}

// Returns the value for store_number, or the key's default when the lookup fails. A
// CONFIG_TYPE_SHORT lookup gets a 16-bit variable to fill, the other types a 32-bit one.
uint32_t read_number(const config_database *database, const char *section,
                     const SectionKey &key) {
  if (key.type == CONFIG_TYPE_SHORT) {
    uint16_t half = 0;
    if (get_element(database, section, key.name, key.type, &half, key.base) !=
        CONFIG_STATUS_SUCCESS)
      return key.number;
    return half;
  }
  // Held unsigned, so -1 read as CONFIG_TYPE_INT becomes 4294967295 and the check below refuses it
  // for a 2-byte field. Without that check 70000 would be stored as 4464.
  uint32_t value = 0;
  if (get_element(database, section, key.name, key.type, &value, key.base) !=
      CONFIG_STATUS_SUCCESS)
    return key.number;
  // A 16-bit field does not keep the low bits of a larger number.
  if (key.field.size == 2 && value > UINT16_MAX) {
    log_refused_value(database, section, key.name, 0, 0,
                      "does not fit a 16-bit field (0 to 65535); the default stands");
    return key.number;
  }
  return value;
}

void read_thread(const config_database *database, const char *section, const SectionKey &key,
                 void *record, OwnedTexts &texts) {
  auto *spec = reinterpret_cast<thread_spec *>(static_cast<char *>(record) + key.field.offset);
  // The parsers work on a copy. The record must keep its old name pointer until adopt has looked
  // at it, or an owned name would be lost without being freed.
  thread_spec read = *spec;
#if QOR_OLDER_EDITION
  if (key.name[0] == '\0')
    parse_thread_spec(database, &read, section, key.text, key.older_priority);
  else
    parse_multiple_thread_specs(database, &read, section, key.name, key.text, key.older_priority);
#else
  if (key.name[0] == '\0')
    parse_thread_spec(database, &read, section, key.text);
  else
    parse_multiple_thread_specs(database, &read, section, key.name, key.text);
#endif
  // The thread reader leaves a fresh copy of the name (null only without
  // memory, which the layers take as their default name).
  texts.adopt(record, key.field.offset + offsetof(thread_spec, name),
              const_cast<char *>(read.name));
  // The numbers are copied one by one because adopt has already stored the name.
  spec->stack_size = read.stack_size;
  spec->priority = read.priority;
  spec->affinity_mask = read.affinity_mask;
}

}  // namespace

// The ownership bit is the offset divided by the pointer alignment: with 8-byte pointers, offset
// 16 is bit 2. Storing the pointer already held frees nothing, and a null text clears the bit.
void OwnedTexts::adopt(void *record, size_t offset, char *text) {
  const uint64_t bit = uint64_t{1} << bit_of(offset);
  const char *&field = text_at(record, offset);
  if ((bits_ & bit) != 0 && field != text) ZU_Free(const_cast<char *>(field));
  field = text;
  bits_ = text != nullptr ? bits_ | bit : bits_ & ~bit;
}

// The owned text is freed before the field is overwritten, since the field holds the pointer to
// it. Clearing the bit keeps free_all away from the literal.
void OwnedTexts::refer(void *record, size_t offset, const char *text) {
  const uint64_t bit = uint64_t{1} << bit_of(offset);
  const char *&field = text_at(record, offset);
  if ((bits_ & bit) != 0) ZU_Free(const_cast<char *>(field));
  field = text;
  bits_ &= ~bit;
}

void OwnedTexts::free_all(void *record) {
  for (size_t n = 0; n < kMaxFields; ++n) {
    if ((bits_ & (uint64_t{1} << n)) == 0) continue;
    // Multiplying by the alignment undoes bit_of exactly, because pointer fields lie on aligned
    // offsets.
    ZU_Free(const_cast<char *>(text_at(record, n * alignof(const char *))));
  }
  bits_ = 0;
}

bool OwnedTexts::copy_from(const OwnedTexts &from, void *record) {
  // At this point the copied pointers still belong to the source, so the record starts out owning
  // none of them.
  bits_ = 0;
  for (size_t n = 0; n < kMaxFields; ++n) {
    if ((from.bits_ & (uint64_t{1} << n)) == 0) continue;
    const char *&field = text_at(record, n * alignof(const char *));
    char *copy = copy_text(field);
    if (copy == nullptr) {
      // Bits are set only after a copy succeeds, so this frees just the copies made so far and
      // leaves the source's texts alone.
      free_all(record);
      return false;
    }
    field = copy;
    bits_ |= uint64_t{1} << n;
  }
  return true;
}

int32_t read_section(const config_database *database, const char *section,
                     std::span<const SectionKey> keys, void *record, OwnedTexts &texts) {
  if (database == nullptr || section == nullptr) return -1;
  for (const SectionKey &key : keys) {
    switch (key.kind) {
      case KeyKind::number:
        // A default is stored like a found value, so reading again after a key was removed resets
        // the field.
        store_number(record, key.field, read_number(database, section, key));
        break;
      case KeyKind::text: {
        char *text = nullptr;
        if (get_element(database, section, key.name, CONFIG_TYPE_STRING_ALLOC, &text, 0) ==
            CONFIG_STATUS_SUCCESS) {
          texts.adopt(record, key.field.offset, text);
        } else if (key.required) {
          return -1;
        } else {
          texts.refer(record, key.field.offset, key.text);
        }
        break;
      }
      case KeyKind::thread:
        read_thread(database, section, key, record, texts);
        break;
    }
  }
  return 0;
}

void PoolList::restore_defaults() {
  // Entries that differ from the compiled-in list are heap memory. Once the pointer is reset, a
  // second call frees nothing.
  if (read_from_file()) ZU_Free(const_cast<zu_router_buffer_pool_entry *>(configuration.entries));
  configuration.entries = defaults;
  configuration.number_of_entries = default_count;
}

int32_t read_pool_list(const config_database *database, const char *section, PoolList &pools) {
  static constexpr const char kEntry[] = "POOL_ENTRY";
  static constexpr uint32_t kMissing = 10;
  if (database == nullptr || section == nullptr) return -1;
  // Counted as the lookups below find them, so that every entry is one read.
  const uint32_t count = count_value_instances(database, section, kEntry);
  if (count == 0) return -1;
  // Keeps the multiplication below from wrapping to a small block where size_t is 32 bits.
  if (count > SIZE_MAX / sizeof(zu_router_buffer_pool_entry)) return -1;
  auto *entries = static_cast<zu_router_buffer_pool_entry *>(
      ZU_Allocate_Cleared(sizeof(zu_router_buffer_pool_entry) * size_t{count}, 0));
  if (entries == nullptr) {
    ZU_Log(1, "[%s]: out of memory for %u pool entries; the pool list stays as it was\n",
           section, static_cast<unsigned>(count));
    return -1;
  }
  for (uint32_t i = 0; i < count; ++i) {
    // Unsigned: a negative count or size is refused (logged), not wrapped.
    uint32_t number = kMissing, size = kMissing;
    // Value 0 of an entry is the buffer count, value 1 the size: "POOL_ENTRY = 20, 512" gives {20,
    // 512}, and "POOL_ENTRY = 20" gives {20, 10}.
    if (get_element_inst_index(database, section, kEntry, i, CONFIG_TYPE_UINT, 0, &number, 10) !=
        CONFIG_STATUS_SUCCESS)
      number = kMissing;
    if (get_element_inst_index(database, section, kEntry, i, CONFIG_TYPE_UINT, 1, &size, 10) !=
        CONFIG_STATUS_SUCCESS)
      size = kMissing;
    entries[i] = zu_router_buffer_pool_entry{number, size};
  }
  // Runs only once the new list is complete, so the failures above leave the old one in use. It
  // must come before the assignment, which would otherwise lose a list read earlier.
  pools.restore_defaults();
  pools.configuration.entries = entries;
  pools.configuration.number_of_entries = count;
  return 0;
}

}  // namespace qor_internal
