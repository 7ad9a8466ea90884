// Random files, biased towards the characters the grammar cares about, are
// parsed and compared with a small reference model of the grammar; every
// element is then read through every lookup into heap blocks of exactly the
// room given, so that AddressSanitizer builds see any overrun.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "config/thread_settings.hpp"
#include "core/objects/zu_log_internal.hpp"
#include "tests/config/config_test_support.hpp"

namespace {

using config_test::dump;
using config_test::kOlder;

constexpr int kIterations = 3000;

// The text uses the notation of config_test::dump, so the model and the parser can be compared as
// plain strings.
struct ModelResult {
  int32_t status;
  std::string dump;
};

// The length limit applies separately to section names, element names and values; with kOlder set
// nothing is cut.
std::string kept(std::string text) {
  if (!kOlder && text.size() > CONFIG_MAX_NAME_LENGTH) text.resize(CONFIG_MAX_NAME_LENGTH);
  return text;
}

// The grammar, written as plainly as possible.
ModelResult model_parse(const std::string &bytes) {
  std::string out;
  bool have_section = false;
  size_t position = 0;
  while (position < bytes.size()) {
    // The last line may lack its line feed; it then runs to the end, and the position is set to
    // the size so that the loop stops.
    const size_t feed = bytes.find('\n', position);
    std::string line =
        bytes.substr(position, feed == std::string::npos ? std::string::npos : feed - position);
    position = feed == std::string::npos ? bytes.size() : feed + 1;
    // Must come before the cuts below. A carriage return counts as part of the line end only when
    // it is the last character; in "x\r#c" it stays in the token.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() > CONFIG_MAX_LINE_LENGTH) line.resize(CONFIG_MAX_LINE_LENGTH);
    // The explicit length keeps the zero byte in the search set. A zero byte ends the line just as
    // # does.
    const size_t end = line.find_first_of(std::string("#\0", 2));
    if (end != std::string::npos) line.resize(end);
    // Tested after the comment is removed, so "x#y" counts as one character and is skipped unless
    // kOlder is set.
    if (line.size() < (kOlder ? 1u : 2u)) continue;
    // A bracket anywhere makes the line a section header: "ab[S]cd" opens S. Without a closing
    // bracket the rest of the line is the name, and "[]" leaves the current section open.
    const size_t bracket = line.find('[');
    if (bracket != std::string::npos) {
      std::string name = line.substr(bracket + 1);
      const size_t close = name.find(']');
      if (close != std::string::npos) name.resize(close);
      if (name.empty()) continue;
      out += "[" + kept(name) + "]";
      have_section = true;
      continue;
    }
    std::vector<std::string> tokens;
    std::string token;
    // The added blank flushes the last token. Tabs are no separators, so "a\tb" is one token.
    for (char c : line + " ") {
      if (c == '=' || c == ',' || c == ' ' || c == '\n') {
        if (!token.empty()) tokens.push_back(token);
        token.clear();
      } else {
        token += c;
      }
    }
    if (tokens.empty()) continue;
    // An element before the first section ends the parse.
    if (!have_section) return {CONFIG_STATUS_FAILURE, out};
    out += "{" + kept(tokens[0]);
    for (size_t i = 1; i < tokens.size(); ++i) out += (i == 1 ? ":" : ",") + kept(tokens[i]);
    out += "}";
  }
  return {CONFIG_STATUS_SUCCESS, out};
}

std::string random_file(std::mt19937 &random) {
  static const char kPieces[] = "AB_xy019-.+eE=, \t\r\n#[]";
  std::uniform_int_distribution<int> length_of(0, 600);
  std::uniform_int_distribution<int> choice(0, 99);
  // The bounds are inclusive and sizeof counts the terminator, so the last usable index is sizeof
  // minus 2.
  std::uniform_int_distribution<int> piece(0, sizeof kPieces - 2);
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_int_distribution<int> run(100, 400);
  // Without a section at the start, most files would be rejected at their first element.
  std::string out = choice(random) < 70 ? "[S]\n" : "";
  const int length = length_of(random);
  while (static_cast<int>(out.size()) < length) {
    const int pick = choice(random);
    // Long runs of one character, in 2 of 100 picks, push names and lines past their limits. The
    // sections S5 to S7 made below share the prefix S, so lookups in S span several sections.
    if (pick < 2) {
      out.append(static_cast<size_t>(run(random)), kPieces[piece(random)]);
    } else if (pick < 5) {
      out += static_cast<char>(byte(random));
    } else if (pick < 8) {
      out += "\n[S" + std::to_string(pick) + "]\n";
    } else if (pick < 12) {
      out += "\nTHREAD_PRIORITY_STRING = ZU_Thread_HIGH_PRIORITY\n";
    } else {
      out += kPieces[piece(random)];
    }
  }
  return out;
}

template <typename T>
std::unique_ptr<T[]> exact_block(size_t count) {
  return std::unique_ptr<T[]>(new T[count]);
}

// Every lookup of one element, into blocks of exactly the room given.
void read_everything(const config_database *database, const config_section *section,
                     const config_element *element, std::mt19937 &random) {
  // Lookups go by name and may reach an earlier element that matches as well, so the checks below
  // do not assume that the values are those of this element.
  const char *s = section->name;
  const char *e = element->name;
  ASSERT_GE(get_element_inst_count(database, s, e), 1);
  // Runs one past the last value on purpose.
  for (uint32_t index = 0; index <= element->value_count; ++index) {
    for (int32_t type = -1; type <= 9; ++type) {
      // Here the last argument would be the room, and 10 is more than the 8 bytes of the block.
      if (type == CONFIG_TYPE_STRING) continue;
      auto block = exact_block<uint8_t>(type == CONFIG_TYPE_STRING_ALLOC ? sizeof(char *) : 8);
      const int32_t status =
          get_element_inst_index(database, s, e, 0, type, index, block.get(), 10);
      ASSERT_TRUE(status == 0 || status == -1 || status == -2) << status;
      // The block holds a pointer to an owned copy, which has to be freed.
      if (type == CONFIG_TYPE_STRING_ALLOC && status == 0) {
        char *copy = nullptr;
        std::memcpy(&copy, block.get(), sizeof copy);
        ZU_Free(copy);
      }
    }
    std::uniform_int_distribution<int32_t> room_of(1, 140);
    const int32_t room = room_of(random);
    auto text = exact_block<char>(static_cast<size_t>(room));
    const int32_t status =
        get_element_inst_index(database, s, e, 0, CONFIG_TYPE_STRING, index, text.get(), room);
    if (status == 0) {
      ASSERT_NE(std::memchr(text.get(), '\0', static_cast<size_t>(room)), nullptr);
    }
  }
  const int32_t total = get_element_str_length(database, s, e);
  std::uniform_int_distribution<int32_t> size_of(1, 300);
  const int32_t size = size_of(random);
  auto joined = exact_block<char>(static_cast<size_t>(size));
  if (get_element_str(database, s, e, joined.get(), size) == 0) {
    ASSERT_NE(std::memchr(joined.get(), '\0', static_cast<size_t>(size)), nullptr);
    ASSERT_EQ(static_cast<int32_t>(std::strlen(joined.get())), total);
  } else {
    // A refusal is right only if there is no text or no space for the terminator: 10 characters
    // need a size of 11.
    ASSERT_TRUE(total <= 0 || total >= size) << total << " " << size;
  }
}

TEST(ConfigRandom, FilesMatchTheModelAndEveryLookupStaysInBounds) {
  qor_internal::disable_logger();  // refusals are expected; nothing is written
  // A fixed seed, so a failure can be repeated.
  std::mt19937 random(20240611);
  testing::internal::CaptureStderr();
  for (int iteration = 0; iteration < kIterations; ++iteration) {
    const std::string bytes = random_file(random);
    // fmemopen may reject a size of zero, so an empty file becomes a single line feed. The model
    // reads the same storage.
    std::string storage = bytes.empty() ? std::string(1, '\n') : bytes;
    FILE *stream = fmemopen(storage.data(), storage.size(), "r");
    ASSERT_NE(stream, nullptr);
    config_database database{};
    const int32_t status = create_config_database(stream, &database);
    std::fclose(stream);
    const ModelResult expected = model_parse(storage);
    ASSERT_EQ(status, expected.status) << testing::PrintToString(storage);
    ASSERT_EQ(dump(&database), expected.dump) << testing::PrintToString(storage);
    for (const config_section *section = database.next; section != nullptr;
         section = section->next) {
      for (const config_element *element = section->elements->next; element != nullptr;
           element = element->next) {
        read_everything(&database, section, element, random);
        // A failed ASSERT returns only from the helper, so the caller has to look for it. The test
        // itself stops further down, after the database is deleted.
        if (HasFatalFailure()) break;
      }
      thread_spec spec{};
#if QOR_OLDER_EDITION
      qor_internal::parse_multiple_thread_specs(&database, &spec, section->name, "", "T", 146);
#else
      qor_internal::parse_multiple_thread_specs(&database, &spec, section->name, "", "T");
#endif
      // The name is released here by the caller. Nothing in the spec is compared; the call just
      // runs the reader over random content.
      ZU_Free(const_cast<char *>(spec.name));
    }
    ASSERT_EQ(delete_config_database(&database), 0);
    ASSERT_FALSE(HasFatalFailure()) << testing::PrintToString(storage);
  }
  testing::internal::GetCapturedStderr();
}

}  // namespace
