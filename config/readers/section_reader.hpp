// Section readers of the stack records: one table of keys per configuration
// section (key, conversion, base, field, default), applied to a record by one
// routine, and the reader of "ROUTER_BUFFER_POOLS" lists.
//
// Texts: a record's text fields point either at a literal (a compiled-in
// value or a default) or at a heap copy that the record owns. OwnedTexts
// says which; storing into a field frees the copy it owned before, so a
// record read again leaks nothing. The layers built from a record copy what
// they keep, so a text may be freed once its stack is built.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include "qor/zu_config.h"
#include "qor/zu_router_buffer.h"
#include "qor/zu_thread.h"

namespace qor_internal {

// Which pointer fields of one record hold heap texts the record owns.
class OwnedTexts {
 public:
  // Stores a heap text the record now owns (null allowed), freeing the one
  // it owned in that field before.
  void adopt(void *record, size_t offset, char *text);
  // Stores a text the record does not own (a literal).
  void refer(void *record, size_t offset, const char *text);
  // Frees every text the record owns and forgets them (the pointers stay:
  // the caller overwrites the record next).
  void free_all(void *record);
  // After `record` was copied field by field from `source` (owned by
  // `from`), gives the copy texts of its own. False when memory runs out:
  // nothing of the copy is owned then, and its texts must not be used.
  bool copy_from(const OwnedTexts &from, void *record);

  static constexpr size_t kMaxFields = 64;

 private:
  static size_t bit_of(size_t offset) { return offset / alignof(const char *); }
  uint64_t bits_ = 0;
};

// A record with the ownership of its texts.
template <class Record>
struct HeldRecord {
  Record value;
  OwnedTexts texts;

  // Frees every owned text and puts `values` (which owns none) in place.
  void reset(const Record &values) {
    texts.free_all(&value);
    value = values;
    texts = OwnedTexts{};
  }
  // A deep copy of `from`; false (nothing owned, the record reset to
  // `fallback`) when memory runs out.
  bool copy_from(const HeldRecord &from, const Record &fallback) {
    texts.free_all(&value);
    value = from.value;
    texts = OwnedTexts{};
    if (texts.copy_from(from.texts, &value)) return true;
    value = fallback;
    return false;
  }
};

// Where a field is in its record and how wide it is.
struct FieldRef {
  uint16_t offset;
  uint8_t size;
};

#define QOR_RECORD_FIELD(Record, member)                        \
  ::qor_internal::FieldRef {                                    \
    static_cast<uint16_t>(offsetof(Record, member)),            \
        static_cast<uint8_t>(sizeof(std::declval<Record &>().member)) \
  }

enum class KeyKind : uint8_t {
  number,  // a number into a 2-byte, 4-byte or pointer-width field
  text,    // CONFIG_TYPE_STRING_ALLOC into a text pointer
  thread,  // the thread keys behind a prefix into a thread_spec
};

// One key of a section and the field it fills.
struct SectionKey {
  const char *name;  // the key; for a thread, its key prefix ("" for the plain keys)
  KeyKind kind;
  int32_t type;  // number: CONFIG_TYPE_INT, CONFIG_TYPE_UINT or CONFIG_TYPE_SHORT
  int32_t base;
  FieldRef field;
  uint32_t number;         // the default of a number
  const char *text;        // the default of a text, or the default name of a thread
  int32_t older_priority;  // thread: the default priority of the older edition
  bool required;           // text: when missing, the reader stops with -1
};

// The key makers; each checks its field's width when the table is compiled.
consteval SectionKey number_key(const char *name, FieldRef field, uint32_t fallback,
                                int32_t type = CONFIG_TYPE_INT, int32_t base = 10) {
  if (field.size != 2 && field.size != 4 && field.size != sizeof(uintptr_t))
    throw "a number field is 2, 4 or pointer-width bytes";
  if (type == CONFIG_TYPE_SHORT && field.size != 2) throw "CONFIG_TYPE_SHORT fills 2 bytes";
  return SectionKey{name, KeyKind::number, type, base, field, fallback, nullptr, 0, false};
}
consteval SectionKey hexadecimal_key(const char *name, FieldRef field, uint32_t fallback) {
  return number_key(name, field, fallback, CONFIG_TYPE_INT, 16);
}
consteval SectionKey unsigned_key(const char *name, FieldRef field, uint32_t fallback) {
  return number_key(name, field, fallback, CONFIG_TYPE_UINT);
}
consteval SectionKey short_key(const char *name, FieldRef field, uint32_t fallback) {
  return number_key(name, field, fallback, CONFIG_TYPE_SHORT);
}
consteval SectionKey text_key(const char *name, FieldRef field, const char *fallback,
                              bool required = false) {
  if (field.size != sizeof(const char *)) throw "a text field is a pointer";
  if (field.offset / alignof(const char *) >= OwnedTexts::kMaxFields)
    throw "a text field lies beyond what OwnedTexts tracks";
  return SectionKey{name, KeyKind::text, CONFIG_TYPE_STRING_ALLOC, 0, field, 0, fallback, 0,
                    required};
}
consteval SectionKey required_text_key(const char *name, FieldRef field) {
  return text_key(name, field, nullptr, true);
}
consteval SectionKey thread_keys(const char *prefix, FieldRef field, const char *default_name,
                                 int32_t older_priority) {
  if (field.size != sizeof(thread_spec)) throw "thread keys fill a thread_spec";
  if (field.offset / alignof(const char *) >= OwnedTexts::kMaxFields)
    throw "a thread name lies beyond what OwnedTexts tracks";
  return SectionKey{prefix, KeyKind::thread, 0, 0, field, 0, default_name, older_priority, false};
}

// Looks every key up in table order in the section (by prefix, as every
// lookup does) and stores the value, or the key's default when it is
// missing, does not convert or does not fit its field (a 2-byte field read
// as a 32-bit number takes 0..65535; anything else is logged and refused).
// Texts found are heap copies the record owns; a missing text gets the
// literal default. 0; -1 for a null database, or when a required text is
// missing (the keys before it stay stored, the rest are not read).
int32_t read_section(const config_database *database, const char *section,
                     std::span<const SectionKey> keys, void *record, OwnedTexts &texts);

// A transport's pool list: the one its next build uses, and its compiled-in
// list, which the default-pool accessors change.
struct PoolList {
  zu_router_buffer_configuration_structure configuration;
  zu_router_buffer_pool_entry *defaults;
  uint32_t default_count;

  bool read_from_file() const { return configuration.entries != defaults; }
  // Frees a list read from a file and points back at the compiled-in one.
  void restore_defaults();
};

// "POOL_ENTRY = buffers, size" elements of the section, one size class each,
// in file order (every matching section adds its own). A value that is
// missing or refused (it takes no sign) is 10. 0; -1 for a null database, no
// "POOL_ENTRY" element or no memory, the list unchanged then.
int32_t read_pool_list(const config_database *database, const char *section, PoolList &pools);

}  // namespace qor_internal
