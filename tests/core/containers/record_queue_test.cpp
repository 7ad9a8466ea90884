// Record queue: the room rules at each position, the wrap marker, the full
// log line, refusal of invalid queues, a model check, and writers and a
// reader on separate threads.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/containers/buffers/record_queue.hpp"
#include "core/objects/zu_log_internal.hpp"
#include "qor/zu_log.h"

namespace {

using namespace qor_internal;

struct Queue {
  explicit Queue(uint32_t size) : queue(record_queue_Create(size)) {}
  ~Queue() { record_queue_Destroy(queue); }
  record_queue *queue;
};

bool write(record_queue *queue, const std::string &data) {
  void *at = record_queue_Reserve(queue, static_cast<uint32_t>(data.size()));
  if (at == nullptr) return false;
  std::memcpy(at, data.data(), data.size());
  EXPECT_EQ(record_queue_Commit(queue), 0);
  return true;
}

std::string read(record_queue *queue) {
  auto *data = static_cast<uint8_t *>(record_queue_Oldest(queue));
  if (data == nullptr) return "<none>";
  uint32_t length;
  std::memcpy(&length, data - 4, sizeof length);
  std::string text(reinterpret_cast<char *>(data), length);
  EXPECT_EQ(record_queue_Release(queue), 0);
  return text;
}

uint32_t word_at(const record_queue *queue, uint32_t at) {
  uint32_t word;
  std::memcpy(&word, queue->buffer + at, sizeof word);
  return word;
}

TEST(RecordQueue, RecordsLeaveInArrivalOrder) {
  Queue q(128);
  ASSERT_NE(q.queue, nullptr);
  EXPECT_EQ(record_queue_Is_Valid(q.queue), 1);
  EXPECT_EQ(q.queue->ready, kRecordQueueReady);
  for (const char *text : {"one", "two", "three", ""}) ASSERT_TRUE(write(q.queue, text));
  EXPECT_EQ(q.queue->count, 4u);
  EXPECT_EQ(read(q.queue), "one");
  EXPECT_EQ(read(q.queue), "two");
  EXPECT_EQ(read(q.queue), "three");
  EXPECT_EQ(read(q.queue), "");
  EXPECT_EQ(read(q.queue), "<none>");
  EXPECT_EQ(record_queue_Release(q.queue), -1);
}

TEST(RecordQueue, RoomRulesAtEachPosition) {
  constexpr int kRead = -1;
  struct Case {
    const char *name;
    std::vector<int> script;  // data lengths written, kRead releases the oldest
    uint32_t length;          // then this one is asked for
    int room;
    uint32_t write_after;  // where the write position ends up
  };
  // Buffer of 64 bytes; a record takes its length + 4.
  const Case cases[] = {
      {"empty: length + 8 fits", {}, 56, 1, 0},
      {"empty: length + 8 beyond the end", {}, 57, 0, 0},
      {"empty again: positions go back to the start", {20, 20, kRead, kRead}, 56, 1, 0},
      {"ahead of the read position: 4 bytes stay free at the end", {20, 20}, 8, 1, 48},
      {"ahead of the read position: fewer than 4 would stay", {20, 20}, 9, 0, 48},
      {"wraps when the start has room", {20, 20, kRead}, 16, 1, 0},
      {"no wrap when the gap at the start would close", {20, 20, kRead}, 20, 0, 48},
      {"behind the read position", {20, 20, 8, kRead, kRead, 16}, 23, 1, 20},
      {"behind the read position, gap would close", {20, 20, 8, kRead, kRead, 16}, 24, 0, 20},
  };
  for (const Case &c : cases) {
    Queue q(64);
    ASSERT_NE(q.queue, nullptr);
    for (int step : c.script) {
      if (step == kRead)
        ASSERT_NE(read(q.queue), "<none>") << c.name;
      else
        ASSERT_TRUE(write(q.queue, std::string(static_cast<size_t>(step), 'w'))) << c.name;
    }
    EXPECT_EQ(record_queue_Has_Room(q.queue, c.length), c.room) << c.name;
    EXPECT_EQ(q.queue->write, c.write_after) << c.name;
  }
}

TEST(RecordQueue, WrapMarkerSendsTheReaderToTheStart) {
  Queue q(64);
  ASSERT_NE(q.queue, nullptr);
  ASSERT_TRUE(write(q.queue, std::string(20, 'a')));  // 0..24
  ASSERT_TRUE(write(q.queue, std::string(20, 'b')));  // 24..48
  EXPECT_EQ(read(q.queue), std::string(20, 'a'));
  ASSERT_TRUE(write(q.queue, std::string(16, 'c')));  // no room at 48: marker, then 0..20
  EXPECT_EQ(word_at(q.queue, 48), kRecordQueueWrap);
  EXPECT_EQ(word_at(q.queue, 0), 16u);
  EXPECT_EQ(read(q.queue), std::string(20, 'b'));
  EXPECT_EQ(read(q.queue), std::string(16, 'c'));
  EXPECT_EQ(word_at(q.queue, 48), 0u);  // the marker was consumed
  EXPECT_EQ(q.queue->read, 20u);
}

TEST(RecordQueue, FullQueueLogsAndReleasesTheMutex) {
  disable_logger();
  testing::internal::CaptureStdout();
  ZU_Enable_Logger();
  ZU_Set_Log_Level(1);
  Queue q(64);
  ASSERT_NE(q.queue, nullptr);
  ASSERT_TRUE(write(q.queue, std::string(20, 'a')));
  ASSERT_TRUE(write(q.queue, std::string(20, 'b')));
  // 9 bytes behind 48 would leave 3 at the end, and the start is taken.
  EXPECT_EQ(record_queue_Reserve(q.queue, 9), nullptr);
  const std::string out = testing::internal::GetCapturedStdout();
  disable_logger();
  EXPECT_NE(out.find("\nThrowing Data away QUEUE FULL!"), std::string::npos) << out;
  // The mutex was given back: another thread can still use the queue.
  std::thread reader([&] { EXPECT_EQ(read(q.queue), std::string(20, 'a')); });
  reader.join();
  EXPECT_EQ(q.queue->count, 1u);
}

TEST(RecordQueue, InvalidQueuesAreRefused) {
  record_queue not_ready{};
  for (record_queue *queue : {static_cast<record_queue *>(nullptr), &not_ready}) {
    EXPECT_EQ(record_queue_Is_Valid(queue), 0);
    EXPECT_EQ(record_queue_Reserve(queue, 4), nullptr);
    EXPECT_EQ(record_queue_Commit(queue), -1);
    EXPECT_EQ(record_queue_Oldest(queue), nullptr);
    EXPECT_EQ(record_queue_Release(queue), -1);
    EXPECT_EQ(record_queue_Has_Room(queue, 4), 0);
    EXPECT_EQ(record_queue_Destroy(queue), -1);
  }
  Queue tiny(0);
  ASSERT_NE(tiny.queue, nullptr);
  EXPECT_EQ(record_queue_Has_Room(tiny.queue, 0), 0);
  Queue q(64);
  ASSERT_NE(q.queue, nullptr);
  EXPECT_EQ(record_queue_Has_Room(q.queue, 0xFFFFFFFFu), 0);  // length + 8 would wrap
}

TEST(RecordQueue, MatchesAFifoModel) {
  for (uint32_t size : {31u, 64u, 100u, 257u}) {
    Queue q(size);
    ASSERT_NE(q.queue, nullptr);
    std::deque<std::string> model;
    std::mt19937 random(size);
    disable_logger();  // refusals log; nothing is written without a logger
    for (int step = 0; step < 20000; ++step) {
      if (random() % 2 == 0) {
        std::string data(random() % (size / 3), '\0');
        for (char &c : data) c = static_cast<char>(random());
        if (write(q.queue, data)) model.push_back(data);
      } else {
        const std::string got = read(q.queue);
        if (model.empty()) {
          ASSERT_EQ(got, "<none>");
        } else {
          ASSERT_EQ(got, model.front()) << size << " step " << step;
          model.pop_front();
        }
      }
      ASSERT_EQ(q.queue->count, model.size());
      ASSERT_LE(q.queue->write, size);
      ASSERT_LE(q.queue->read, size);
    }
  }
}

TEST(RecordQueue, WritersAndAReaderOnTheirOwnThreads) {
  Queue q(512);
  ASSERT_NE(q.queue, nullptr);
  disable_logger();
  constexpr uint32_t kPerWriter = 2000;
  auto writer = [&](uint8_t id) {
    for (uint32_t n = 0; n < kPerWriter;) {
      void *at = record_queue_Reserve(q.queue, 8);
      if (at == nullptr) {
        std::this_thread::yield();
        continue;
      }
      const uint32_t record[2] = {id, n};
      std::memcpy(at, record, sizeof record);
      record_queue_Commit(q.queue);
      ++n;
    }
  };
  std::vector<uint32_t> next_expected(2, 0);
  std::thread first(writer, 0);
  std::thread second(writer, 1);
  uint32_t received = 0;
  while (received < 2 * kPerWriter) {
    auto *data = static_cast<uint8_t *>(record_queue_Oldest(q.queue));
    if (data == nullptr) {
      std::this_thread::yield();
      continue;
    }
    uint32_t record[2];
    std::memcpy(record, data, sizeof record);
    ASSERT_LT(record[0], 2u);
    ASSERT_EQ(record[1], next_expected[record[0]]++);  // each writer's records in order
    ASSERT_EQ(record_queue_Release(q.queue), 0);
    ++received;
  }
  first.join();
  second.join();
  EXPECT_EQ(q.queue->count, 0u);
}

}  // namespace
