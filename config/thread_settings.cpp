// Thread settings from a configuration section.
#include "config/thread_settings.hpp"

#include <cstdio>
#include <cstring>

#include "qor/zu_log.h"

namespace qor_internal {
namespace {

// Fills a thread_spec from one configuration section, falling back to a default for each setting
// that cannot be read. The entry points pack their arguments into a Request and pass it to
// read_thread_settings, which builds each key through a ThreadKeys buffer and fetches it through
// the typed lookup helpers. A failed lookup stops nothing: the setting gets its default and the
// next one is read. In the newer edition a missing numeric priority is looked for as a keyword
// before the default applies.
char *copy_name(const char *name) {
  const size_t length = std::strlen(name);
  auto *copy = static_cast<char *>(ZU_Allocate_Cleared(length + 1, 0));
  // The cleared allocation already holds the terminating zero, so only the characters are copied.
  if (copy != nullptr) std::memcpy(copy, name, length);
  return copy;
}

// The keys of one thread: the plain names behind a prefix. Prefix and name
// are never cut; a pair that does not fit is refused and reads no keys.
class ThreadKeys {
 public:
  // The prefix is borrowed, not copied, and must outlive this object.
  ThreadKeys(const char *prefix) : prefix_(prefix) {}

  // Null when prefix and name do not fit.
  const char *operator()(const char *name) {
    // The result points into key_, and the next call overwrites it: use one key before building
    // another.
    const int length = std::snprintf(key_, sizeof key_, "%s%s", prefix_, name);
    // snprintf returns the length the whole key needs, without its terminator. A length equal to
    // the buffer size therefore means the key was cut and is refused.
    if (length < 0 || static_cast<size_t>(length) >= sizeof key_) return nullptr;
    return key_;
  }

 private:
  const char *prefix_;
  char key_[CONFIG_MAX_LINE_LENGTH + 1];
};

// One call's arguments, all borrowed for its duration. An empty prefix selects the plain key
// names.
struct Request {
  const char *routine;
  const config_database *database;
  thread_spec *spec;
  const char *section;
  const char *prefix;
  const char *default_name;
  int32_t default_priority;
};

bool lookup_int(const Request &request, ThreadKeys &keys, const char *name, int32_t &value) {
  const char *key = keys(name);
  // A key that does not fit ends the test here, so the caller treats it like a missing value.
  return key != nullptr && get_element(request.database, request.section, key, CONFIG_TYPE_INT,
                                       &value, 10) == CONFIG_STATUS_SUCCESS;
}

// Sizes are unsigned words: a negative number is refused (and logged), not
// wrapped into a size near 4 GiB.
bool lookup_unsigned(const Request &request, ThreadKeys &keys, const char *name, uint32_t &value) {
  const char *key = keys(name);
  return key != nullptr && get_element(request.database, request.section, key, CONFIG_TYPE_UINT,
                                       &value, 10) == CONFIG_STATUS_SUCCESS;
}

// On success the text is a heap copy that passes to the caller: the thread name stays with the
// record, the priority keyword is freed after parsing.
bool lookup_text(const Request &request, ThreadKeys &keys, const char *name, char *&text) {
  const char *key = keys(name);
  return key != nullptr && get_element(request.database, request.section, key,
                                       CONFIG_TYPE_STRING_ALLOC, &text, 0) == CONFIG_STATUS_SUCCESS;
}

void read_thread_settings(const Request &request) {
  // Checked before the first write, so a refused call leaves the record as it was.
  if (request.database == nullptr || request.spec == nullptr || request.section == nullptr ||
      request.prefix == nullptr || request.default_name == nullptr) {
    ZU_Log(1, "%s invalid pointer arguments!\n", request.routine);
    return;
  }
  ThreadKeys keys(request.prefix);
  // This is the longest name read below, at 22 characters, so a prefix that passes here fits the
  // other keys too.
  if (keys("THREAD_PRIORITY_STRING") == nullptr) {
    ZU_Log(1, "%s key prefix too long, section [%s] thread %s keeps its defaults: %s\n",
           request.routine, request.section, request.default_name, request.prefix);
  }
  thread_spec &spec = *request.spec;

  char *name = nullptr;
  if (!lookup_text(request, keys, "THREAD_NAME", name)) name = copy_name(request.default_name);
  if (name == nullptr)
    ZU_Log(1, "%s out of memory for the name of thread %s\n", request.routine,
           request.default_name);
  // Stored even when null: running out of memory costs the name, but the remaining settings are
  // still read.
  spec.name = name;

  uint32_t stack_size = 0;
  if (!lookup_unsigned(request, keys, "THREAD_STACK_SIZE", stack_size))
    stack_size = kDefaultThreadStackSize;
  spec.stack_size = stack_size;

  int32_t priority = request.default_priority;
  if (!lookup_int(request, keys, "THREAD_PRIORITY", priority)) {
    // Set again so that the result does not depend on what the failed lookup left in the variable.
    priority = request.default_priority;
#if !QOR_OLDER_EDITION
    char *keyword = nullptr;
    // A readable number wins, and the keyword is then not even looked up. With neither present the
    // default stays.
    if (lookup_text(request, keys, "THREAD_PRIORITY_STRING", keyword)) {
      priority = parse_thread_priority(keyword);
      ZU_Free(keyword);
    }
#endif
  }
  spec.priority = priority;
#if !QOR_OLDER_EDITION
  // The name can be null after a failed allocation, and %s must not receive a null pointer.
  ZU_Log(9, "%s Priority Set to %d from Config\n", name != nullptr ? name : "",
         static_cast<int>(priority));
#endif

  int32_t affinity = 0;
  if (!lookup_int(request, keys, "THREAD_AFFINITY", affinity)) affinity = 0;
  // The mask is read as a signed number and reinterpreted, so -1 becomes 0xFFFFFFFF, all 32 bits
  // set.
  spec.affinity_mask = static_cast<uint32_t>(affinity);
}

#if !QOR_OLDER_EDITION
struct PriorityKeyword {
  const char *text;
  int32_t priority;
};

// Makes the text and the value from one token, so the spelling accepted in a configuration cannot
// drift from the constant's name.
#define QOR_PRIORITY_KEYWORD(name) \
  { #name, name }
// In the order they are compared.
constexpr PriorityKeyword kPriorityKeywords[] = {
    QOR_PRIORITY_KEYWORD(ZU_Thread_CEILING_PRIORITY),
    QOR_PRIORITY_KEYWORD(ZU_Thread_HIGHEST_PRIORITY),
    QOR_PRIORITY_KEYWORD(ZU_Thread_HIGH_PRIORITY),
    QOR_PRIORITY_KEYWORD(ZU_Thread_MID_PRIORITY),
    QOR_PRIORITY_KEYWORD(ZU_Thread_MIDDLE_PRIORITY),
    QOR_PRIORITY_KEYWORD(ZU_Thread_DEFAULT_PRIORITY),
    QOR_PRIORITY_KEYWORD(ZU_Thread_LOW_PRIORITY),
    QOR_PRIORITY_KEYWORD(ZU_Thread_LOWEST_PRIORITY),
    QOR_PRIORITY_KEYWORD(ZU_Thread_NO_PRIORITY),
};
#undef QOR_PRIORITY_KEYWORD
#endif

}  // namespace

#if QOR_OLDER_EDITION

void parse_thread_spec(const config_database *database, thread_spec *spec, const char *section_name,
                       const char *default_name, int32_t default_priority) {
  read_thread_settings(Request{"parse_thread_spec", database, spec, section_name, "", default_name,
                               default_priority});
}

void parse_multiple_thread_specs(const config_database *database, thread_spec *spec,
                                 const char *section_name, const char *prefix,
                                 const char *default_name, int32_t default_priority) {
  read_thread_settings(Request{"parse_multiple_thread_specs", database, spec, section_name, prefix,
                               default_name, default_priority});
}

#else

void parse_thread_spec(const config_database *database, thread_spec *spec, const char *section_name,
                       const char *default_name) {
  read_thread_settings(
      Request{"parse_thread_spec", database, spec, section_name, "", default_name, 0});
}

void parse_multiple_thread_specs(const config_database *database, thread_spec *spec,
                                 const char *section_name, const char *prefix,
                                 const char *default_name) {
  read_thread_settings(Request{"parse_multiple_thread_specs", database, spec, section_name, prefix,
                               default_name, 0});
}

int32_t parse_thread_priority(const char *keyword) {
  if (keyword != nullptr) {
    // The keywords are far shorter than 64 characters, so the comparison reaches their terminator:
    // the match is exact and case-sensitive, and a longer text starting with a keyword is refused.
    for (const PriorityKeyword &entry : kPriorityKeywords)
      if (std::strncmp(keyword, entry.text, 64) == 0) return entry.priority;
  }
  ZU_Log(1,
         "QOR ERROR: Config File THREAD_PRIORITY_STRING text %s wasn't parsed correctly, see "
         "zu_thread for spelling\n",
         keyword != nullptr ? keyword : "(null)");
  return 0;
}

#endif

}  // namespace qor_internal
