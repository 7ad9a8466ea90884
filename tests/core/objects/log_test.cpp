// Logger: level rules, exact output, lifecycle, line buffer growth and the
// callback (older edition), and logging while the logger is disabled and
// enabled again from another thread.
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <latch>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/objects/zu_log_internal.hpp"
#include "qor/zu_log.h"

namespace {

#if QOR_OLDER_EDITION
constexpr bool kOlder = true;
const std::string kBanner;
#else
constexpr bool kOlder = false;
const std::string kBanner = "Allocated Console for QOR logging...\n";
#endif

uint32_t disable() {
#if QOR_OLDER_EDITION
  return qor_internal::disable_logger();
#else
  return ZU_Disable_Logger();
#endif
}

// Runs the action with standard output captured and returns what it wrote.
template <typename Action>
std::string captured(Action &&action) {
  testing::internal::CaptureStdout();
  action();
  return testing::internal::GetCapturedStdout();
}

class LoggerTest : public testing::Test {
 protected:
  void SetUp() override { reset(); }
  void TearDown() override { reset(); }

  static void reset() {
    disable();
    ZU_Set_Log_Level(1);
#if QOR_OLDER_EDITION
    qor_internal::set_line_buffer_allocator(nullptr);
#endif
  }

  static void enable() {
    uint32_t result = 0;
    EXPECT_EQ(captured([&] { result = ZU_Enable_Logger(); }), kBanner);
    EXPECT_EQ(result, 0u);
  }
};

TEST_F(LoggerTest, LogBeforeEnableWritesNothing) {
  std::string out = captured([] {
#if QOR_OLDER_EDITION
    EXPECT_EQ(ZU_Log(1, "early %d\n", 1), -1);
#else
    ZU_Log(1, "early %d\n", 1);
#endif
  });
  EXPECT_EQ(out, "");
}

TEST_F(LoggerTest, EnablePrintsBannerEveryCallAndKeepsTheLogger) {
  uint32_t first = 1, second = 1;
  EXPECT_EQ(captured([&] { first = ZU_Enable_Logger(); }), kBanner);
  ZU_Set_Log_Level(7);
  EXPECT_EQ(captured([&] { second = ZU_Enable_Logger(); }), kBanner);
  EXPECT_EQ(first, 0u);
  EXPECT_EQ(second, 0u);
  // The existing logger stays: its level is not reset by the second call.
  EXPECT_EQ(ZU_Get_Log_Level(), 7);
}

TEST_F(LoggerTest, LevelOneWrittenLevelTwoOnlyAfterSetLevelTwo) {
  enable();
  EXPECT_EQ(captured([] { ZU_Log(1, "one\n"); }), "one\n");
  EXPECT_EQ(captured([] { ZU_Log(2, "two\n"); }), "");
  EXPECT_EQ(ZU_Set_Log_Level(2), 2);
  EXPECT_EQ(captured([] { ZU_Log(2, "two\n"); }), "two\n");
}

TEST_F(LoggerTest, LineWrittenWhenLevelAtOrBelowLoggerLevelSigned) {
  struct Case {
    int32_t logger_level;
    int32_t line_level;
    bool written;
  };
  const Case cases[] = {
      {1, 1, true},          {1, 2, false},         {1, 0, true},
      {1, -1, true},         {9, 8, true},          {8, 9, false},
      {-5, -5, true},        {-5, -4, false},       {-5, -6, true},
      {0, 1, false},         {INT32_MIN, INT32_MIN, true}, {INT32_MIN, INT32_MIN + 1, false},
      {INT32_MAX, INT32_MAX, true}, {INT32_MAX, INT32_MIN, true}, {-1, INT32_MAX, false},
  };
  enable();
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "logger " << c.logger_level << " line " << c.line_level);
    ZU_Set_Log_Level(c.logger_level);
    EXPECT_EQ(ZU_Get_Log_Level(), c.logger_level);
    std::string out = captured([&] {
#if QOR_OLDER_EDITION
      EXPECT_EQ(ZU_Log(c.line_level, "line\n"), c.written ? 5 : 0);
#else
      ZU_Log(c.line_level, "line\n");
#endif
    });
    EXPECT_EQ(out, c.written ? "line\n" : "");
  }
}

TEST_F(LoggerTest, LevelSetBeforeEnableDoesNotCarryOver) {
  EXPECT_EQ(ZU_Set_Log_Level(5), 5);
  EXPECT_EQ(ZU_Get_Log_Level(), 5);
  enable();
  EXPECT_EQ(ZU_Get_Log_Level(), 1);
  ZU_Set_Log_Level(3);
  EXPECT_EQ(disable(), 0u);
  // Without a logger the level reported is the last one set.
  EXPECT_EQ(ZU_Get_Log_Level(), 3);
  enable();
  EXPECT_EQ(ZU_Get_Log_Level(), 1);
}

TEST_F(LoggerTest, OutputIsTheCallersFormatUnchanged) {
  enable();
  std::string out = captured([] {
    ZU_Log(1, "a%db", 5);
    ZU_Log(1, "%s|%%|%c|%08X", "str", 'z', 0xBEEFu);
    // Text handed in as an argument is written as text, never as a format.
    ZU_Log(1, "%s", " 100% %d %n %s");
  });
  EXPECT_EQ(out, "a5bstr|%|z|0000BEEF 100% %d %n %s");
}

TEST_F(LoggerTest, LongLineIsWrittenWhole) {
#if !QOR_OLDER_EDITION
  ZU_Logger_SetBuffs(1, 1);
#endif
  enable();
  const std::string text(3000, 'x');
  std::string out = captured([&] { ZU_Log(1, "%s\n", text.c_str()); });
  EXPECT_EQ(out, text + "\n");
}

TEST_F(LoggerTest, DisableStopsOutputAndEnableStartsAgain) {
  EXPECT_EQ(disable(), 0u);  // no logger: nothing to do
  enable();
  EXPECT_EQ(captured([] { ZU_Log(1, "before\n"); }), "before\n");
  EXPECT_EQ(disable(), 0u);
  EXPECT_EQ(disable(), 0u);
  std::string out = captured([] {
#if QOR_OLDER_EDITION
    EXPECT_EQ(ZU_Log(1, "after\n"), -1);
#else
    ZU_Log(1, "after\n");
#endif
  });
  EXPECT_EQ(out, "");
  enable();
  EXPECT_EQ(captured([] { ZU_Log(1, "again\n"); }), "again\n");
}

// Threads log (and read and set the level) while another thread disables and
// enables the logger over and over. No call may touch a freed record or
// mutex, and every line that appears is whole.
TEST_F(LoggerTest, LoggingWhileLoggerIsDisabledAndEnabled) {
  constexpr int kLoggers = 4;
  constexpr int kCycles = 300;
  // Bounds the loggers should the cycling thread stall.
  constexpr int kMaxCallsPerThread = 2000000;
  const std::string payload(48, 'p');
  // Some lines are longer than the older edition's first line buffer, so
  // the buffer also grows while the logger is replaced.
  const std::string long_payload(1500, 'q');

  std::atomic<bool> cycling_done{false};
  std::atomic<uint64_t> calls{0};
  std::atomic<int> loggers_exhausted{0};
  std::vector<int> saw_cycling_done(kLoggers, 0);
  std::latch started(kLoggers + 1);
  std::vector<std::thread> threads;
  std::string out = captured([&] {
    ASSERT_EQ(ZU_Enable_Logger(), 0u);
    for (int t = 0; t < kLoggers; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kMaxCallsPerThread && !cycling_done.load(); ++i) {
          const std::string &text = (i % 97 == 0) ? long_payload : payload;
          ZU_Log(1, "T%d L%07d %s\n", t, i, text.c_str());
          if (i % 16 == 0) {
            ZU_Set_Log_Level(1);
            int32_t level = ZU_Get_Log_Level();
            EXPECT_EQ(level, 1);
          }
          calls.fetch_add(1);
          if (i == 0) started.count_down();
        }
        saw_cycling_done[t] = cycling_done.load();
        if (saw_cycling_done[t]) {
          ZU_Log(1, "T%d final\n", t);
        } else {
          loggers_exhausted.fetch_add(1);
        }
      });
    }
    threads.emplace_back([&] {
      started.arrive_and_wait();
      for (int c = 0; c < kCycles; ++c) {
        // Let the loggers make some calls on each logger before replacing it.
        const uint64_t seen = calls.load();
        while (calls.load() < seen + 2 * kLoggers && loggers_exhausted.load() < kLoggers)
          std::this_thread::yield();
        EXPECT_EQ(disable(), 0u);
        EXPECT_EQ(ZU_Enable_Logger(), 0u);
      }
      cycling_done.store(true);
    });
    for (auto &thread : threads) thread.join();
  });

  std::istringstream lines(out);
  std::string line;
  std::vector<int> last_index(kLoggers, -1);
  std::vector<int> finals(kLoggers, 0);
  int banners = 0;
  int written = 0;
  while (std::getline(lines, line)) {
    if (line + "\n" == kBanner) {
      ++banners;
      continue;
    }
    int thread = -1, index = -1;
    char text[1600] = {};
    if (line.size() > 6 && line.compare(line.size() - 6, 6, " final") == 0) {
      ASSERT_EQ(std::sscanf(line.c_str(), "T%d", &thread), 1) << line;
      ASSERT_GE(thread, 0);
      ASSERT_LT(thread, kLoggers);
      ++finals[thread];
      continue;
    }
    ASSERT_EQ(std::sscanf(line.c_str(), "T%d L%d %1599s", &thread, &index, text), 3) << line;
    ASSERT_GE(thread, 0);
    ASSERT_LT(thread, kLoggers);
    EXPECT_TRUE(text == payload || text == long_payload) << line.substr(0, 80);
    // Each thread's lines appear whole and in the order it wrote them.
    EXPECT_GT(index, last_index[thread]);
    last_index[thread] = index;
    ++written;
  }
  RecordProperty("lines_written", written);
  EXPECT_GT(written, 0);
  EXPECT_EQ(banners, kOlder ? 0 : kCycles + 1);
  // After the cycling the logger stays enabled, so every final line is written.
  for (int t = 0; t < kLoggers; ++t) EXPECT_EQ(finals[t], saw_cycling_done[t]) << "thread " << t;
}

#if !QOR_OLDER_EDITION

TEST_F(LoggerTest, SetBuffsStoresDefaultsForValuesBelowOne) {
  struct Case {
    int32_t count, size, stored_count, stored_size;
  };
  const Case cases[] = {
      {0, -3, 10, 512}, {3, 64, 3, 64}, {-1, 0, 10, 512}, {1, 1, 1, 1},
      {INT32_MIN, INT32_MAX, 10, INT32_MAX}, {20, -1, 20, 512},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.count << ", " << c.size);
    EXPECT_EQ(ZU_Logger_SetBuffs(c.count, c.size), 0u);
    qor_internal::LoggerSettings settings = qor_internal::logger_settings();
    EXPECT_EQ(settings.line_count, c.stored_count);
    EXPECT_EQ(settings.line_size, c.stored_size);
  }
}

#else

std::mutex callback_mutex;
std::vector<std::string> callback_lines;

// Returns a value the logger must ignore.
int record_line(const char *text) {
  std::lock_guard lock(callback_mutex);
  callback_lines.emplace_back(text);
  return -1;
}

std::vector<std::string> take_callback_lines() {
  std::lock_guard lock(callback_mutex);
  return std::exchange(callback_lines, {});
}

std::string registration_line(ZU_Log_Callback callback) {
  char text[64];
  std::snprintf(text, sizeof text, "Successfully Registered Callback %016llX\n",
                static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(callback)));
  return text;
}

class OlderLoggerTest : public LoggerTest {
 protected:
  void SetUp() override {
    LoggerTest::SetUp();
    take_callback_lines();
  }
};

TEST_F(OlderLoggerTest, LogReturnsFormattedLengthOrZeroWhenLevelFails) {
  enable();
  std::string out = captured([] {
    EXPECT_EQ(ZU_Log(1, "abc%d\n", 12), 6);
    EXPECT_EQ(ZU_Log(1, "%s", ""), 0);
    EXPECT_EQ(ZU_Log(2, "hidden %d\n", 1), 0);
  });
  EXPECT_EQ(out, "abc12\n");
}

TEST_F(OlderLoggerTest, CallbackBeforeEnableIsRefused) {
  EXPECT_EQ(ZU_Set_Log_Callback(record_line), 2u);
  enable();
  std::string out = captured([] { ZU_Log(1, "plain\n"); });
  EXPECT_EQ(out, "plain\n");
  EXPECT_TRUE(take_callback_lines().empty());
}

TEST_F(OlderLoggerTest, CallbackReceivesLinesInsteadOfStandardOutput) {
  enable();
  std::string out = captured([] {
    EXPECT_EQ(ZU_Set_Log_Callback(record_line), 0u);
    EXPECT_EQ(ZU_Log(1, "hello %d\n", 7), 8);
    EXPECT_EQ(ZU_Log(4, "filtered\n"), 0);
    EXPECT_EQ(ZU_Log(1, "%s", "100% %d %n %s"), 13);
  });
  EXPECT_EQ(out, "");
  EXPECT_EQ(take_callback_lines(),
            (std::vector<std::string>{registration_line(record_line), "hello 7\n",
                                      "100% %d %n %s"}));

  // A null callback restores standard output, starting with its own notice.
  out = captured([] {
    EXPECT_EQ(ZU_Set_Log_Callback(nullptr), 0u);
    ZU_Log(1, "back\n");
  });
  EXPECT_EQ(out, registration_line(nullptr) + "back\n");
  EXPECT_EQ(registration_line(nullptr), "Successfully Registered Callback 0000000000000000\n");
  EXPECT_TRUE(take_callback_lines().empty());
}

// A callback that logs, changes the callback or grows the buffer from inside
// the line it was handed. The logger refuses those calls on the callback's
// own thread, so the line it holds is neither overwritten nor freed (ASan
// reports a use after free otherwise).
std::vector<int> reentry_results;
std::vector<uint32_t> reentry_callback_results;
int reentering_line(const char *text) {
  const std::string before = text;
  const std::string long_text(4000, 'r');
  reentry_results.push_back(ZU_Log(1, "%s", long_text.c_str()));
  reentry_results.push_back(ZU_Log(1, "inner\n"));
  reentry_callback_results.push_back(ZU_Set_Log_Callback(nullptr));
  EXPECT_EQ(before, text);  // still the caller's line, whole
  return record_line(text);
}

TEST_F(OlderLoggerTest, CallbackThatLogsIsRefusedAndKeepsItsLine) {
  enable();
  reentry_results.clear();
  reentry_callback_results.clear();
  std::string out = captured([] {
    ASSERT_EQ(ZU_Set_Log_Callback(reentering_line), 0u);
    EXPECT_EQ(ZU_Log(1, "outer %d\n", 1), 8);
  });
  EXPECT_EQ(out, "");
  EXPECT_EQ(reentry_results, (std::vector<int>{-1, -1, -1, -1}));
  EXPECT_EQ(reentry_callback_results, (std::vector<uint32_t>{2, 2}));
  EXPECT_EQ(take_callback_lines(),
            (std::vector<std::string>{registration_line(reentering_line), "outer 1\n"}));
  EXPECT_EQ(qor_internal::logger_line_buffer_size(), 1024u);

  // The refusal is the callback's thread's alone: another thread logs while
  // a callback runs, and after the callback returns its own thread logs again.
  ASSERT_EQ(ZU_Set_Log_Callback(record_line), 0u);
  take_callback_lines();
  std::thread other([] { EXPECT_EQ(ZU_Log(1, "other\n"), 6); });
  other.join();
  EXPECT_EQ(ZU_Log(1, "after\n"), 6);
  EXPECT_EQ(take_callback_lines(), (std::vector<std::string>{"other\n", "after\n"}));
  ASSERT_EQ(captured([] { EXPECT_EQ(ZU_Set_Log_Callback(nullptr), 0u); }),
            registration_line(nullptr));
}

TEST_F(OlderLoggerTest, LineBufferGrowsToLongestLineAndNeverShrinks) {
  enable();
  ASSERT_EQ(ZU_Set_Log_Callback(record_line), 0u);
  take_callback_lines();
  EXPECT_EQ(qor_internal::logger_line_buffer_size(), 1024u);

  struct Step {
    size_t length;
    size_t buffer_after;
  };
  const Step steps[] = {{1023, 1024}, {1024, 1025}, {3000, 3001}, {10, 3001},
                        {3000, 3001}, {5000, 5001}, {0, 5001}};
  for (const Step &step : steps) {
    SCOPED_TRACE(step.length);
    const std::string text(step.length, 'z');
    EXPECT_EQ(ZU_Log(1, "%s", text.c_str()), static_cast<int>(step.length));
    EXPECT_EQ(qor_internal::logger_line_buffer_size(), step.buffer_after);
    EXPECT_EQ(take_callback_lines(), std::vector<std::string>{text});
  }
}

TEST_F(OlderLoggerTest, LineOf3000CharactersReachesStandardOutputWhole) {
  enable();
  const std::string text(3000, 'w');
  std::string out = captured([&] { EXPECT_EQ(ZU_Log(1, "%s", text.c_str()), 3000); });
  EXPECT_EQ(out, text);
  EXPECT_EQ(qor_internal::logger_line_buffer_size(), 3001u);
}

TEST_F(OlderLoggerTest, FailedBufferGrowthIsReportedAndDeliversNothing) {
  enable();
  qor_internal::set_line_buffer_allocator([](size_t) -> void * { return nullptr; });
  const std::string text(2000, 'f');
  std::string out = captured([&] {
    EXPECT_EQ(ZU_Log(1, "%s", text.c_str()), -1);
    // A line that fits the present buffer is still written.
    EXPECT_EQ(ZU_Log(1, "short\n"), 6);
  });
  EXPECT_EQ(out, "short\n");
  EXPECT_EQ(qor_internal::logger_line_buffer_size(), 1024u);
  qor_internal::set_line_buffer_allocator(nullptr);
  out = captured([&] { EXPECT_EQ(ZU_Log(1, "%s", text.c_str()), 2000); });
  EXPECT_EQ(out, text);
}

TEST_F(OlderLoggerTest, NullFormatIsRefused) {
  enable();
  const char *no_format = nullptr;
  std::string out = captured([&] { EXPECT_EQ(ZU_Log(1, no_format), -1); });
  EXPECT_EQ(out, "");
}

#endif

}  // namespace
