// The configuration file grammar: what a file turns into, line by line, and
// how damaged files (long lines, carriage returns, NUL bytes, read errors,
// elements before any section) are handled and logged.
#include <gtest/gtest.h>

#include <string>

#include "tests/config/config_test_support.hpp"

namespace {

using config_test::Database;
using config_test::dump;
using config_test::kOlder;
using config_test::logged;

// Rows of this table feed one parameterised test: the file text goes through Database into the
// parser, and dump turns the resulting database back into one string for comparison. A second
// table does the same for damaged files but looks at the captured log. The single tests after them
// call create_config_database and delete_config_database directly where they need a special stream
// or a null argument, and then close the stream and delete the database themselves.
struct GrammarCase {
  const char *title;
  std::string file;
  // Sections appear as [name] and elements as {name:value,value}, in file order and with repeats
  // kept, so one string comparison covers order, duplicates and grouping.
  std::string expected;        // dump of the database, newer edition
  // Because empty means "same", a row cannot say that the older edition alone yields an empty
  // database.
  std::string expected_older;  // when the older edition differs ("" = same)
};

// Googletest finds this by argument lookup and shows the title instead of the struct's raw bytes.
void PrintTo(const GrammarCase &c, std::ostream *os) { *os << c.title; }

std::string repeated(char c, size_t n) { return std::string(n, c); }

// A literal with embedded NUL bytes, all of it.
template <size_t N>
std::string bytes(const char (&literal)[N]) {
  // N counts the terminating NUL, so N - 1 drops just that one. The explicit length keeps the
  // inner ones: "[A]\nx\0y\n" gives 8 characters, where a plain conversion from the literal would
  // stop after 5.
  return std::string(literal, N - 1);
}

// Two limits act in turn: a line is cut to 255 characters, then the newer edition cuts names and
// values to 128. In the long element row, "x = " takes 4 characters and the 251 ones fill the
// line, so no 2 survives; the older edition keeps all 251 ones, the newer 128. In the [BOGUS] row
// the text before the bracket is already 264 characters long, so the bracket lies in the ignored
// tail. The row with long names has an element line of 129 + 1 + 120 = 250 characters, which tests
// the 128 limit alone.
const GrammarCase kGrammarCases[] = {
    {"empty file", "", "", ""},
    {"comment lines and trailing comments", "# top\n[A]\n  # indented comment\nx = 1 # one\n",
     "[A]{x:1}", ""},
    {"blanks, equals and doubled commas", "[A]\n  NAME=1,,2  \n", "[A]{NAME:1,2}", ""},
    {"three spellings of one element", "[A]\nx = 1, 2\nx 1 2\nx=1=2\n", "[A]{x:1,2}{x:1,2}{x:1,2}",
     ""},
    {"a name alone has no values", "[A]\nflag\n", "[A]{flag}", ""},
    {"one-character line", "[A]\nz\n", "[A]", "[A]{z}"},
    {"one character before a comment", "[A]\nz# note\n", "[A]", "[A]{z}"},
    {"section line with a comment", "[ROUTER_CONFIG] # the router\nx 1\n", "[ROUTER_CONFIG]{x:1}",
     ""},
    {"section without a closing bracket", "[ABC\nx 1\n", "[ABC]{x:1}", ""},
    {"blanks inside a section name stay", "[ A B ]\n", "[ A B ]", ""},
    {"text after the bracket is ignored", "[A] x = 1\n", "[A]", ""},
    {"bracket anywhere makes a section line", "name [S]\n", "[S]", ""},
    {"empty section name keeps the current section", "[A]\n[]\nx 1\n", "[A]{x:1}", ""},
    {"sections of one name are not merged", "[A]\nx 1\n[A]\ny 2\n", "[A]{x:1}[A]{y:2}", ""},
    {"tabs are part of tokens", "[A]\nx\t1\n", "[A]{x\t1}", ""},
    {"separator-only lines make nothing", " ,= \n[A]\n==\n", "[A]", ""},
    {"CRLF line ends", "[A]\r\nx = 1\r\ny = 2, 3\r\n", "[A]{x:1}{y:2,3}", ""},
    {"CRLF with a comment", "[A]\r\nx = 1 # c\r\n", "[A]{x:1}", ""},
    {"CR at the end of the file", "[A]\r\nx = 1\r", "[A]{x:1}", ""},
    {"CR inside a line stays", "[A]\nx 1\r2\n", "[A]{x:1\r2}", ""},
    {"CR before a section name's end", "[A\r\nx 1\r\n", "[A]{x:1}", ""},
    {"last line without a line feed", "[A]\nx 1", "[A]{x:1}", ""},
    {"line of exactly 255 characters with CRLF", "[A]\n" + repeated('v', 255) + "\r\nx 1\n",
     "[A]{" + repeated('v', 128) + "}{x:1}", "[A]{" + repeated('v', 255) + "}{x:1}"},
    {"long element line keeps its first 255 characters",
     "[A]\nx = " + repeated('1', 251) + repeated('2', 45) + "\ny 1\n",
     "[A]{x:" + repeated('1', 128) + "}{y:1}", "[A]{x:" + repeated('1', 251) + "}{y:1}"},
    {"tail of a long line never becomes a section",
     "[A]\nx = " + repeated('a', 260) + "[BOGUS]\ny 1\n", "[A]{x:" + repeated('a', 128) + "}{y:1}",
     "[A]{x:" + repeated('a', 251) + "}{y:1}"},
    {"long comment line", "[A]\n# " + repeated('c', 400) + " [X]\nx 1\n", "[A]{x:1}", ""},
    {"long names and values are cut to 128 characters",
     "[" + repeated('s', 130) + "]\n" + repeated('n', 129) + " " + repeated('v', 120) + "\n",
     "[" + repeated('s', 128) + "]{" + repeated('n', 128) + ":" + repeated('v', 120) + "}",
     "[" + repeated('s', 130) + "]{" + repeated('n', 129) + ":" + repeated('v', 120) + "}"},
    {"NUL byte ends what counts of a line", bytes("[A]\nx 1\0 2 [B]\ny 2\n"), "[A]{x:1}{y:2}", ""},
};

class Grammar : public testing::TestWithParam<GrammarCase> {};

TEST_P(Grammar, FileBecomesTheDatabase) {
  const GrammarCase &c = GetParam();
  Database database(c.file);
  EXPECT_EQ(database.status(), CONFIG_STATUS_SUCCESS);
  // Both operands are const strings that live in the parameter, so the reference binds to one of
  // them without a copy.
  const std::string &expected = kOlder && !c.expected_older.empty() ? c.expected_older : c.expected;
  EXPECT_EQ(dump(database.get()), expected);
}

// Test names may hold only letters, digits and underscores and must be unique in the suite. Titles
// that differ only in punctuation would therefore collide: "section name's end" ends as
// section_name_s_end.
INSTANTIATE_TEST_SUITE_P(Lines, Grammar, testing::ValuesIn(kGrammarCases),
                         [](const testing::TestParamInfo<GrammarCase> &info) {
                           std::string name;
                           for (char c : std::string(info.param.title))
                             name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           return name;
                         });

// Log lines of damaged files name the file and the line.
struct DamageCase {
  const char *title;
  std::string file;
  const char *line;  // "line N:" expected in the log
  // The test appends a line feed to this text, so it must run to the very end of the log line.
  const char *text;  // part of the log line
};

void PrintTo(const DamageCase &c, std::ostream *os) { *os << c.title; }

// Columns also count from 1: in "x\0y" the NUL is at column 2. The long line has 4 + 300
// characters, and the name of 129 is one over its limit.
const DamageCase kDamageCases[] = {
    {"long line", "[A]\n\nx = " + std::string(300, 'a') + "\n",
     "line 3:", "line longer than 255 characters; the rest of the line is ignored"},
    {"NUL byte", bytes("[A]\nx\0y\n"),
     "line 2:", "NUL byte at column 2; the rest of the line is ignored"},
    {"empty section name", "[A]\n[]\n", "line 2:", "section line without a name ignored"},
    {"name longer than 128", "[A]\n" + std::string(129, 'n') + "\n",
     "line 2:", "name or value cut to 128 characters"},
};

class Damage : public testing::TestWithParam<DamageCase> {};

TEST_P(Damage, IsLoggedWithFileAndLine) {
  const DamageCase &c = GetParam();
  // The older edition keeps long names whole, so it has no cut to report. The title is wrapped in
  // a string because comparing two char pointers would compare addresses.
  if (kOlder && std::string(c.title) == "name longer than 128") GTEST_SKIP() << "no cut";
  // Declared outside the callback because the database is gone by the time the log is checked.
  std::string path;
  const std::string out = logged([&] {
    Database database(c.file);
    EXPECT_EQ(database.status(), CONFIG_STATUS_SUCCESS);
    path = database.path();
  });
  EXPECT_NE(out.find("Config file " + path + " " + c.line + " " + c.text + "\n"), std::string::npos)
      << out;
}

INSTANTIATE_TEST_SUITE_P(Files, Damage, testing::ValuesIn(kDamageCases),
                         [](const testing::TestParamInfo<DamageCase> &info) {
                           std::string name;
                           for (char c : std::string(info.param.title))
                             name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           return name;
                         });

// The line has 402 characters, but what lies past the limit is comment text, so no data is lost
// and no warning is due. The check relies on the "Config file" prefix that the parser's warnings
// carry.
TEST(ConfigGrammar, LongCommentLineIsNotLogged) {
  const std::string out = logged([] {
    Database database("[A]\n# " + std::string(400, 'c') + "\n");
    EXPECT_EQ(database.status(), CONFIG_STATUS_SUCCESS);
  });
  EXPECT_EQ(out.find("Config file"), std::string::npos) << out;
}

TEST(ConfigGrammar, ElementBeforeAnySectionStopsTheParse) {
  // Capture starts before the parse and ends after it, since the message is expected on stderr as
  // well as in the log.
  testing::internal::CaptureStderr();
  std::string path;
  const std::string out = logged([&] {
    Database database("# head\n\nearly = 1\n[A]\nx 1\n");
    EXPECT_EQ(database.status(), CONFIG_STATUS_FAILURE);
    EXPECT_EQ(dump(database.get()), "");
    path = database.path();
  });
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "ERROR: Input File Needs a section before Elements can be declared\n");
  EXPECT_NE(out.find("Config file " + path + " line 3: element before the first section"),
            std::string::npos)
      << out;
}

TEST(ConfigGrammar, ReadErrorEndsTheParseWithFailure) {
  // Reading a directory fails at once with EISDIR; the parse must stop
  // instead of retrying the failed read forever.
  FILE *stream = std::fopen("/tmp", "r");
  ASSERT_NE(stream, nullptr);
  config_database database{};
  int32_t status = 0;
  // The parser is handed only the stream, yet the log must name /tmp, so the name has to be found
  // from the stream itself.
  const std::string out = logged([&] { status = create_config_database(stream, &database); });
  std::fclose(stream);
  EXPECT_EQ(status, CONFIG_STATUS_FAILURE);
  // Nothing was attached to the database, and deleting it in this empty state must still succeed.
  EXPECT_EQ(database.next, nullptr);
  EXPECT_NE(out.find("Config file /tmp line 1: read error"), std::string::npos) << out;
  EXPECT_EQ(delete_config_database(&database), CONFIG_STATUS_SUCCESS);
}

TEST(ConfigGrammar, WriteOnlyStreamIsAReadError) {
  config_test::TextFile file("[A]\nx 1\n");
  // Mode "a" leaves the valid text in place, where "w" would empty the file. The failure can then
  // come only from the refused read.
  FILE *stream = std::fopen(file.path().c_str(), "a");
  ASSERT_NE(stream, nullptr);
  config_database database{};
  EXPECT_EQ(create_config_database(stream, &database), CONFIG_STATUS_FAILURE);
  std::fclose(stream);
  EXPECT_EQ(delete_config_database(&database), CONFIG_STATUS_SUCCESS);
}

TEST(ConfigGrammar, StreamIsReadFromItsStart) {
  config_test::TextFile file("[A]\nx 1\n");
  FILE *stream = std::fopen(file.path().c_str(), "rb");
  ASSERT_NE(stream, nullptr);
  // Two characters are consumed so that a parse from the current position would miss the start of
  // "[A]".
  std::fgetc(stream);
  std::fgetc(stream);
  config_database database{};
  EXPECT_EQ(create_config_database(stream, &database), CONFIG_STATUS_SUCCESS);
  EXPECT_EQ(dump(&database), "[A]{x:1}");
  // A second parse of the same stream after a delete gives the same.
  EXPECT_EQ(delete_config_database(&database), CONFIG_STATUS_SUCCESS);
  // Delete must leave the record empty so that it can be filled again. The second parse starts
  // with the stream already read through, so it too depends on going back to the start.
  EXPECT_EQ(database.next, nullptr);
  EXPECT_EQ(create_config_database(stream, &database), CONFIG_STATUS_SUCCESS);
  EXPECT_EQ(dump(&database), "[A]{x:1}");
  std::fclose(stream);
  EXPECT_EQ(delete_config_database(&database), CONFIG_STATUS_SUCCESS);
}

TEST(ConfigGrammar, MemoryStreamIsNamedAsAStream) {
  char text[] =
      "[A]\nx 1 # \n"
      "y\0z\n";
  // The size comes from the array because strlen would stop at the inner NUL; the 1 taken off is
  // the literal's own terminator. A memory stream has no path, hence the fixed name in the log.
  FILE *stream = fmemopen(text, sizeof text - 1, "r");
  ASSERT_NE(stream, nullptr);
  config_database database{};
  const std::string out =
      logged([&] { EXPECT_EQ(create_config_database(stream, &database), CONFIG_STATUS_SUCCESS); });
  std::fclose(stream);
  EXPECT_EQ(dump(&database), kOlder ? "[A]{x:1}{y}" : "[A]{x:1}");
  EXPECT_NE(out.find("Config file (configuration stream) line 3: NUL byte"), std::string::npos)
      << out;
  EXPECT_EQ(delete_config_database(&database), CONFIG_STATUS_SUCCESS);
}

TEST(ConfigGrammar, NullArgumentsAreRefused) {
  config_database database{};
  config_test::TextFile file("[A]\n");
  FILE *stream = std::fopen(file.path().c_str(), "rb");
  ASSERT_NE(stream, nullptr);
  const std::string out = logged([&] {
    // The stream is a real one here, so the missing database is the only reason to refuse.
    EXPECT_EQ(create_config_database(stream, nullptr), CONFIG_STATUS_FAILURE);
    EXPECT_EQ(create_config_database(nullptr, &database), CONFIG_STATUS_FAILURE);
  });
  std::fclose(stream);
  EXPECT_NE(out.find("create_config_database: no database given\n"), std::string::npos);
  EXPECT_NE(out.find("create_config_database: no stream given\n"), std::string::npos);
  // A null database is an error for delete, while an empty one is not.
  EXPECT_EQ(delete_config_database(nullptr), CONFIG_STATUS_FAILURE);
  EXPECT_EQ(delete_config_database(&database), CONFIG_STATUS_SUCCESS);
}

}  // namespace
