// The version table in which components record their versions; the first
// entry is always the library's own.
#include <cstdio>
#include <cstring>
#include <mutex>

#include "core/objects/environment_internal.hpp"
#include "core/port/port_internal.hpp"

namespace qor_internal {
namespace {

constexpr size_t kNameField = 20;
constexpr size_t kVersionField = 15;
constexpr size_t kEntries = 25;

// Both members are char arrays, so there is no padding: 20 + 15 = 35 bytes, and 25 entries make
// 875. ZU's table getter copies the array out raw, so callers receive exactly this layout.
struct VersionEntry {
  char name[kNameField];
  char version[kVersionField];
};
static_assert(sizeof(VersionEntry) == 35, "a table entry is 35 bytes");
static_assert(sizeof(VersionEntry) * kEntries == 875, "the table is 875 bytes");

// `guard` covers the other three members. Entries from `count` onwards stay all zero.
struct VersionTable {
  std::mutex guard;
  VersionEntry entries[kEntries]{};
  size_t count = 0;
  bool first_added = false;
};

VersionTable &table() {
  static VersionTable instance;
  return instance;
}

// Copies at most field - 1 characters and always ends the field with a NUL.
void copy_field(char *field, size_t field_size, const char *text) {
  std::memset(field, 0, field_size);
  // The limit leaves room for the NUL: a 20-byte name field keeps at most 19 characters, and
  // longer text is cut without an error.
  const size_t length = strnlen(text, field_size - 1);
  std::memcpy(field, text, length);
}

// The caller holds the guard and has made sure that `count` is below kEntries; nothing is checked
// here.
void append_locked(VersionTable &t, const char *name, const char *version) {
  VersionEntry &entry = t.entries[t.count];
  copy_field(entry.name, kNameField, name);
  copy_field(entry.version, kVersionField, version);
  t.count++;
}

// Called under the guard before any other use of the table, which is what keeps index 0 for the
// library.
void add_library_entry_locked(VersionTable &t) {
  if (t.first_added) return;
  append_locked(t, "ZU Core", library_version_text());
  t.first_added = true;
}

}  // namespace

void version_table_reset() {
  VersionTable &t = table();
  std::lock_guard guard(t.guard);
  std::memset(t.entries, 0, sizeof(t.entries));
  t.count = 0;
  // Cleared together with `count`, or the next call would leave out the library's own entry.
  t.first_added = false;
}

}  // namespace qor_internal

using namespace qor_internal;

extern "C" {

QOR_API ZU_Status qor_version_Add_Config_Number(const char *name, const char *version) {
  if (name == nullptr || version == nullptr) return ZU_Status_NULL_ARGUMENT;
  VersionTable &t = table();
  std::lock_guard guard(t.guard);
  add_library_entry_locked(t);
  // The library's entry takes one of the 25 places, so 24 added entries fit and the next is
  // refused. A repeated name takes another place.
  if (t.count >= kEntries) return ZU_Status_TOO_BIG;
  append_locked(t, name, version);
  return ZU_Status_SUCCESS;
}

// A non-null buffer must hold 875 bytes, since the whole table is copied whatever the count. Null
// just asks for the count, which includes the library's entry.
QOR_API int32_t qor_version_Get_Version_Table(void *buffer) {
  VersionTable &t = table();
  std::lock_guard guard(t.guard);
  add_library_entry_locked(t);
  if (buffer != nullptr) std::memcpy(buffer, t.entries, sizeof(t.entries));
  return static_cast<int32_t>(t.count);
}

QOR_API const char *qor_version_Get_Version(void) { return library_version_text(); }

QOR_API void qor_version_Print_Table(void) {
  VersionTable &t = table();
  std::lock_guard guard(t.guard);
  add_library_entry_locked(t);
  std::printf("\n");
  for (size_t i = 0; i < t.count; ++i)
    std::printf("%-20s  :  %10s\n", t.entries[i].name, t.entries[i].version);
  std::printf("\n");
  std::fflush(stdout);
}

}  // extern "C"
