// Thread settings read from configuration sections, with and without a key
// prefix, and the priority keywords.
#include "config/thread_settings.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tests/config/config_test_support.hpp"

namespace {

using config_test::Database;
using config_test::logged;
using qor_internal::parse_multiple_thread_specs;
using qor_internal::parse_thread_spec;

#if QOR_OLDER_EDITION
// The readers of the older edition take the default priority as an extra last argument, those of
// the newer one do not. The two wrappers in each branch hide that difference, so the shared tests
// below run unchanged in both editions and compare against kDefaultPriority wherever a section
// gives no usable priority.
constexpr int32_t kDefaultPriority = qor_internal::kOlderDefaultThreadPriority;
void read_plain(const config_database *database, thread_spec *spec, const char *section,
                const char *name) {
  parse_thread_spec(database, spec, section, name, kDefaultPriority);
}
void read_prefixed(const config_database *database, thread_spec *spec, const char *section,
                   const char *prefix, const char *name) {
  parse_multiple_thread_specs(database, spec, section, prefix, name, kDefaultPriority);
}
#else
constexpr int32_t kDefaultPriority = 0;
void read_plain(const config_database *database, thread_spec *spec, const char *section,
                const char *name) {
  parse_thread_spec(database, spec, section, name);
}
void read_prefixed(const config_database *database, thread_spec *spec, const char *section,
                   const char *prefix, const char *name) {
  parse_multiple_thread_specs(database, spec, section, prefix, name);
}
#endif

// A record whose fields are all visibly not what a reader writes.
thread_spec untouched() {
  thread_spec spec;
  // The name is a string literal here, so a record may go to free_name() only after a read has
  // replaced it.
  spec.name = "untouched";
  spec.stack_size = 1;
  spec.priority = 99;
  spec.affinity_mask = ~static_cast<uintptr_t>(0);
  return spec;
}

// A completed read leaves the record with its own copy of the name, which the caller must release
// with ZU_Free; the cast is needed because the field is a pointer to const.
void free_name(thread_spec &spec) { ZU_Free(const_cast<char *>(spec.name)); }

TEST(ThreadSettings, EmptySectionGivesTheDefaults) {
  Database database("[ROUTER_CONFIG]\n");
  const char default_name[] = "RouterRegistration";
  thread_spec spec = untouched();
  const std::string out =
      logged([&] { read_plain(database.get(), &spec, "ROUTER_CONFIG", default_name); });
  ASSERT_NE(spec.name, nullptr);
  EXPECT_STREQ(spec.name, default_name);
  EXPECT_NE(spec.name, default_name);  // a copy that the record owns
  EXPECT_EQ(spec.stack_size, 2048u);
  EXPECT_EQ(spec.priority, kDefaultPriority);
  EXPECT_EQ(spec.affinity_mask, 0u);
  // The newer edition reports the resulting priority in one line. Comparing the whole output also
  // shows that missing keys alone log nothing else.
  if (!config_test::kOlder) {
    EXPECT_EQ(out, "RouterRegistration Priority Set to 0 from Config\n");
  }
  free_name(spec);
}

TEST(ThreadSettings, PlainKeys) {
  Database database(
      "[FRAG]\nTHREAD_NAME = Worker\nTHREAD_STACK_SIZE = 16384\nTHREAD_PRIORITY = -2\n"
      "THREAD_AFFINITY = 3\n");
  thread_spec spec = untouched();
  const std::string out = logged([&] { read_plain(database.get(), &spec, "FRAG", "Default"); });
  EXPECT_STREQ(spec.name, "Worker");
  EXPECT_EQ(spec.stack_size, 16384u);
  EXPECT_EQ(spec.priority, -2);
  EXPECT_EQ(spec.affinity_mask, 3u);  // the whole word, not only its low half
  if (!config_test::kOlder) {
    EXPECT_EQ(out, "Worker Priority Set to -2 from Config\n");
  }
  free_name(spec);
}

// One section serves three reads that differ in their prefix. The unprefixed keys must not act as
// a fallback: SEND_ has no stack size of its own and gets 2048 rather than the plain 1, and FRAME_
// has no keys at all and gets its default name rather than "Plain".
TEST(ThreadSettings, PrefixedKeysOnly) {
  Database database(
      "[MB]\nTHREAD_NAME = Plain\nTHREAD_STACK_SIZE = 1\nRECV_THREAD_NAME = Receiver\n"
      "RECV_THREAD_STACK_SIZE = 8192\nRECV_THREAD_PRIORITY = 2\nRECV_THREAD_AFFINITY = 1\n"
      "SEND_THREAD_NAME = Sender\n");
  thread_spec receive = untouched();
  thread_spec send = untouched();
  thread_spec frame = untouched();
  read_prefixed(database.get(), &receive, "MB", "RECV_", "FragRecvThread");
  read_prefixed(database.get(), &send, "MB", "SEND_", "FragSendThread");
  read_prefixed(database.get(), &frame, "MB", "FRAME_", "FrameProcessingMB");
  EXPECT_STREQ(receive.name, "Receiver");
  EXPECT_EQ(receive.stack_size, 8192u);
  EXPECT_EQ(receive.priority, 2);
  EXPECT_EQ(receive.affinity_mask, 1u);
  EXPECT_STREQ(send.name, "Sender");
  EXPECT_EQ(send.stack_size, 2048u);
  EXPECT_EQ(send.priority, kDefaultPriority);
  EXPECT_STREQ(frame.name, "FrameProcessingMB");
  EXPECT_EQ(frame.stack_size, 2048u);
  free_name(receive);
  free_name(send);
  free_name(frame);
}

// No section is called exactly "UDP_MB"; both headers merely begin with it, and the one that
// stands first in the file supplies the values.
TEST(ThreadSettings, SectionFoundByPrefixAndFirstInstanceWins) {
  Database database("[UDP_MB_1]\nTHREAD_NAME = First\n[UDP_MB_2]\nTHREAD_NAME = Second\n");
  thread_spec spec = untouched();
  read_plain(database.get(), &spec, "UDP_MB", "Default");
  EXPECT_STREQ(spec.name, "First");
  free_name(spec);
}

// The three values fail differently: "big" has no digits, "2x" has a character left over and must
// not be read as 2, and 4294967296 is 2^32, one more than 32 bits hold.
TEST(ThreadSettings, ValuesThatDoNotConvertCountAsMissing) {
  Database database(
      "[S]\nTHREAD_STACK_SIZE = big\nTHREAD_PRIORITY = 2x\nTHREAD_AFFINITY = 4294967296\n");
  thread_spec spec = untouched();
  const std::string out = logged([&] { read_plain(database.get(), &spec, "S", "T"); }, 1);
  EXPECT_EQ(spec.stack_size, 2048u);
  EXPECT_EQ(spec.priority, kDefaultPriority);
  EXPECT_EQ(spec.affinity_mask, 0u);
  EXPECT_NE(out.find("line 2: section [S] element THREAD_STACK_SIZE: value 0 \"big\" is not"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("line 3: section [S] element THREAD_PRIORITY"), std::string::npos) << out;
  EXPECT_NE(out.find("line 4: section [S] element THREAD_AFFINITY"), std::string::npos) << out;
  free_name(spec);
}

// The stack size is an unsigned word: a negative number must not wrap into a
// stack of nearly 4 GiB; it is refused (logged with file and line) and the
// default stands. Every unsigned 32-bit size is taken as written.
TEST(ThreadSettings, StackSizeIsAnUnsignedNumber) {
  struct Case {
    const char *text;
    uint32_t stack_size;
    bool refused;
  };
  // The accepted values sit at the edges: 65536 needs more than 16 bits, 3000000000 is above the
  // signed maximum of 2147483647, and 4294967295 is the largest 32-bit number. A written 0 is kept
  // as 0 and not replaced by the default of 2048.
  const Case cases[] = {
      {"65536", 65536u, false},          {"0", 0u, false},
      {"3000000000", 3000000000u, false}, {"4294967295", 4294967295u, false},
      {"-1", 2048u, true},               {"-4096", 2048u, true},
      {"4294967296", 2048u, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    Database database(std::string("[S]\nRECV_THREAD_STACK_SIZE = ") + c.text + "\n");
    thread_spec spec = untouched();
    const std::string out =
        logged([&] { read_prefixed(database.get(), &spec, "S", "RECV_", "T"); }, 1);
    EXPECT_EQ(spec.stack_size, c.stack_size);
    const bool logged_line =
        out.find("line 2: section [S] element RECV_THREAD_STACK_SIZE: value 0") !=
        std::string::npos;
    // Checked in both directions: a refused value must be logged under its full prefixed key, and
    // an accepted one must not be.
    EXPECT_EQ(logged_line, c.refused) << out;
    free_name(spec);
  }
}

TEST(ThreadSettings, NullArgumentsLeaveTheRecordAlone) {
  Database database("[S]\nTHREAD_NAME = x\n");
  thread_spec spec = untouched();
  // Each call has exactly one null argument. The record is shared by the calls and still has to
  // hold the values of untouched() at the end, so the arguments must be checked before anything is
  // written.
  std::string out = logged([&] {
    read_plain(nullptr, &spec, "S", "T");
    read_plain(database.get(), nullptr, "S", "T");
    read_plain(database.get(), &spec, nullptr, "T");
    read_plain(database.get(), &spec, "S", nullptr);
  });
  EXPECT_EQ(out, std::string("parse_thread_spec invalid pointer arguments!\n") +
                     "parse_thread_spec invalid pointer arguments!\n"
                     "parse_thread_spec invalid pointer arguments!\n"
                     "parse_thread_spec invalid pointer arguments!\n");
  out = logged([&] { read_prefixed(database.get(), &spec, "S", nullptr, "T"); });
  EXPECT_EQ(out, "parse_multiple_thread_specs invalid pointer arguments!\n");
  // The name is still the literal from untouched(), which is why this test does not call
  // free_name().
  EXPECT_STREQ(spec.name, "untouched");
  EXPECT_EQ(spec.stack_size, 1u);
  EXPECT_EQ(spec.priority, 99);
}

TEST(ThreadSettings, OverlongPrefixReadsNoKeys) {
  // Prefix and key are never cut: a cut key could name another element.
  const std::string prefix(250, 'P');
  Database database("[S]\nTHREAD_NAME = Plain\n");
  thread_spec spec = untouched();
  const std::string out =
      logged([&] { read_prefixed(database.get(), &spec, "S", prefix.c_str(), "Default"); }, 1);
  // Unlike a null argument, a prefix of 250 characters still completes the read, with defaults.
  // The name is "Default" and not "Plain", so the reader does not drop the prefix and fall back to
  // the unprefixed key; it is a copy and has to be freed.
  EXPECT_STREQ(spec.name, "Default");
  EXPECT_EQ(spec.stack_size, 2048u);
  EXPECT_NE(out.find("parse_multiple_thread_specs key prefix too long"), std::string::npos) << out;
  free_name(spec);
}

#if QOR_OLDER_EDITION

TEST(ThreadSettings, OlderEditionPriorityScale) {
  Database database(
      "[MQ]\nTHREAD_PRIORITY_STRING = ZU_Thread_HIGH_PRIORITY\n[RAW]\nTHREAD_PRIORITY = 200\n");
  thread_spec mq = untouched();
  thread_spec raw = untouched();
  // Called directly because read_plain() would pass kDefaultPriority, while these two reads need
  // defaults of their own. MQ ends with the default it was given; for RAW the number 200 replaces
  // it.
  parse_thread_spec(database.get(), &mq, "MQ", "MqMBReceiver",
                    qor_internal::kOlderQueueThreadPriority);
  parse_thread_spec(database.get(), &raw, "RAW", "RawReceiverMB",
                    qor_internal::kOlderRawDeviceThreadPriority);
  // There is no keyword key; in the older edition the prefix match of
  // "THREAD_PRIORITY" finds the keyword element, whose text is no number.
  EXPECT_EQ(mq.priority, 74);
  EXPECT_EQ(raw.priority, 200);
  free_name(mq);
  free_name(raw);
}

#else

TEST(ThreadSettings, PriorityKeywordAndNumber) {
  Database database(
      "[A]\nTHREAD_PRIORITY_STRING = ZU_Thread_HIGH_PRIORITY\n"
      "[B]\nTHREAD_PRIORITY_STRING = ZU_Thread_HIGH_PRIORITY\nTHREAD_PRIORITY = 2\n"
      "[C]\nTHREAD_PRIORITY = word\nTHREAD_PRIORITY_STRING = ZU_Thread_LOWEST_PRIORITY\n");
  thread_spec a = untouched(), b = untouched(), c = untouched();
  // Section A has the keyword alone, which gives 1. In B the number 2 wins over the keyword's 1,
  // although the keyword stands first in the section.
  read_plain(database.get(), &a, "A", "a");
  read_plain(database.get(), &b, "B", "b");
  read_plain(database.get(), &c, "C", "c");
  EXPECT_EQ(a.priority, 1);
  EXPECT_EQ(b.priority, 2);
  EXPECT_EQ(c.priority, -2);  // a number that does not convert counts as missing
  free_name(a);
  free_name(b);
  free_name(c);
}

struct KeywordCase {
  const char *keyword;
  int32_t priority;
};

// GoogleTest finds this overload through the namespace of KeywordCase and then shows a parameter
// as its keyword instead of as raw bytes.
void PrintTo(const KeywordCase &c, std::ostream *os) { *os << c.keyword; }

// Several keywords may share a priority, as the three that give 0 do, but a keyword must not
// appear twice because it also becomes the test's name.
const KeywordCase kKeywords[] = {
    {"ZU_Thread_CEILING_PRIORITY", 15}, {"ZU_Thread_HIGHEST_PRIORITY", 2},
    {"ZU_Thread_HIGH_PRIORITY", 1},     {"ZU_Thread_MID_PRIORITY", 0},
    {"ZU_Thread_MIDDLE_PRIORITY", 0},   {"ZU_Thread_DEFAULT_PRIORITY", 0},
    {"ZU_Thread_LOW_PRIORITY", -1},     {"ZU_Thread_LOWEST_PRIORITY", -2},
    {"ZU_Thread_NO_PRIORITY", -15},
};

class Keyword : public testing::TestWithParam<KeywordCase> {};

TEST_P(Keyword, NamesItsPriority) {
  const KeywordCase &c = GetParam();
  // The expectation runs inside the lambda so that the same call is checked for its result and for
  // logging nothing.
  std::string out =
      logged([&] { EXPECT_EQ(qor_internal::parse_thread_priority(c.keyword), c.priority); });
  EXPECT_EQ(out, "");
  // Through a configuration section as well; the keyword is freed after use
  // (AddressSanitizer reports it otherwise).
  Database database(std::string("[S]\nPING_THREAD_PRIORITY_STRING = ") + c.keyword + "\n");
  thread_spec spec = untouched();
  read_prefixed(database.get(), &spec, "S", "PING_", "PingThread");
  EXPECT_EQ(spec.priority, c.priority);
  free_name(spec);
}

// GoogleTest requires these name suffixes to be unique and made of letters, digits and
// underscores, so any keyword added to the table has to satisfy that too.
INSTANTIATE_TEST_SUITE_P(All, Keyword, testing::ValuesIn(kKeywords),
                         [](const testing::TestParamInfo<KeywordCase> &info) {
                           return std::string(info.param.keyword);
                         });

// Code uses the macros and configuration files use the keyword text; both must lead to the same
// number, here checked at the two ends of the scale and at one value between.
TEST(ThreadSettings, KeywordMacrosMatchTheirNames) {
  EXPECT_EQ(ZU_Thread_CEILING_PRIORITY, 15);
  EXPECT_EQ(ZU_Thread_NO_PRIORITY, -15);
  EXPECT_EQ(ZU_Thread_LOW_PRIORITY, -1);
}

// The match is exact: a change of case, a trailing space, a shortened word, an empty text and a
// bare number all miss. The result 0 is also what ZU_Thread_MID_PRIORITY gives, so the log line is
// what tells a misspelling from a valid keyword.
TEST(ThreadSettings, UnknownKeywordsGiveZeroAndALogLine) {
  const char *const misspelt[] = {"zu_thread_high_priority", "ZU_Thread_HIGH_PRIORITY ",
                                  "ZU_Thread_HIGH", "", "15"};
  for (const char *keyword : misspelt) {
    const std::string out =
        logged([&] { EXPECT_EQ(qor_internal::parse_thread_priority(keyword), 0) << keyword; });
    EXPECT_EQ(out, std::string("QOR ERROR: Config File THREAD_PRIORITY_STRING text ") + keyword +
                       " wasn't parsed correctly, see zu_thread for spelling\n");
  }
  // Null is tested apart from the loop because the expected text there is built by appending the
  // keyword to a std::string, which must not be given a null pointer.
  const std::string out = logged([] { EXPECT_EQ(qor_internal::parse_thread_priority(nullptr), 0); });
  EXPECT_NE(out.find("text (null) wasn't parsed"), std::string::npos);
}

TEST(ThreadSettings, LowerCaseKeywordInASection) {
  Database database("[S]\nTHREAD_PRIORITY_STRING = zu_thread_high_priority\n");
  thread_spec spec = untouched();
  const std::string out = logged([&] { read_plain(database.get(), &spec, "S", "T"); });
  EXPECT_EQ(spec.priority, 0);
  // The order is part of the check: the keyword is resolved first and complains, then the summary
  // line reports the 0 that came of it.
  EXPECT_EQ(out,
            "QOR ERROR: Config File THREAD_PRIORITY_STRING text zu_thread_high_priority wasn't "
            "parsed correctly, see zu_thread for spelling\nT Priority Set to 0 from Config\n");
  free_name(spec);
}

#endif

}  // namespace
