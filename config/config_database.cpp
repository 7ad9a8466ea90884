// Configuration file database: the file parser, additions from code, the
// typed lookups and deletion. The database is three levels of singly linked
// lists (sections, elements, values) kept in file order; every element list
// and value list starts with an empty list-head record.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config/config_internal.hpp"
#include "qor/zu_log.h"

namespace qor_internal {
namespace {

#if QOR_OLDER_EDITION
// The edition switch is a constant, not a set of preprocessor branches, so the code of both
// editions is compiled in each build. It decides how much of a name is stored, how short a line
// may be, and whether value lookups match element names by prefix.
constexpr bool kOlder = true;
#else
constexpr bool kOlder = false;
#endif

constexpr size_t kMaxLine = CONFIG_MAX_LINE_LENGTH;
constexpr size_t kMaxName = CONFIG_MAX_NAME_LENGTH;
// Tokens of one line: at most every other character starts one.
constexpr size_t kMaxTokens = kMaxLine / 2 + 1;

// This wrapper gives the two-argument library call the one-argument shape of ConfigAllocator, so
// that it can be the default in config_allocator.
void *allocate_cleared(size_t size) { return ZU_Allocate_Cleared(size, 0); }
std::atomic<ConfigAllocator> config_allocator{allocate_cleared};

// Sections, elements, values and their texts get their memory here, and the callers assign each
// record a fresh value, so a replacement allocator need not clear what it returns. The acquire
// load pairs with the release store in set_config_allocator.
void *allocate(size_t size) { return config_allocator.load(std::memory_order_acquire)(size); }

// The newer edition keeps at most the first 128 characters of a name or value.
size_t stored_length(size_t length) { return kOlder ? length : std::min(length, kMaxName); }

// The source need not be terminated, because tokens and section names are slices of a longer line.
// The extra byte holds the terminator added here. Returns null when the allocator does.
char *copy_text(const char *text, size_t length) {
  auto *copy = static_cast<char *>(allocate(length + 1));
  if (copy != nullptr) {
    std::memcpy(copy, text, length);
    copy[length] = '\0';
  }
  return copy;
}

// ---------------------------------------------------------------------------
// Log lines. Every refusal names where the text came from: the file and line,
// or that the item was added from code.

struct Origin {
  // Borrowed, not owned: it points either at the parser's source name or at the copy kept in the
  // section record.
  const char *source;  // null: added by add_config_item
  uint32_t line;
};

// An element added from code has no line in any file, even when it was added
// to a section that came from one.
Origin origin_of(const config_section *section, const config_element *element) {
  const uint32_t line = element_record(element)->line;
  if (line == 0) return Origin{nullptr, 0};
  return Origin{section_record(section)->source, line};
}

QOR_PRINTF_FORMAT(2, 3) void log_refusal(Origin origin, const char *format, ...) {
  // The detail is formatted first, so that one text fits behind either prefix. Longer text is cut
  // to 639 characters and its terminator.
  char detail[640];
  va_list args;
  va_start(args, format);
  std::vsnprintf(detail, sizeof detail, format, args);
  va_end(args);
  if (origin.source != nullptr)
    ZU_Log(1, "Config file %s line %u: %s\n", origin.source, static_cast<unsigned>(origin.line),
           detail);
  else
    ZU_Log(1, "Config item added from code: %s\n", detail);
}

// ---------------------------------------------------------------------------
// Records.

void free_element(config_element *element) {
  // The list may be missing when make_element gives up half way, so a partly built element can be
  // freed here too.
  if (element->values != nullptr) {
    // The list head has no text of its own. Freeing starts behind it, and the head goes last.
    config_value *value = element->values->next;
    while (value != nullptr) {
      // The link has to be read before the record that holds it is freed.
      config_value *next = value->next;
      ZU_Free(value->text);
      ZU_Free(value);
      value = next;
    }
    ZU_Free(element->values);
  }
  ZU_Free(element->name);
  // The element lies inside a ConfigElementRecord, and this call releases the whole record. That
  // works only while the element sits at the very start of the record, where its address is the
  // allocated one.
  ZU_Free(element);
}

// Frees the section with its elements, values, name and source copy, but does not unlink it, so
// the caller must have saved or cut the links first. It also takes a section that make_section
// could not finish.
void free_section(config_section *section) {
  if (section->elements != nullptr) {
    config_element *element = section->elements->next;
    while (element != nullptr) {
      config_element *next = element->next;
      free_element(element);
      element = next;
    }
    ZU_Free(section->elements);
  }
  ZU_Free(section->name);
  // The source is a private copy made for this section, so it can be freed here although the
  // record declares it const. It must go before the record that holds the pointer.
  ZU_Free(const_cast<ConfigSectionRecord *>(section_record(section))->source);
  ZU_Free(section);
}

// A section with its empty element list, or null with nothing left allocated.
config_section *make_section(const char *name, size_t length, const char *source) {
  // The allocation is for the larger record, which carries the source name next to the public
  // section. Code that holds just the section gets back to it through section_record.
  auto *record = static_cast<ConfigSectionRecord *>(allocate(sizeof(ConfigSectionRecord)));
  if (record == nullptr) return nullptr;
  *record = ConfigSectionRecord{};
  config_section *section = &record->section;
  auto *head = static_cast<ConfigElementRecord *>(allocate(sizeof(ConfigElementRecord)));
  if (head != nullptr) *head = ConfigElementRecord{};
  section->elements = head != nullptr ? &head->element : nullptr;
  section->name = copy_text(name, length);
  if (source != nullptr) record->source = copy_text(source, std::strlen(source));
  // The allocations are checked together at the end. The record was reset beforehand, so a part
  // that failed is null and free_section can clean up any mixture of the parts.
  if (head == nullptr || section->name == nullptr ||
      (source != nullptr && record->source == nullptr)) {
    free_section(section);
    return nullptr;
  }
  return section;
}

// An element with its empty value list, or null with nothing left allocated.
config_element *make_element(const char *name, size_t length, uint32_t line) {
  auto *record = static_cast<ConfigElementRecord *>(allocate(sizeof(ConfigElementRecord)));
  if (record == nullptr) return nullptr;
  *record = ConfigElementRecord{};
  // Stored in the record around the element, where origin_of finds it for later log lines. Code
  // that adds elements passes 0.
  record->line = line;
  config_element *element = &record->element;
  element->values = static_cast<config_value *>(allocate(sizeof(config_value)));
  if (element->values != nullptr) *element->values = config_value{};
  element->name = copy_text(name, length);
  if (element->values == nullptr || element->name == nullptr) {
    free_element(element);
    return nullptr;
  }
  return element;
}

// Appends a value behind `tail` (the last value record, or the list head).
bool append_value(config_element *element, config_value *&tail, const char *text, size_t length) {
  auto *value = static_cast<config_value *>(allocate(sizeof(config_value)));
  if (value == nullptr) return false;
  *value = config_value{};
  value->text = copy_text(text, length);
  if (value->text == nullptr) {
    ZU_Free(value);
    return false;
  }
  tail->next = value;
  tail = value;
  ++element->value_count;
  return true;
}

// Returns the list head itself when the section has no elements yet, so the caller can write to
// next in either case.
config_element *last_element(config_section *section) {
  config_element *element = section->elements;
  while (element->next != nullptr) element = element->next;
  return element;
}

// The database serves as the head of the section list: it is what comes back when there are no
// sections, and its next is the first real one.
config_section *last_section(config_database *database) {
  config_section *section = database;
  while (section->next != nullptr) section = section->next;
  return section;
}

// ---------------------------------------------------------------------------
// Tokens: the text split at every separator character; runs of separators
// and separators at either end make no tokens.

struct Token {
  // Points into the text that was split, without a terminator. The token is good for as long as
  // that text is, and must be used together with its length.
  const char *text;
  size_t length;
};

// Stops when the tokens array is full, leaving the rest of the text unread. take_element passes an
// array large enough for a whole line, while add_config_item passes room for one token and calls
// again behind it. For "a = 1, 2" the tokens are "a", "1" and "2".
template <typename IsSeparator>
size_t split(const char *text, size_t length, IsSeparator is_separator, Token *tokens,
             size_t capacity) {
  size_t count = 0;
  size_t i = 0;
  while (i < length && count < capacity) {
    while (i < length && is_separator(text[i])) ++i;
    if (i == length) break;
    const size_t start = i;
    while (i < length && !is_separator(text[i])) ++i;
    tokens[count++] = Token{text + start, i - start};
  }
  return count;
}

bool is_file_separator(char c) { return c == '=' || c == ',' || c == ' ' || c == '\n'; }
// Unlike in a file, a line feed does not separate here: "1\n2" added from code is one value, while
// "1 2" is two. Tabs separate in neither case and stay part of the token.
bool is_added_separator(char c) { return c == '=' || c == ',' || c == ' '; }

// ---------------------------------------------------------------------------
// The file parser.

// The name the log lines give the file: the path the stream's descriptor
// was opened under, when the system can tell.
class SourceName {
 public:
  explicit SourceName(FILE *stream) {
    std::strcpy(name_, "(configuration stream)");
    const int descriptor = fileno(stream);
    // A stream without a descriptor, such as one opened on memory, keeps the general name set
    // above.
    if (descriptor < 0) return;
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", descriptor);
    // readlink writes no terminator, so one byte is held back for it and set from the returned
    // length. Where the link cannot be read, the descriptor number stands in for the path.
    const ssize_t length = readlink(link, name_, sizeof name_ - 1);
    if (length > 0) {
      name_[length] = '\0';
    } else {
      std::snprintf(name_, sizeof name_, "(descriptor %d)", descriptor);
    }
  }
  const char *get() const { return name_; }

 private:
  char name_[4096];
};

struct PhysicalLine {
  // The spare byte lets read_line store one character beyond the limit.
  char text[kMaxLine + 1];  // one more for a carriage return before the line feed
  size_t length;            // characters kept, at most kMaxLine
  bool overlong;            // characters after the kept ones were dropped
};

enum class ReadResult { line, end, error };

class Parser {
 public:
  // The source name is borrowed and must outlive the parser. The section tail starts at the
  // database itself, so the first section is linked in without a special case.
  Parser(FILE *stream, config_database *database, const char *source)
      : stream_(stream), source_(source), tail_section_(database) {}

  int32_t run() {
    // The stream is locked once for the whole parse, which is what allows read_line to use
    // getc_unlocked for each character.
    flockfile(stream_);
    const int32_t result = parse_lines();
    funlockfile(stream_);
    return result;
  }

 private:
  // Stops at the first failure and leaves what was parsed so far linked in the database, for the
  // caller to use or delete. A line with a bad form is logged and skipped instead, apart from an
  // element before the first section.
  int32_t parse_lines() {
    PhysicalLine line;
    for (;;) {
      const ReadResult result = read_line(line);
      if (result == ReadResult::end) return CONFIG_STATUS_SUCCESS;
      // Raised after the test for the end, so that the end of the file does not count as a line,
      // and before the line is taken, so that its log lines and its element carry the right
      // number.
      ++line_number_;
      if (result == ReadResult::error) {
        log_refusal(here(), "read error (%s); parsing stopped", std::strerror(errno));
        return CONFIG_STATUS_FAILURE;
      }
      const int32_t status = take_line(line);
      if (status != CONFIG_STATUS_SUCCESS) return status;
    }
  }

  // One physical line up to its line feed. A carriage return right before
  // the line feed (or the end of the file) belongs to the line end.
  ReadResult read_line(PhysicalLine &line) {
    uint64_t total = 0;
    int last = 0;
    int c = 0;
    bool any = false;
    while ((c = getc_unlocked(stream_)) != EOF) {
      any = true;
      if (c == '\n') break;
      // Characters beyond the buffer are read and counted but not stored, so an overlong line is
      // consumed to its end and its tail is not mistaken for the next line.
      if (total < sizeof line.text) line.text[total] = static_cast<char>(c);
      ++total;
      last = c;
    }
    // A last line without a line feed is still returned as a line, and the next call then reports
    // the end. After a read error the characters collected so far are dropped.
    if (c == EOF) {
      if (std::ferror(stream_)) return ReadResult::error;
      if (!any) return ReadResult::end;
    }
    // This comes before the length test, so a line of exactly kMaxLine characters followed by a
    // carriage return counts as kMaxLine and is not overlong. A carriage return elsewhere in the
    // line stays in the text.
    if (last == '\r') --total;
    line.overlong = total > kMaxLine;
    line.length = static_cast<size_t>(std::min<uint64_t>(total, kMaxLine));
    return ReadResult::line;
  }

  int32_t take_line(const PhysicalLine &line) {
    // What counts ends at the first "#" (a comment) or NUL byte.
    size_t length = 0;
    while (length < line.length && line.text[length] != '#' && line.text[length] != '\0') ++length;
    if (length < line.length && line.text[length] == '\0') {
      // The column counts from 1, so a NUL byte at index 4 is reported as column 5.
      log_refusal(here(), "NUL byte at column %zu; the rest of the line is ignored", length + 1);
    } else if (line.overlong && length == line.length) {
      log_refusal(here(), "line longer than %zu characters; the rest of the line is ignored",
                  kMaxLine);
    }
    // In the newer edition a line with a single character is skipped. The older one takes it, so
    // "x" becomes an element without values.
    const size_t shortest = kOlder ? 1 : 2;
    if (length < shortest) return CONFIG_STATUS_SUCCESS;
    // A bracket anywhere before the comment makes this a section line, and the text in front of it
    // is ignored: "a = [b]" opens section "b" and adds no element.
    const char *bracket = static_cast<const char *>(std::memchr(line.text, '[', length));
    if (bracket != nullptr) return take_section(bracket + 1, line.text + length);
    return take_element(line.text, length);
  }

  int32_t take_section(const char *begin, const char *end) {
    const char *close = static_cast<const char *>(std::memchr(begin, ']', end - begin));
    // Without a closing bracket the name runs to the end of the counted text. Blanks inside the
    // brackets are kept as part of the name, and text behind the closing bracket is ignored.
    const size_t length = static_cast<size_t>((close != nullptr ? close : end) - begin);
    if (length == 0) {
      log_refusal(here(), "section line without a name ignored");
      return CONFIG_STATUS_SUCCESS;
    }
    const size_t kept = stored_length(length);
    if (kept < length) log_refusal(here(), "section name cut to %zu characters", kept);
    // A repeated name is not merged with the earlier section. It makes a further section, and the
    // lookups go through both in file order.
    config_section *section = make_section(begin, kept, source_);
    if (section == nullptr) return out_of_memory();
    tail_section_->next = section;
    tail_section_ = section;
    current_ = section;
    // The new section's list head becomes the element tail, so the next element line lands in this
    // section. From here on current_ and tail_element_ are both set; before the first section both
    // are null.
    tail_element_ = section->elements;
    return CONFIG_STATUS_SUCCESS;
  }

  int32_t take_element(const char *text, size_t length) {
    // The array cannot run out: a line of 5 characters such as "a b c" yields 3 tokens, which is 5
    // / 2 + 1.
    Token tokens[kMaxTokens];
    const size_t count = split(text, length, is_file_separator, tokens, kMaxTokens);
    // This test comes before the one for a section, so lines made of nothing but separators are
    // harmless even at the top of the file.
    if (count == 0) return CONFIG_STATUS_SUCCESS;
    if (current_ == nullptr) {
      std::fputs("ERROR: Input File Needs a section before Elements can be declared\n", stderr);
      log_refusal(here(), "element before the first section; parsing stopped");
      return CONFIG_STATUS_FAILURE;
    }
    bool cut = false;
    for (size_t i = 0; i < count; ++i) {
      const size_t kept = stored_length(tokens[i].length);
      cut = cut || kept < tokens[i].length;
      tokens[i].length = kept;
    }
    // One log line covers the whole element, however many of its tokens were shortened.
    if (cut) log_refusal(here(), "name or value cut to %zu characters", kMaxName);
    config_element *element = make_element(tokens[0].text, tokens[0].length, line_number_);
    if (element == nullptr) return out_of_memory();
    // The element is linked before its values are added. If memory runs out among them, the
    // element stays in the database with the values it has, and delete_config_database frees it.
    tail_element_->next = element;
    tail_element_ = element;
    ++current_->element_count;
    config_value *tail_value = element->values;
    // The first token is the name, the others are values. A line such as "a =" gives an element
    // with no values, which is counted as an instance but has nothing to read.
    for (size_t i = 1; i < count; ++i) {
      if (!append_value(element, tail_value, tokens[i].text, tokens[i].length))
        return out_of_memory();
    }
    return CONFIG_STATUS_SUCCESS;
  }

  int32_t out_of_memory() {
    log_refusal(here(), "out of memory; parsing stopped");
    return CONFIG_STATUS_FAILURE;
  }

  Origin here() const { return Origin{source_, line_number_}; }

  FILE *stream_;
  const char *source_;
  uint32_t line_number_ = 0;
  config_section *tail_section_;
  config_section *current_ = nullptr;
  config_element *tail_element_ = nullptr;
};

// ---------------------------------------------------------------------------
// Lookups.

struct Found {
  // Both pointers lead into the database and are good until it is deleted.
  const config_section *section = nullptr;
  const config_element *element = nullptr;
};

bool element_matches(const char *name, const char *requested, bool prefix) {
  if (name == nullptr) return false;
  // With prefix matching a request for "port" also finds "port_max"; an exact match does not.
  if (prefix) return std::strncmp(name, requested, std::strlen(requested)) == 0;
  return std::strcmp(name, requested) == 0;
}

// Calls visit(section, element) for every matching element in file order
// until visit returns true.
template <typename Visit>
void walk(const config_database *database, const char *section_name, const char *element_name,
          bool prefix, Visit &&visit) {
  // Null arguments visit nothing, so the searches report no hit and the counts are 0.
  if (database == nullptr || section_name == nullptr || element_name == nullptr) return;
  const size_t section_length = std::strlen(section_name);
  for (const config_section *section = database->next; section != nullptr;
       section = section->next) {
    // The section name is compared by prefix in both editions, whatever the prefix argument says,
    // which concerns element names. A request for "net" also visits the elements of a section
    // "network".
    if (section->name == nullptr || section->elements == nullptr ||
        std::strncmp(section->name, section_name, section_length) != 0)
      continue;
    for (const config_element *element = section->elements->next; element != nullptr;
         element = element->next) {
      if (element_matches(element->name, element_name, prefix) && visit(section, element)) return;
    }
  }
}

bool find_instance(const config_database *database, const char *section_name,
                   const char *element_name, uint32_t instance, bool prefix, Found &found) {
  uint64_t seen = 0;
  bool hit = false;
  walk(database, section_name, element_name, prefix,
       [&](const config_section *section, const config_element *element) {
         // Instances count from 0 and run on across all matching sections. With two matches in one
         // section and one in a later section, instance 2 is the one in the later section.
         if (seen++ != instance) return false;
         found = Found{section, element};
         hit = true;
         return true;
       });
  return hit;
}

// get_element and its relatives match element names exactly; the count and
// length functions, and the string readers, by prefix.
constexpr bool kValueLookupByPrefix = kOlder;
constexpr bool kSizedLookupByPrefix = true;

// Index 0 is the record behind the list head. Each call walks from the start, and an index past
// the last value gives null.
const config_value *value_at(const config_element *element, uint32_t index) {
  if (element->values == nullptr) return nullptr;
  const config_value *value = element->values->next;
  for (uint32_t i = 0; value != nullptr && i < index; ++i) value = value->next;
  return value;
}

// Number conversion: the whole text (blanks around it allowed) must be one
// number of the destination's range.
enum class Conversion { ok, not_a_number, out_of_range };

// Own test, independent of the locale. Tabs are not separators, so a value token can still carry
// them: "a =\t42" has the value "\t42".
bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

bool only_blanks(const char *text) {
  while (is_blank(*text)) ++text;
  return *text == '\0';
}

Conversion to_signed(const char *text, int base, long long lowest, long long highest,
                     long long &result) {
  char *end = nullptr;
  // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would
  // otherwise be taken for one of this call.
  errno = 0;
  const long long value = std::strtoll(text, &end, base);
  // The form is judged before the range, so "12abc" is not a number rather than a 12. The result
  // is written on success only.
  if (end == text || !only_blanks(end)) return Conversion::not_a_number;
  if (errno == ERANGE || value < lowest || value > highest) return Conversion::out_of_range;
  result = value;
  return Conversion::ok;
}

Conversion to_unsigned(const char *text, int base, unsigned long long highest,
                       unsigned long long &result) {
  const char *first = text;
  while (is_blank(*first)) ++first;
  // strtoull takes "-1" as the largest value; a sign has no place here.
  if (*first == '-') return Conversion::not_a_number;
  char *end = nullptr;
  errno = 0;
  const unsigned long long value = std::strtoull(text, &end, base);
  if (end == text || !only_blanks(end)) return Conversion::not_a_number;
  if (errno == ERANGE || value > highest) return Conversion::out_of_range;
  result = value;
  return Conversion::ok;
}

Conversion to_double(const char *text, double &result) {
  char *end = nullptr;
  errno = 0;
  const double value = std::strtod(text, &end);
  if (end == text || !only_blanks(end)) return Conversion::not_a_number;
  // Covers overflow such as "1e400", and also values too close to zero where the library reports
  // them.
  if (errno == ERANGE) return Conversion::out_of_range;
  result = value;
  return Conversion::ok;
}

Conversion to_float(const char *text, float &result) {
  double value = 0;
  const Conversion conversion = to_double(text, value);
  if (conversion != Conversion::ok) return conversion;
  // A finite text like "1e39" fits a double but not a float and is refused. Infinity and NaN that
  // strtod accepted pass through, since they have a float form.
  if (std::isfinite(value) && (std::fabs(value) > FLT_MAX)) return Conversion::out_of_range;
  const float narrowed = static_cast<float>(value);
  // A number that is not zero must not silently become zero: "1e-60" is a good double but vanishes
  // when narrowed.
  if (value != 0 && narrowed == 0) return Conversion::out_of_range;
  result = narrowed;
  return Conversion::ok;
}

// These texts complete the log lines of store and repeat the ranges that convert checks, so a
// change to one needs the same change in the other.
const char *type_text(int32_t type) {
  switch (type) {
    case CONFIG_TYPE_BYTE:
      return "byte (-128 to 255)";
    case CONFIG_TYPE_SHORT:
      return "16-bit number (-32768 to 65535)";
    case CONFIG_TYPE_INT:
      return "signed 32-bit number";
    case CONFIG_TYPE_UINT:
      return "unsigned 32-bit number";
    case CONFIG_TYPE_INT64:
      return "signed 64-bit number";
    case CONFIG_TYPE_FLOAT:
      return "32-bit floating-point number";
    default:
      return "floating-point number";
  }
}

class ValueConverter {
 public:
  // Keeps a reference to found and a pointer to the text, so both must outlive the converter. The
  // lookup builds it, uses it within one statement and drops it.
  ValueConverter(const Found &found, uint32_t index, const char *text)
      : found_(found), index_(index), text_(text) {}

  // base_or_length depends on the type: a number base for the integers, the size of the
  // destination for a string, and unused for floating-point and allocated strings. A bad request
  // returns CONFIG_STATUS_FAILURE, a text that does not suit the type CONFIG_STATUS_BAD_VALUE.
  int32_t convert(int32_t type, void *destination, int32_t base_or_length) {
    if (type < CONFIG_TYPE_BYTE || type > CONFIG_TYPE_STRING_ALLOC) {
      refuse("unknown type code %d", static_cast<int>(type));
      return CONFIG_STATUS_FAILURE;
    }
    if (destination == nullptr) {
      refuse("no destination given");
      return CONFIG_STATUS_FAILURE;
    }
    switch (type) {
      case CONFIG_TYPE_STRING:
        return copy_string(destination, base_or_length);
      case CONFIG_TYPE_STRING_ALLOC:
        return allocate_string(destination);
      case CONFIG_TYPE_FLOAT: {
        float value = 0;
        const Conversion c = to_float(text_, value);
        return store(c, type, destination, value);
      }
      case CONFIG_TYPE_DOUBLE: {
        double value = 0;
        const Conversion c = to_double(text_, value);
        return store(c, type, destination, value);
      }
      default:
        break;
    }
    // Base 0 lets the text choose: "0x1F" reads as 31 and "010" as 8. Other bases outside 2 to 36
    // are turned away here, before they reach the library.
    const int base = base_or_length;
    if (base != 0 && (base < 2 || base > 36)) {
      refuse("base %d is not 0 or 2 to 36", base);
      return CONFIG_STATUS_FAILURE;
    }
    long long wide = 0;
    unsigned long long unsigned_wide = 0;
    switch (type) {
      case CONFIG_TYPE_BYTE: {
        // The range joins signed and unsigned bytes, since the caller's destination may be either.
        // Masking keeps the low 8 bits, so "-56" and "200" both store 0xC8.
        const Conversion c = to_signed(text_, base, INT8_MIN, UINT8_MAX, wide);
        return store(c, type, destination, static_cast<uint8_t>(wide & 0xFF));
      }
      case CONFIG_TYPE_SHORT: {
        // The same joined range for 16 bits: "-1" and "65535" both store 0xFFFF.
        const Conversion c = to_signed(text_, base, INT16_MIN, UINT16_MAX, wide);
        return store(c, type, destination, static_cast<uint16_t>(wide & 0xFFFF));
      }
      case CONFIG_TYPE_INT: {
        const Conversion c = to_signed(text_, base, INT32_MIN, INT32_MAX, wide);
        return store(c, type, destination, static_cast<int32_t>(wide));
      }
      case CONFIG_TYPE_UINT: {
        const Conversion c = to_unsigned(text_, base, UINT32_MAX, unsigned_wide);
        return store(c, type, destination, static_cast<uint32_t>(unsigned_wide));
      }
      // CONFIG_TYPE_INT64 arrives here, as it has no case of its own.
      default: {
        const Conversion c = to_signed(text_, base, INT64_MIN, INT64_MAX, wide);
        return store(c, type, destination, static_cast<int64_t>(wide));
      }
    }
  }

 private:
  // The type of value decides how many bytes are written, so each caller casts to the exact width
  // first. On a refusal the destination stays untouched, and the placeholder value passed along is
  // ignored.
  template <typename T>
  int32_t store(Conversion conversion, int32_t type, void *destination, T value) {
    if (conversion == Conversion::not_a_number) {
      refuse("value %u \"%s\" is not a %s", index_, text_, type_text(type));
      return CONFIG_STATUS_BAD_VALUE;
    }
    if (conversion == Conversion::out_of_range) {
      refuse("value %u \"%s\" is outside the range of a %s", index_, text_, type_text(type));
      return CONFIG_STATUS_BAD_VALUE;
    }
    // Copying bytes makes no demand on the alignment of the destination or on its being signed.
    std::memcpy(destination, &value, sizeof value);
    return CONFIG_STATUS_SUCCESS;
  }

  int32_t copy_string(void *destination, int32_t length) {
    if (length < 1) {
      refuse("string room of %d bytes", static_cast<int>(length));
      return CONFIG_STATUS_FAILURE;
    }
    const size_t text_length = std::strlen(text_);
    const size_t room = static_cast<size_t>(length);
    // The terminator needs a byte too: 8 bytes hold a text of at most 7 characters. A longer text
    // is refused, not cut.
    if (text_length >= room) {
      refuse("value %u \"%s\" does not fit in %zu bytes with its terminator", index_, text_, room);
      return CONFIG_STATUS_BAD_VALUE;
    }
    auto *out = static_cast<char *>(destination);
    std::memcpy(out, text_, text_length);
    // The whole room behind the text is zeroed, not just one byte. "abc" in 8 bytes is followed by
    // 5 zero bytes, the first of them the terminator.
    std::memset(out + text_length, 0, room - text_length);
    return CONFIG_STATUS_SUCCESS;
  }

  // The destination is the place of a char pointer, which receives a fresh copy. The copy belongs
  // to the caller and does not depend on the database any more.
  int32_t allocate_string(void *destination) {
    char *copy = copy_text(text_, std::strlen(text_));
    if (copy == nullptr) {
      refuse("out of memory for value %u", index_);
      return CONFIG_STATUS_FAILURE;
    }
    std::memcpy(destination, &copy, sizeof copy);
    return CONFIG_STATUS_SUCCESS;
  }

  // The format is argument 2 here because the object itself counts as the first.
  QOR_PRINTF_FORMAT(2, 3) void refuse(const char *format, ...) {
    char detail[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(detail, sizeof detail, format, args);
    va_end(args);
    log_refusal(origin_of(found_.section, found_.element), "section [%s] element %s: %s",
                found_.section->name, found_.element->name, detail);
  }

  const Found &found_;
  uint32_t index_;
  const char *text_;
};

// Adds up the characters of the values with nothing counted between them: "10" and "20" make 4.
// get_element_inst_str joins them in the same way, so the two must agree.
uint64_t joined_length(const config_element *element) {
  uint64_t total = 0;
  for (const config_value *value = element->values != nullptr ? element->values->next : nullptr;
       value != nullptr; value = value->next)
    total += std::strlen(value->text);
  return total;
}

// Caps the 64-bit count at the largest int32_t, so a huge one cannot come out negative.
int32_t saturated(uint64_t value) {
  return static_cast<int32_t>(std::min<uint64_t>(value, INT32_MAX));
}

uint64_t count_matches(const config_database *database, const char *section_name,
                       const char *element_name, bool prefix) {
  uint64_t count = 0;
  walk(database, section_name, element_name, prefix,
       [&](const config_section *, const config_element *) {
         ++count;
         // Returning false keeps the walk going to the last match.
         return false;
       });
  return count;
}

}  // namespace

// Uses the same name matching as get_element_inst, so each instance below this count can be found
// by it. get_element_inst_count matches by prefix and in the newer edition may count more: with
// "port" and "port_max" it gives 2 for "port", this function 1.
uint32_t count_value_instances(const config_database *database, const char *section_name,
                               const char *element_name) {
  return static_cast<uint32_t>(std::min<uint64_t>(
      count_matches(database, section_name, element_name, kValueLookupByPrefix), UINT32_MAX));
}

// For callers that read a value successfully and then reject it by rules of their own. It repeats
// the lookup with the same arguments to name the file and line, and logs nothing if the value is
// not there.
void log_refused_value(const config_database *database, const char *section_name,
                       const char *element_name, uint32_t instance, uint32_t value_index,
                       const char *reason) {
  Found found;
  if (!find_instance(database, section_name, element_name, instance, kValueLookupByPrefix, found))
    return;
  const config_value *value = value_at(found.element, value_index);
  if (value == nullptr || value->text == nullptr) return;
  log_refusal(origin_of(found.section, found.element),
              "section [%s] element %s: value %u \"%s\" %s", found.section->name,
              found.element->name, static_cast<unsigned>(value_index), value->text,
              reason != nullptr ? reason : "is refused");
}

// Null brings the default back. Memory from a replacement is released with ZU_Free like the rest,
// so the allocator must return blocks that ZU_Free can take.
void set_config_allocator(ConfigAllocator allocator) {
  config_allocator.store(allocator != nullptr ? allocator : allocate_cleared,
                         std::memory_order_release);
}

}  // namespace qor_internal

using namespace qor_internal;

extern "C" {

// The head is reset without freeing anything, so a database already filled must be deleted first.
// After a failed parse the sections read up to then are still in it and need
// delete_config_database. The stream is not closed.
QOR_API int32_t create_config_database(FILE *stream, config_database *database) {
  if (database == nullptr) {
    ZU_Log(1, "create_config_database: no database given\n");
    return CONFIG_STATUS_FAILURE;
  }
  *database = config_database{};
  if (stream == nullptr) {
    ZU_Log(1, "create_config_database: no stream given\n");
    return CONFIG_STATUS_FAILURE;
  }
  // Parsing starts at the beginning wherever the stream stands. rewind also clears an old error
  // mark, which read_line would otherwise take for a new read error.
  std::rewind(stream);
  const SourceName source(stream);
  return Parser(stream, database, source.get()).run();
}

QOR_API int32_t add_config_item(config_database *database, const char *section_name,
                                const char *element_name, const char *values_text) {
  if (database == nullptr || section_name == nullptr || element_name == nullptr) {
    ZU_Log(1, "add_config_item: database, section name and element name are needed\n");
    return CONFIG_STATUS_FAILURE;
  }
  const size_t section_length = std::strlen(section_name);
  // The newer edition stores a cut name, so the comparison is cut as well. Otherwise a name of 130
  // characters would not match its own stored 128, and each call would add another section.
  const size_t compared = kOlder ? section_length : std::min(section_length, kMaxName);
  // Takes the first section whose name begins with the given one, as the lookups do, and makes a
  // new section at the end if there is none.
  config_section *section = database->next;
  while (section != nullptr && (section->name == nullptr || section->elements == nullptr ||
                                std::strncmp(section->name, section_name, compared) != 0))
    section = section->next;
  const Origin added{nullptr, 0};
  if (section == nullptr) {
    section = make_section(section_name, stored_length(section_length), nullptr);
    if (section == nullptr) {
      log_refusal(added, "out of memory for section [%s]", section_name);
      return CONFIG_STATUS_FAILURE;
    }
    last_section(database)->next = section;
  }
  const size_t name_length = std::strlen(element_name);
  config_element *element = make_element(element_name, stored_length(name_length), 0);
  if (element == nullptr) {
    log_refusal(added, "out of memory for element %s", element_name);
    return CONFIG_STATUS_FAILURE;
  }
  // An element of the same name is not replaced. The new one goes to the end of the section, so a
  // lookup of instance 0 still finds the earlier one.
  last_element(section)->next = element;
  ++section->element_count;
  // No values text is a success and leaves an element without values. If memory runs out further
  // on, the element remains with the values added before.
  if (values_text == nullptr) return CONFIG_STATUS_SUCCESS;
  config_value *tail = element->values;
  const char *text = values_text;
  const size_t length = std::strlen(values_text);
  size_t i = 0;
  // Split in place: the values text has no length limit.
  while (i < length) {
    Token token{};
    if (split(text + i, length - i, is_added_separator, &token, 1) == 0) break;
    // Moves to the end of the token, counted from the start of the text. For "1, 22" the index
    // goes from 0 to 1 and then to 5, the length, which ends the loop.
    i = static_cast<size_t>(token.text - text) + token.length;
    if (!append_value(element, tail, token.text, stored_length(token.length))) {
      log_refusal(added, "out of memory for a value of element %s", element_name);
      return CONFIG_STATUS_FAILURE;
    }
  }
  return CONFIG_STATUS_SUCCESS;
}

QOR_API int32_t delete_config_database(config_database *database) {
  if (database == nullptr) return CONFIG_STATUS_FAILURE;
  config_section *section = database->next;
  // The list is detached first, so the database is empty afterwards and deleting it again does
  // nothing. The database structure itself belongs to the caller and is not freed.
  database->next = nullptr;
  while (section != nullptr) {
    config_section *next = section->next;
    free_section(section);
    section = next;
  }
  return CONFIG_STATUS_SUCCESS;
}

QOR_API int32_t get_element_inst_index(const config_database *database, const char *section_name,
                                       const char *element_name, uint32_t instance, int32_t type,
                                       uint32_t value_index, void *destination,
                                       int32_t base_or_length) {
  Found found;
  if (!find_instance(database, section_name, element_name, instance, kValueLookupByPrefix, found))
    return CONFIG_STATUS_FAILURE;
  const config_value *value = value_at(found.element, value_index);
  // A missing element, instance or value gives CONFIG_STATUS_FAILURE without a log line, so
  // callers can probe for optional settings. Refusals in the converter are logged.
  if (value == nullptr || value->text == nullptr) return CONFIG_STATUS_FAILURE;
  return ValueConverter(found, value_index, value->text).convert(type, destination, base_or_length);
}

QOR_API int32_t get_element_inst(const config_database *database, const char *section_name,
                                 const char *element_name, uint32_t instance, int32_t type,
                                 void *destination, int32_t base_or_length) {
  return get_element_inst_index(database, section_name, element_name, instance, type, 0,
                                destination, base_or_length);
}

QOR_API int32_t get_element(const config_database *database, const char *section_name,
                            const char *element_name, int32_t type, void *destination,
                            int32_t base_or_length) {
  return get_element_inst_index(database, section_name, element_name, 0, type, 0, destination,
                                base_or_length);
}

QOR_API int32_t get_element_inst_count(const config_database *database, const char *section_name,
                                       const char *element_name) {
  return saturated(count_matches(database, section_name, element_name, kSizedLookupByPrefix));
}

// Gives the number of values of one instance. An element that exists without values gives 0, while
// one that is not found gives CONFIG_STATUS_FAILURE through the same return value.
QOR_API int32_t get_element_inst_array_length(const config_database *database,
                                              const char *section_name, const char *element_name,
                                              uint32_t instance) {
  Found found;
  if (!find_instance(database, section_name, element_name, instance, kSizedLookupByPrefix, found))
    return CONFIG_STATUS_FAILURE;
  return saturated(found.element->value_count);
}

// The length leaves out the terminator, so a buffer for get_element_inst_str needs one byte more
// than this.
QOR_API int32_t get_element_inst_str_length(const config_database *database,
                                            const char *section_name, const char *element_name,
                                            uint32_t instance) {
  Found found;
  if (!find_instance(database, section_name, element_name, instance, kSizedLookupByPrefix, found))
    return CONFIG_STATUS_FAILURE;
  return saturated(joined_length(found.element));
}

QOR_API int32_t get_element_str_length(const config_database *database, const char *section_name,
                                       const char *element_name) {
  return get_element_inst_str_length(database, section_name, element_name, 0);
}

// Joins the values without their separators: "a = 10, 20" gives "1020" and needs a buffer of at
// least 5 bytes. An element without any text fails without a log line, and a buffer that is too
// small fails with one and is left unchanged.
QOR_API int32_t get_element_inst_str(const config_database *database, const char *section_name,
                                     const char *element_name, uint32_t instance, char *buffer,
                                     int32_t buffer_size) {
  // One walk finds the element that is both measured and copied.
  Found found;
  if (!find_instance(database, section_name, element_name, instance, kSizedLookupByPrefix, found))
    return CONFIG_STATUS_FAILURE;
  const uint64_t total = joined_length(found.element);
  if (total < 1 || found.element->value_count < 1) return CONFIG_STATUS_FAILURE;
  if (buffer == nullptr || buffer_size < 1 || total >= static_cast<uint64_t>(buffer_size)) {
    log_refusal(origin_of(found.section, found.element),
                "section [%s] element %s: text of %llu characters does not fit in %d bytes "
                "with its terminator",
                found.section->name, found.element->name, static_cast<unsigned long long>(total),
                static_cast<int>(buffer_size));
    return CONFIG_STATUS_FAILURE;
  }
  // Clearing the whole buffer supplies the terminator, since the total was checked to be below the
  // buffer size.
  std::memset(buffer, 0, static_cast<size_t>(buffer_size));
  size_t at = 0;
  for (const config_value *value = found.element->values->next; value != nullptr;
       value = value->next) {
    const size_t length = std::strlen(value->text);
    std::memcpy(buffer + at, value->text, length);
    at += length;
  }
  return CONFIG_STATUS_SUCCESS;
}

QOR_API int32_t get_element_str(const config_database *database, const char *section_name,
                                const char *element_name, char *buffer, int32_t buffer_size) {
  return get_element_inst_str(database, section_name, element_name, 0, buffer, buffer_size);
}

}  // extern "C"
