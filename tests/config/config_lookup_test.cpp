// Lookups of the configuration database: every type code with its range
// checks, instances over sections matched by prefix, the count and length
// functions, the joined-string readers, additions from code, and the
// allocation failures of parsing and adding.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "config/config_internal.hpp"
#include "tests/config/config_test_support.hpp"

namespace {

using config_test::Database;
using config_test::dump;
using config_test::kOlder;
using config_test::logged;

// Takes the object representation, so the expected bytes follow the byte order of the machine the
// test runs on, as does a number written to the destination. The template argument fixes the
// width: as_bytes<int16_t>(-32768) yields two bytes, as_bytes<double>(16.0) eight.
template <typename T>
std::vector<uint8_t> as_bytes(T value) {
  std::vector<uint8_t> bytes(sizeof value);
  std::memcpy(bytes.data(), &value, sizeof value);
  return bytes;
}

std::vector<uint8_t> text_bytes(const char *text, size_t room) {
  std::vector<uint8_t> bytes(room, 0);
  std::memcpy(bytes.data(), text, std::strlen(text));
  return bytes;
}

// One row of the table below: the text stored in the database, how it is asked for, and the status
// and bytes that must come back.
struct TypeCase {
  const char *title;
  const char *text;
  int32_t type;
  // Read by type: the number base for integers, the room in bytes for CONFIG_TYPE_STRING. The
  // floating-point types do not use it, which the row with base 99 pins down.
  int32_t base_or_length;
  int32_t status;
  std::vector<uint8_t> written;  // the bytes the lookup writes; nothing on failure
};

// GoogleTest finds this overload by argument-dependent lookup and prints the title in failure
// messages in place of a raw dump of the struct.
void PrintTo(const TypeCase &c, std::ostream *os) { *os << c.title; }

// The table keeps two kinds of refusal apart. kBad means that the stored text does not suit the
// request: junk, out of range, or too long for the room. kFail means that the request itself is
// invalid: an unknown type code, a base such as 1, 37 or -2, or a string room of zero or less.
constexpr int32_t kBad = CONFIG_STATUS_BAD_VALUE;
constexpr int32_t kFail = CONFIG_STATUS_FAILURE;

// BYTE and SHORT accept the signed and the unsigned range together, so -128 to 255 and -32768 to
// 65535 pass. 65541 is 65536 + 5 and would turn into 5 if it were cut to 16 bits unchecked. The
// floating-point rows refuse underflow as well as overflow: 1e-50 lies below the smallest float
// and 1e-400 below the smallest double. A new row needs a title that stays unique once its
// punctuation is replaced by underscores.
const TypeCase kTypeCases[] = {
    {"byte 255", "255", CONFIG_TYPE_BYTE, 10, 0, {0xFF}},
    {"byte -128", "-128", CONFIG_TYPE_BYTE, 10, 0, {0x80}},
    {"byte hex", "0x7f", CONFIG_TYPE_BYTE, 16, 0, {0x7F}},
    {"byte 256", "256", CONFIG_TYPE_BYTE, 10, kBad, {}},
    {"byte -129", "-129", CONFIG_TYPE_BYTE, 10, kBad, {}},
    {"byte with junk", "12x", CONFIG_TYPE_BYTE, 10, kBad, {}},
    {"short 65535", "65535", CONFIG_TYPE_SHORT, 10, 0, as_bytes<uint16_t>(65535)},
    {"short -32768", "-32768", CONFIG_TYPE_SHORT, 10, 0, as_bytes<int16_t>(-32768)},
    {"short 65541", "65541", CONFIG_TYPE_SHORT, 10, kBad, {}},
    {"short word", "PING", CONFIG_TYPE_SHORT, 10, kBad, {}},
    {"int largest", "2147483647", CONFIG_TYPE_INT, 10, 0, as_bytes<int32_t>(INT32_MAX)},
    {"int smallest", "-2147483648", CONFIG_TYPE_INT, 10, 0, as_bytes<int32_t>(INT32_MIN)},
    {"int too large", "2147483648", CONFIG_TYPE_INT, 10, kBad, {}},
    {"int hex with prefix", "0x1F", CONFIG_TYPE_INT, 16, 0, as_bytes<int32_t>(31)},
    {"int hex without prefix", "1F", CONFIG_TYPE_INT, 16, 0, as_bytes<int32_t>(31)},
    {"int leading zero base 10", "010", CONFIG_TYPE_INT, 10, 0, as_bytes<int32_t>(10)},
    {"int leading zero base 0", "010", CONFIG_TYPE_INT, 0, 0, as_bytes<int32_t>(8)},
    {"int plus sign", "+3", CONFIG_TYPE_INT, 10, 0, as_bytes<int32_t>(3)},
    {"int with trailing tab", "5\t", CONFIG_TYPE_INT, 10, 0, as_bytes<int32_t>(5)},
    {"int with leading tab", "\t7", CONFIG_TYPE_INT, 10, 0, as_bytes<int32_t>(7)},
    {"int prefix only", "0x", CONFIG_TYPE_INT, 16, kBad, {}},
    {"int with trailing junk", "12abc", CONFIG_TYPE_INT, 10, kBad, {}},
    {"int word", "word", CONFIG_TYPE_INT, 10, kBad, {}},
    {"int hex digits in base 10", "1F", CONFIG_TYPE_INT, 10, kBad, {}},
    {"uint largest", "4294967295", CONFIG_TYPE_UINT, 10, 0, as_bytes<uint32_t>(UINT32_MAX)},
    {"uint hex", "0xFFFFFFFF", CONFIG_TYPE_UINT, 16, 0, as_bytes<uint32_t>(UINT32_MAX)},
    {"uint negative", "-1", CONFIG_TYPE_UINT, 10, kBad, {}},
    {"uint too large", "4294967296", CONFIG_TYPE_UINT, 10, kBad, {}},
    {"uint far too large", "99999999999999999999", CONFIG_TYPE_UINT, 10, kBad, {}},
    {"int64 largest", "9223372036854775807", CONFIG_TYPE_INT64, 10, 0,
     as_bytes<int64_t>(INT64_MAX)},
    {"int64 smallest", "-9223372036854775808", CONFIG_TYPE_INT64, 10, 0,
     as_bytes<int64_t>(INT64_MIN)},
    {"int64 too large", "9223372036854775808", CONFIG_TYPE_INT64, 10, kBad, {}},
    {"int64 hex", "0x7fffffffffffffff", CONFIG_TYPE_INT64, 16, 0, as_bytes<int64_t>(INT64_MAX)},
    {"float", "1.5", CONFIG_TYPE_FLOAT, 10, 0, as_bytes<float>(1.5f)},
    {"float negative", "-0.25", CONFIG_TYPE_FLOAT, 10, 0, as_bytes<float>(-0.25f)},
    {"float ignores the base", "2", CONFIG_TYPE_FLOAT, 99, 0, as_bytes<float>(2.0f)},
    {"float too large", "1e39", CONFIG_TYPE_FLOAT, 10, kBad, {}},
    {"float too small", "1e-50", CONFIG_TYPE_FLOAT, 10, kBad, {}},
    {"float with junk", "1.5x", CONFIG_TYPE_FLOAT, 10, kBad, {}},
    {"double", "2.25", CONFIG_TYPE_DOUBLE, 10, 0, as_bytes<double>(2.25)},
    {"double hex", "0x1p4", CONFIG_TYPE_DOUBLE, 10, 0, as_bytes<double>(16.0)},
    {"double large", "1e308", CONFIG_TYPE_DOUBLE, 10, 0, as_bytes<double>(1e308)},
    {"double too large", "1e400", CONFIG_TYPE_DOUBLE, 10, kBad, {}},
    {"double too small", "1e-400", CONFIG_TYPE_DOUBLE, 10, kBad, {}},
    {"double word", "two", CONFIG_TYPE_DOUBLE, 10, kBad, {}},
    {"string zero-filled", "127.0.0.1", CONFIG_TYPE_STRING, 16, 0, text_bytes("127.0.0.1", 16)},
    {"string fits exactly", "127.0.0.1", CONFIG_TYPE_STRING, 10, 0, text_bytes("127.0.0.1", 10)},
    {"string without room for the terminator", "127.0.0.1", CONFIG_TYPE_STRING, 9, kBad, {}},
    {"string too long", "127.0.0.1", CONFIG_TYPE_STRING, 8, kBad, {}},
    {"string without room", "127.0.0.1", CONFIG_TYPE_STRING, 0, kFail, {}},
    {"string negative room", "127.0.0.1", CONFIG_TYPE_STRING, -5, kFail, {}},
    {"type code 9", "1", 9, 10, kFail, {}},
    {"type code -1", "1", -1, 10, kFail, {}},
    {"base 1", "1", CONFIG_TYPE_INT, 1, kFail, {}},
    {"base 37", "1", CONFIG_TYPE_INT, 37, kFail, {}},
    {"negative base", "1", CONFIG_TYPE_INT, -2, kFail, {}},
};

class TypeCode : public testing::TestWithParam<TypeCase> {};

// The whole 32-byte destination is compared, not just the converted value, so a write that is too
// wide is caught as well as a wrong one. A success must log nothing; a refusal must log a message
// naming the section and element.
TEST_P(TypeCode, ConvertsOrRefuses) {
  const TypeCase &c = GetParam();
  Database database;
  // The text goes through the same splitting as other added values. A tab is no separator there,
  // so "5\t" and "\t7" reach the number conversion with their tabs still attached.
  ASSERT_EQ(add_config_item(database.get(), "T", "v", c.text), CONFIG_STATUS_SUCCESS);
  uint8_t destination[32];
  // The fill marks bytes that nobody wrote. Without it, stray zeros after a short value could pass
  // unnoticed.
  std::memset(destination, 0xAA, sizeof destination);
  int32_t status = 0;
  const std::string out = logged(
      [&] {
        status = get_element(database.get(), "T", "v", c.type, destination, c.base_or_length);
      },
      1);
  EXPECT_EQ(status, c.status);
  // Starts as the untouched fill and is then overlaid with the bytes of the row. A refusal has an
  // empty list, so the comparison demands that the destination was not changed at all.
  std::vector<uint8_t> expected(sizeof destination, 0xAA);
  std::copy(c.written.begin(), c.written.end(), expected.begin());
  EXPECT_EQ(std::vector<uint8_t>(destination, destination + sizeof destination), expected);
  if (c.status == CONFIG_STATUS_SUCCESS) {
    EXPECT_EQ(out, "");
  } else {
    // rfind with position 0 can match only at the start, which makes this a prefix test. The
    // reason that follows the prefix differs from row to row and is left open.
    EXPECT_EQ(out.rfind("Config item added from code: section [T] element v: ", 0), 0u) << out;
  }
}

// Parameter names may hold only letters, digits and underscores, so other characters are replaced:
// "byte -128" becomes byte__128. Duplicate names are rejected by GoogleTest.
INSTANTIATE_TEST_SUITE_P(Codes, TypeCode, testing::ValuesIn(kTypeCases),
                         [](const testing::TestParamInfo<TypeCase> &info) {
                           std::string name;
                           for (char c : std::string(info.param.title))
                             name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           return name;
                         });

// For this type the destination is a pointer to a char pointer, and the caller has to release the
// result with ZU_Free.
TEST(ConfigLookup, StringAllocGivesAnOwnedCopy) {
  Database database("[S]\nNAME = RouterThread\n");
  char *name = nullptr;
  ASSERT_EQ(get_element(database.get(), "S", "NAME", CONFIG_TYPE_STRING_ALLOC, &name, 0),
            CONFIG_STATUS_SUCCESS);
  ASSERT_NE(name, nullptr);
  EXPECT_STREQ(name, "RouterThread");
  // The elements and values lists start with a head node that carries no data, hence the extra
  // next at each level. The pointers must differ: were the lookup to hand out the stored text
  // itself, the ZU_Free below would release memory that the database still uses.
  EXPECT_NE(name, database.get()->next->elements->next->values->next->text);
  ZU_Free(name);
}

TEST(ConfigLookup, RefusalNamesFileAndLine) {
  Database database("[UDP]\n# ports\nPORT = 12x\nMTU = 1500\n");
  // A value that the lookup could not produce from "12x", not even by stopping at the junk, so it
  // shows below that the refusal left the variable alone.
  int32_t port = 77;
  std::string out = logged([&] {
    EXPECT_EQ(get_element(database.get(), "UDP", "PORT", CONFIG_TYPE_INT, &port, 10),
              CONFIG_STATUS_BAD_VALUE);
  });
  EXPECT_EQ(port, 77);
  // Compared as a whole, so the refusal writes exactly this one line. The "value 0" is the index
  // of the value within the element, not its content.
  EXPECT_EQ(out, "Config file " + database.path() +
                     " line 3: section [UDP] element PORT: value 0 \"12x\" is not a signed "
                     "32-bit number\n");
  // "1500" has four characters and needs five bytes with its terminator, so it misses by one.
  char small[4];
  out = logged([&] {
    EXPECT_EQ(get_element(database.get(), "UDP", "MTU", CONFIG_TYPE_STRING, small, sizeof small),
              CONFIG_STATUS_BAD_VALUE);
  });
  EXPECT_NE(out.find("Config file " + database.path() +
                     " line 4: section [UDP] element MTU: "
                     "value 0 \"1500\" does not fit in 4 bytes with its terminator\n"),
            std::string::npos)
      << out;
}

// An element added from code into a section that came from a file has no
// line in that file: its refusals say it was added from code, while the
// file's own elements keep naming their file and line.
TEST(ConfigLookup, RefusalOfAnAddedElementInAFileSectionSaysItWasAddedFromCode) {
  Database database("[UDP]\nPORT = 12x\n");
  ASSERT_EQ(add_config_item(database.get(), "UDP", "MTU", "big"), 0);
  ASSERT_EQ(add_config_item(database.get(), "UDP", "NAME", "abcdef"), 0);
  // The expected text is a prefix of the log output; the rest of the message is not checked here.
  struct Case {
    const char *title;
    std::function<void()> lookup;
    std::string expected;
  };
  // Shared by the lookups below. Their contents are not examined, since this test is about the
  // wording of the messages.
  int32_t number = 0;
  // Too small on purpose: "abcdef" needs seven bytes, so both string readers must refuse it.
  char small[4] = {};
  const Case cases[] = {
      {"file element",
       [&] { get_element(database.get(), "UDP", "PORT", CONFIG_TYPE_INT, &number, 10); },
       "Config file " + database.path() + " line 2: section [UDP] element PORT: value 0 \"12x\""},
      {"added element, number",
       [&] { get_element(database.get(), "UDP", "MTU", CONFIG_TYPE_INT, &number, 10); },
       "Config item added from code: section [UDP] element MTU: value 0 \"big\""},
      {"added element, string",
       [&] {
         get_element(database.get(), "UDP", "NAME", CONFIG_TYPE_STRING, small, sizeof small);
       },
       "Config item added from code: section [UDP] element NAME: value 0 \"abcdef\""},
      {"added element, joined string",
       [&] { get_element_str(database.get(), "UDP", "NAME", small, sizeof small); },
       "Config item added from code: section [UDP] element NAME: text of 6 characters"},
  };
  // Each lookup runs inside its own logged call, so a message is compared with its own case and
  // not with output from an earlier one.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.title);
    const std::string out = logged(c.lookup, 1);
    EXPECT_EQ(out.rfind(c.expected, 0), 0u) << out;
    // An added element has no line number to report, and a zero must not be printed in its place.
    EXPECT_EQ(out.find("line 0"), std::string::npos) << out;
  }
}

// Instances are numbered in file order across all sections whose name starts with the one asked
// for. Here PORT = 1 is instance 0 and PORT = 2 is instance 1, while the 9 under OTHER in between
// is skipped without using up a number.
TEST(ConfigLookup, SectionsMatchByPrefixAndInstancesSpanThem) {
  Database database(
      "[UDP_MEDIA_BINDING_CONFIG]\nPORT = 1\n[OTHER]\nPORT = 9\n"
      "[UDP_MEDIA_BINDING_CONFIG_2]\nPORT = 2\n");
  int32_t port = 0;
  EXPECT_EQ(get_element_inst(database.get(), "UDP_MEDIA_BINDING_CONFIG", "PORT", 0, CONFIG_TYPE_INT,
                             &port, 10),
            0);
  EXPECT_EQ(port, 1);
  EXPECT_EQ(get_element_inst(database.get(), "UDP_MEDIA_BINDING_CONFIG", "PORT", 1, CONFIG_TYPE_INT,
                             &port, 10),
            0);
  EXPECT_EQ(port, 2);
  // Two sections match, so instance 2 is one past the end and counts as not found.
  EXPECT_EQ(get_element_inst(database.get(), "UDP_MEDIA_BINDING_CONFIG", "PORT", 2, CONFIG_TYPE_INT,
                             &port, 10),
            CONFIG_STATUS_FAILURE);
  EXPECT_EQ(get_element_inst_count(database.get(), "UDP_MEDIA_BINDING_CONFIG", "PORT"), 2);
  EXPECT_EQ(get_element_inst_count(database.get(), "", "PORT"), 3);
  // The longer name does not match the shorter section.
  EXPECT_EQ(get_element_inst_count(database.get(), "UDP_MEDIA_BINDING_CONFIG_2X", "PORT"), 0);
}

// The name in the file is longer than the one asked for, which tells the two matching rules apart.
// Code that counts instances first and then reads them has to allow for a count that includes
// longer names.
TEST(ConfigLookup, ValueLookupsMatchNamesExactlyCountsByPrefix) {
  Database database("[T]\nTHREAD_PRIORITY_STRING = ZU_Thread_HIGH_PRIORITY\n");
  int32_t priority = -7;
  // With kOlder set the shorter name still reaches THREAD_PRIORITY_STRING, whose word is no
  // number, so the value is bad. Otherwise no element has exactly this name and nothing is found.
  // The variable keeps its -7 either way.
  EXPECT_EQ(get_element(database.get(), "T", "THREAD_PRIORITY", CONFIG_TYPE_INT, &priority, 10),
            kOlder ? CONFIG_STATUS_BAD_VALUE : CONFIG_STATUS_FAILURE);
  EXPECT_EQ(priority, -7);
  EXPECT_EQ(get_element_inst_count(database.get(), "T", "THREAD_PRIORITY"), 1);
  EXPECT_EQ(get_element_inst_count(database.get(), "T", "THREAD_PRIORITY_STRING"), 1);
  // The prefix rule works in one direction: the name asked for must be the start of the stored
  // one, so an extra letter finds nothing.
  EXPECT_EQ(get_element_inst_count(database.get(), "T", "THREAD_PRIORITY_STRINGS"), 0);
}

// Two indexes are in play: the instance picks one of the repeated POOL_ENTRY lines, and the value
// index picks a value on that line.
TEST(ConfigLookup, InstanceAndValueIndex) {
  Database database("[POOLS]\nPOOL_ENTRY = 10, 8\nPOOL_ENTRY = 20\nPOOL_ENTRY = 30, 16\n");
  int32_t value = -1;
  // Instance 1 holds just "20". Its missing second value is a failure; the lookup does not go on
  // to the 16 of the next line.
  EXPECT_EQ(get_element_inst_index(database.get(), "POOLS", "POOL_ENTRY", 1, CONFIG_TYPE_INT, 1,
                                   &value, 10),
            CONFIG_STATUS_FAILURE);
  EXPECT_EQ(value, -1);
  EXPECT_EQ(get_element_inst_index(database.get(), "POOLS", "POOL_ENTRY", 2, CONFIG_TYPE_INT, 1,
                                   &value, 10),
            0);
  EXPECT_EQ(value, 16);
  EXPECT_EQ(get_element_inst_index(database.get(), "POOLS", "POOL_ENTRY", 1, CONFIG_TYPE_INT, 0,
                                   &value, 10),
            0);
  EXPECT_EQ(value, 20);
  EXPECT_EQ(get_element_inst_count(database.get(), "POOLS", "POOL_ENTRY"), 3);
  // The length counts the values of one instance: "10, 8" gives 2 and "20" gives 1. An instance
  // that does not exist gives -1, which keeps it apart from an element with no values, whose
  // length is 0.
  EXPECT_EQ(get_element_inst_array_length(database.get(), "POOLS", "POOL_ENTRY", 0), 2);
  EXPECT_EQ(get_element_inst_array_length(database.get(), "POOLS", "POOL_ENTRY", 1), 1);
  EXPECT_EQ(get_element_inst_array_length(database.get(), "POOLS", "POOL_ENTRY", 3), -1);
  // The string length is that of all values joined without a separator: "30" and "16" make 4
  // characters.
  EXPECT_EQ(get_element_inst_str_length(database.get(), "POOLS", "POOL_ENTRY", 2), 4);
  EXPECT_EQ(get_element_inst_str_length(database.get(), "POOLS", "POOL_ENTRY", 3), -1);
}

// A bare name is still an element: it counts as one instance and has lengths of 0 rather than -1.
// Reading a value from it fails, though, both as a number and as a joined string, and the caller's
// variable and buffer keep what they held.
TEST(ConfigLookup, NameWithoutValues) {
  Database database("[S]\nflag\n");
  int32_t value = 5;
  char buffer[8] = "xyz";
  EXPECT_EQ(get_element(database.get(), "S", "flag", CONFIG_TYPE_INT, &value, 10),
            CONFIG_STATUS_FAILURE);
  EXPECT_EQ(value, 5);
  EXPECT_EQ(get_element_inst_count(database.get(), "S", "flag"), 1);
  EXPECT_EQ(get_element_inst_array_length(database.get(), "S", "flag", 0), 0);
  EXPECT_EQ(get_element_str_length(database.get(), "S", "flag"), 0);
  EXPECT_EQ(get_element_str(database.get(), "S", "flag", buffer, sizeof buffer),
            CONFIG_STATUS_FAILURE);
  EXPECT_STREQ(buffer, "xyz");
}

TEST(ConfigLookup, JoinedStringReaders) {
  Database database("[S]\nPAIR = a, b\nLONG = abc def\n");
  // Exactly enough for "ab" and its terminator. The length function reports 2 without the
  // terminator, so callers must add one when they size a buffer.
  char buffer[3] = {'x', 'x', 'x'};
  EXPECT_EQ(get_element_str_length(database.get(), "S", "PAIR"), 2);
  EXPECT_EQ(get_element_str(database.get(), "S", "PAIR", buffer, 3), CONFIG_STATUS_SUCCESS);
  EXPECT_STREQ(buffer, "ab");
  // One byte short. The reader must refuse before it copies anything, so both characters stay as
  // they are and no cut-off text appears.
  char two[2] = {'q', 'q'};
  EXPECT_EQ(get_element_str(database.get(), "S", "PAIR", two, 2), CONFIG_STATUS_FAILURE);
  EXPECT_EQ(two[0], 'q');
  EXPECT_EQ(two[1], 'q');
  char wide[16];
  std::memset(wide, 'z', sizeof wide);
  EXPECT_EQ(get_element_inst_str(database.get(), "S", "LONG", 0, wide, sizeof wide), 0);
  EXPECT_STREQ(wide, "abcdef");
  // The rest of the room is cleared, not just the byte after the text: "abcdef" fills bytes 0 to
  // 5, and 6 to 15 must be zero.
  for (size_t i = 6; i < sizeof wide; ++i) EXPECT_EQ(wide[i], '\0') << i;
  EXPECT_EQ(get_element_inst_str(database.get(), "S", "LONG", 1, wide, sizeof wide),
            CONFIG_STATUS_FAILURE);
  // A null destination and a negative size are both refused, even though the element exists.
  EXPECT_EQ(get_element_str(database.get(), "S", "LONG", nullptr, 16), CONFIG_STATUS_FAILURE);
  EXPECT_EQ(get_element_str(database.get(), "S", "LONG", wide, -1), CONFIG_STATUS_FAILURE);
}

TEST(ConfigLookup, JoinedStringCopiesTheElementItMeasured) {
  // "ADDR" is a prefix of "ADDR_X", which comes first: the text that is
  // measured and the text that is copied come from the same element, so the
  // copy always fits and is terminated.
  Database database("[S]\nADDR_X = a\nADDR = bbbbbbbbbb\n");
  char buffer[4];
  std::memset(buffer, 'z', sizeof buffer);
  // The joined readers match element names by prefix, so instance 0 of "ADDR" is ADDR_X with its
  // single character.
  EXPECT_EQ(get_element_str_length(database.get(), "S", "ADDR"), 1);
  EXPECT_EQ(get_element_str(database.get(), "S", "ADDR", buffer, sizeof buffer), 0);
  // Built with an explicit length, because the zeros after the "a" are part of what is compared.
  EXPECT_EQ(std::string(buffer, sizeof buffer), std::string("a\0\0\0", 4));
  EXPECT_EQ(get_element_inst_str_length(database.get(), "S", "ADDR", 1), 10);
  // Ten characters and the terminator, the smallest room that instance 1 fits in.
  char wide[11];
  EXPECT_EQ(get_element_inst_str(database.get(), "S", "ADDR", 1, wide, sizeof wide), 0);
  EXPECT_STREQ(wide, "bbbbbbbbbb");
  std::memset(buffer, 'z', sizeof buffer);
  // The ten characters do not fit in 4 bytes, and the buffer must keep its fill.
  EXPECT_EQ(get_element_inst_str(database.get(), "S", "ADDR", 1, buffer, sizeof buffer),
            CONFIG_STATUS_FAILURE);
  EXPECT_EQ(std::string(buffer, sizeof buffer), "zzzz");
}

// Bad arguments are reported, not dereferenced. The value lookups return a failure, the count
// functions 0 and the length functions -1, so a caller can treat a null database like one without
// the element.
TEST(ConfigLookup, NullDatabaseAndNamesFindNothing) {
  Database database("[S]\nx 1\n");
  int32_t value = 3;
  char buffer[8];
  EXPECT_EQ(get_element(nullptr, "S", "x", CONFIG_TYPE_INT, &value, 10), CONFIG_STATUS_FAILURE);
  EXPECT_EQ(get_element(database.get(), nullptr, "x", CONFIG_TYPE_INT, &value, 10),
            CONFIG_STATUS_FAILURE);
  EXPECT_EQ(get_element(database.get(), "S", nullptr, CONFIG_TYPE_INT, &value, 10),
            CONFIG_STATUS_FAILURE);
  EXPECT_EQ(value, 3);
  EXPECT_EQ(get_element(database.get(), "S", "x", CONFIG_TYPE_INT, nullptr, 10),
            CONFIG_STATUS_FAILURE);
  EXPECT_EQ(get_element_inst_count(nullptr, "S", "x"), 0);
  EXPECT_EQ(get_element_inst_count(database.get(), nullptr, "x"), 0);
  EXPECT_EQ(get_element_inst_array_length(nullptr, "S", "x", 0), -1);
  EXPECT_EQ(get_element_inst_str_length(nullptr, "S", "x", 0), -1);
  EXPECT_EQ(get_element_str(nullptr, "S", "x", buffer, sizeof buffer), -1);
}

TEST(ConfigAdd, AddsToTheFirstSectionMatchingByPrefix) {
  // Both sections start with ROUTER_CONFIG. The addition goes to the first in file order, and B
  // stays empty.
  Database database("[ROUTER_CONFIG_A]\nx 1\n[ROUTER_CONFIG_B]\n");
  // Added text is split at blanks, commas and equals signs, so this gives the three values 2, 3
  // and 4.
  ASSERT_EQ(add_config_item(database.get(), "ROUTER_CONFIG", "y", "2, 3 =4"), 0);
  // No section starts with NEW, so one is appended at the end. A line feed does not split added
  // text, so "1\n2" stays a single value.
  ASSERT_EQ(add_config_item(database.get(), "NEW", "z", "1\n2"), 0);
  ASSERT_EQ(add_config_item(database.get(), "NEW", "empty", ""), 0);
  // A null value is allowed and makes an element without values, while a null database, section or
  // element name is refused below.
  ASSERT_EQ(add_config_item(database.get(), "NEW", "none", nullptr), 0);
  // The element name is taken whole, blanks included; only the value text is split. Two commas
  // hold no value between them.
  ASSERT_EQ(add_config_item(database.get(), "NEW", "name with blanks", ",,"), 0);
  EXPECT_EQ(dump(database.get()),
            "[ROUTER_CONFIG_A]{x:1}{y:2,3,4}[ROUTER_CONFIG_B][NEW]{z:1\n2}{empty}{none}"
            "{name with blanks}");
  EXPECT_EQ(add_config_item(nullptr, "S", "x", "1"), CONFIG_STATUS_FAILURE);
  EXPECT_EQ(add_config_item(database.get(), nullptr, "x", "1"), CONFIG_STATUS_FAILURE);
  EXPECT_EQ(add_config_item(database.get(), "S", nullptr, "1"), CONFIG_STATUS_FAILURE);
}

TEST(ConfigAdd, LongNamesAndValues) {
  Database database;
  const std::string section(200, 's');
  const std::string value(200, 'v');
  ASSERT_EQ(add_config_item(database.get(), section.c_str(), "a", value.c_str()), 0);
  // Passes the full 200 characters again and must land in the section made by the first call, as
  // the single section in the dump shows. Where names are cut to 128, the cut has to come before
  // the search: 200 characters are no prefix of a name of 128.
  ASSERT_EQ(add_config_item(database.get(), section.c_str(), "b", "1"), 0);
  const size_t kept = kOlder ? 200 : 128;
  EXPECT_EQ(dump(database.get()),
            "[" + section.substr(0, kept) + "]{a:" + value.substr(0, kept) + "}{b:1}");
  char *copy = nullptr;
  // Asks with the name as it was stored, and checks that the copy holds the value at its stored
  // length.
  ASSERT_EQ(get_element(database.get(), section.substr(0, kept).c_str(), "a",
                        CONFIG_TYPE_STRING_ALLOC, &copy, 0),
            0);
  EXPECT_EQ(std::string(copy), value.substr(0, kept));
  ZU_Free(copy);
}

// Deleting releases the contents but leaves the database structure ready for use, so a later
// addition builds section A afresh with none of the old elements.
TEST(ConfigAdd, DeletedDatabaseCanBeFilledAgain) {
  Database database("[A]\nx 1\n");
  EXPECT_EQ(delete_config_database(database.get()), 0);
  EXPECT_EQ(dump(database.get()), "");
  EXPECT_EQ(get_element_inst_count(database.get(), "A", "x"), 0);
  ASSERT_EQ(add_config_item(database.get(), "A", "y", "2"), 0);
  EXPECT_EQ(dump(database.get()), "[A]{y:2}");
}

// Allocation failures: the n-th allocation fails; the call fails, logs, and
// what was made before stays and is freed by the delete (AddressSanitizer
// reports any block left behind).
std::atomic<int> allocations_left{-1};

// Counts down to a single failure. Set to 2, two allocations succeed, the third returns null and
// leaves the counter at -1, and later ones succeed again. A negative counter means that nothing
// fails, so code that carries on after the failure would be noticed by its result.
void *failing_allocator(size_t size) {
  if (allocations_left.load() >= 0 && allocations_left.fetch_sub(1) == 0) return nullptr;
  return ZU_Allocate_Cleared(size, 0);
}

class AllocationFailure : public testing::Test {
 protected:
  void SetUp() override { qor_internal::set_config_allocator(failing_allocator); }
  // Disarms the counter and takes the failing allocator out again, so a test that stopped halfway
  // cannot make later tests fail.
  void TearDown() override {
    allocations_left.store(-1);
    qor_internal::set_config_allocator(nullptr);
  }
};

// Lets n allocations through and fails the next one, with n rising by one per round until the
// parse succeeds. This visits each allocation of the parse in turn without having to know how many
// there are.
TEST_F(AllocationFailure, ParseFailsAtEveryAllocationWithoutLeaks) {
  const std::string text = "[A]\nx = 1, 2\n[B]\nyy\n";
  int failures = 0;
  for (int n = 0;; ++n) {
    allocations_left.store(n);
    std::string out;
    int32_t status = 0;
    out = logged([&] {
      // Lives inside the lambda, so a partly built database is destroyed before the next round
      // arms the counter again.
      Database database(text);
      status = database.status();
      if (status == CONFIG_STATUS_SUCCESS) {
        EXPECT_EQ(dump(database.get()), "[A]{x:1,2}[B]{yy}");
      }
    });
    // Reached once n is large enough for the whole parse.
    if (status == CONFIG_STATUS_SUCCESS) break;
    ++failures;
    EXPECT_EQ(status, CONFIG_STATUS_FAILURE);
    EXPECT_NE(out.find(": out of memory; parsing stopped\n"), std::string::npos) << out;
    // Keeps the loop from running forever should the parse never succeed.
    ASSERT_LT(n, 100);
  }
  // Shows that the parser really uses the replaced allocator. If it did not, the first round would
  // succeed and the loop would have tested nothing.
  EXPECT_GT(failures, 10);
}

TEST_F(AllocationFailure, AddAndStringAllocFailCleanly) {
  for (int n = 0; n < 8; ++n) {
    Database database;
    // Armed only after the database exists, and disarmed right after the call, so the countdown
    // covers the allocations of add_config_item and not those of the checks.
    allocations_left.store(n);
    const int32_t status = add_config_item(database.get(), "S", "x", "1 2");
    allocations_left.store(-1);
    if (status == CONFIG_STATUS_SUCCESS) {
      EXPECT_EQ(dump(database.get()), "[S]{x:1,2}");
      continue;
    }
    EXPECT_EQ(status, CONFIG_STATUS_FAILURE);
    const std::string text = dump(database.get());
    // The accepted texts are the stages in which the item is built: section, element, first value,
    // second value. A failure stops at one of them and keeps what was finished.
    EXPECT_TRUE(text == "" || text == "[S]" || text == "[S]{x}" || text == "[S]{x:1}") << text;
  }
  Database database("[S]\nx 1\n");
  // A marker that is never dereferenced. The failed lookup must leave the pointer alone, neither
  // clearing it nor storing something in it.
  char *copy = reinterpret_cast<char *>(0x1);
  // Zero makes the very next allocation fail, which is the one for the copy.
  allocations_left.store(0);
  EXPECT_EQ(get_element(database.get(), "S", "x", CONFIG_TYPE_STRING_ALLOC, &copy, 0),
            CONFIG_STATUS_FAILURE);
  EXPECT_EQ(copy, reinterpret_cast<char *>(0x1));
}

}  // namespace
