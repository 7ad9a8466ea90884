// libFuzzer target: configuration files as users write them by hand. The
// input is parsed from a memory stream; the database must be well formed
// (counts match lists, no empty or separator-holding tokens, cut lengths
// kept), and every element is read through every lookup into heap blocks of
// exactly the room given, then through the thread-settings readers. The input
// is also added from code as one values text.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "config/thread_settings.hpp"
#include "qor/zu_config.h"
#include "qor/zu_log.h"

namespace {

#if QOR_OLDER_EDITION
constexpr bool kOlder = true;
#else
constexpr bool kOlder = false;
#endif

// Aborts directly instead of using assert, so the checks still run when NDEBUG is defined.
void require(bool condition) {
  if (!condition) std::abort();
}

// Section names may contain spaces, commas, '=' and '['. Element names and values may not, but
// they may contain ']'. Neither kind may be empty or contain '#' or a newline.
void check_token(const char *text, bool is_section_name) {
  require(text != nullptr);
  const size_t length = std::strlen(text);
  require(length > 0);
  require(length <= CONFIG_MAX_LINE_LENGTH);
  if (!kOlder) require(length <= CONFIG_MAX_NAME_LENGTH);
  require(std::strpbrk(text, "#\n") == nullptr);
  if (is_section_name) {
    require(std::strchr(text, ']') == nullptr);
  } else {
    require(std::strpbrk(text, "=, [") == nullptr);
  }
}

// Each list starts with a head node that holds no entry, so walks begin at its next pointer. This
// must run before exercise, which follows section->elements without a null check.
void check_shape(const config_database *database) {
  for (const config_section *section = database->next; section != nullptr;
       section = section->next) {
    check_token(section->name, true);
    require(section->elements != nullptr);
    uint32_t elements = 0;
    for (const config_element *element = section->elements->next; element != nullptr;
         element = element->next, ++elements) {
      check_token(element->name, false);
      require(element->values != nullptr);
      uint32_t values = 0;
      for (const config_value *value = element->values->next; value != nullptr;
           value = value->next, ++values)
        check_token(value->text, false);
      require(values == element->value_count);
    }
    require(elements == section->element_count);
  }
}

// Lookups go by name, so where names repeat, the element found need not be the one value_count
// came from. That is why a refused read is accepted here and only successful reads are examined.
void read_element(const config_database *database, const char *section, const char *element,
                  uint32_t value_count, uint8_t seed) {
  require(get_element_inst_count(database, section, element) >= 1);
  // The bound is inclusive, to ask for one index past the last value as well: an element with 3
  // values is read at 0 to 3.
  for (uint32_t index = 0; index <= value_count; ++index) {
    for (int32_t type = -1; type <= 9; ++type) {
      // The last lookup argument is the room in bytes for a string, otherwise 0 or 10. Seed 6
      // gives a 7-byte string block and 0 for the other types; seed 7 gives 8 bytes and 10.
      const int32_t base = type == CONFIG_TYPE_STRING ? 1 + seed % 40 : (seed % 3 == 0 ? 0 : 10);
      const size_t room = type == CONFIG_TYPE_STRING ? static_cast<size_t>(base) : 8;
      std::unique_ptr<uint8_t[]> block(new uint8_t[room]);
      const int32_t status =
          get_element_inst_index(database, section, element, 0, type, index, block.get(), base);
      require(status == 0 || status == CONFIG_STATUS_FAILURE || status == CONFIG_STATUS_BAD_VALUE);
      if (status != 0) continue;
      if (type == CONFIG_TYPE_STRING) require(std::memchr(block.get(), '\0', room) != nullptr);
      if (type == CONFIG_TYPE_STRING_ALLOC) {
        char *copy = nullptr;
        // For this type the block receives a pointer, not text. The caller owns the string behind
        // it and must release it with ZU_Free.
        std::memcpy(&copy, block.get(), sizeof copy);
#if !QOR_OLDER_EDITION
        (void)qor_internal::parse_thread_priority(copy);
#endif
        ZU_Free(copy);
      }
    }
  }
  const int32_t total = get_element_str_length(database, section, element);
  const int32_t size = 1 + seed % 64;
  std::unique_ptr<char[]> joined(new char[static_cast<size_t>(size)]);
  if (get_element_str(database, section, element, joined.get(), size) == 0) {
    require(std::memchr(joined.get(), '\0', static_cast<size_t>(size)) != nullptr);
    // Success means the whole joined text fitted, so a shortened copy must not be reported as 0.
    // With seed 70 the room is 7 bytes, enough for 6 characters.
    require(static_cast<int32_t>(std::strlen(joined.get())) == total);
  }
}

void read_threads(const config_database *database, const char *section) {
  static const char *const kPrefixes[] = {"", "RECV_", "SEND_", "FRAME_"};
  for (const char *prefix : kPrefixes) {
    thread_spec spec{};
#if QOR_OLDER_EDITION
    qor_internal::parse_multiple_thread_specs(database, &spec, section, prefix, "Fuzz", 146);
#else
    qor_internal::parse_multiple_thread_specs(database, &spec, section, prefix, "Fuzz");
#endif
    // A name is required even when the section has no thread settings, and it is the caller's to
    // free.
    require(spec.name != nullptr);
    ZU_Free(const_cast<char *>(spec.name));
  }
}

// The seed advances per element, wrapping from 255 to 0, so neighbouring elements are read with
// different room sizes.
void exercise(config_database *database, uint8_t seed) {
  for (const config_section *section = database->next; section != nullptr;
       section = section->next) {
    for (const config_element *element = section->elements->next; element != nullptr;
         element = element->next)
      read_element(database, section->name, element->name, element->value_count, seed++);
    read_threads(database, section->name);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  config_database database{};
  const uint8_t seed = size > 0 ? data[size - 1] : 0;
  if (size > 0) {
    std::string storage(reinterpret_cast<const char *>(data), size);
    FILE *stream = fmemopen(storage.data(), storage.size(), "r");
    if (stream == nullptr) return 0;
    const int32_t status = create_config_database(stream, &database);
    std::fclose(stream);
    // A failed parse is allowed, but whatever it left in the database must still pass check_shape.
    require(status == CONFIG_STATUS_SUCCESS || status == CONFIG_STATUS_FAILURE);
  }
  check_shape(&database);
  exercise(&database, seed);

  // The same bytes as names and values text from code (up to the first NUL);
  // those follow other rules (no line structure), so only the reads run.
  const std::string text(reinterpret_cast<const char *>(data), size);
  // The first third names the section: 10 bytes give 3, and fewer than 3 bytes give an empty name,
  // which must be accepted too.
  const std::string section = text.substr(0, text.size() / 3);
  require(add_config_item(&database, section.c_str(), "FUZZ", text.c_str()) == 0);
  exercise(&database, seed);
  require(delete_config_database(&database) == 0);
  require(database.next == nullptr);
  return 0;
}
