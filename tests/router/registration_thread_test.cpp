// The "RouterRegistration" thread: queued registration changes go out in
// batches of at most BUFFER_SIZE / 8 entries, a wake with nothing queued does
// not end it, and only the stop request does.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "registration_fixture.hpp"

namespace {

using namespace registration_test;

zu_router_configuration_structure queued_configuration(uint32_t buffer_size = 256) {
  auto configuration = node_configuration(3, buffer_size);
  configuration.ENABLE_PRIORITY_REGISTRATION = 0;
  return configuration;
}

// Runs the registration thread's body over a router made without its own
// thread, so that a test decides what is queued before it first looks.
class ManualThread {
 public:
  explicit ManualThread(ZU_Router_Type router) : router_(router) {
    ZU_Status status = 99;
    flag_ = ZU_Event_Flag_Create_Dynamic(nullptr, 0, 0, 0, &status);
    EXPECT_EQ(status, ZU_Status_SUCCESS);
  }
  ~ManualThread() {
    stop();
    router_->registration_flag = nullptr;
    EXPECT_EQ(ZU_Event_Flag_Delete(flag_), ZU_Status_SUCCESS);
  }
  void start() {
    router_->registration_flag = flag_;
    thread_ = std::thread([this] { result_ = qor_internal::router_registration_thread(router_); });
  }
  void stop() {
    if (!thread_.joinable()) return;
    ZU_Event_Flag_Set(flag_, qor_internal::kRegistrationStopBit);
    thread_.join();
  }
  bool running() const { return thread_.joinable(); }
  ZU_Event_Flag_Type flag() const { return flag_; }

 private:
  ZU_Router_Type router_;
  ZU_Event_Flag_Type flag_ = nullptr;
  std::thread thread_;
  unsigned result_ = 99;
};

struct BatchCase {
  uint32_t buffer_size;
  std::vector<std::vector<RegistrationEntry>> messages;
};

TEST(RegistrationThread, ChangesQueuedBeforeItLooksGoOutInBatches) {
  const BatchCase cases[] = {
      {256, {{reg(11), reg(12), reg(13)}}},
      {16, {{reg(11), reg(12)}, {reg(13)}}},
      {23, {{reg(11), reg(12)}, {reg(13)}}},
      {8, {{reg(11)}, {reg(12)}, {reg(13)}}},
  };
  for (const BatchCase &c : cases) {
    Node node(queued_configuration(c.buffer_size));
    Capture capture;
    TestStack stack(node, capture);
    ASSERT_EQ(stack.register_with(node), ZU_Status_SUCCESS);
    TestEndpoint a(node), b(node), d(node);
    ASSERT_EQ(ZU_Endpoint_Register(a, 11, nullptr), ZU_Status_SUCCESS);
    ASSERT_EQ(ZU_Endpoint_Register(b, 12, nullptr), ZU_Status_SUCCESS);
    ASSERT_EQ(ZU_Endpoint_Register(d, 13, nullptr), ZU_Status_SUCCESS);
    EXPECT_EQ(capture.count(), 0u) << "queued, not announced at once";

    ManualThread thread(node);
    thread.start();
    ASSERT_TRUE(router_test::eventually([&] { return capture.count() >= c.messages.size(); }));
    thread.stop();
    const auto frames = capture.frames();
    ASSERT_EQ(frames.size(), c.messages.size()) << "buffer size " << c.buffer_size;
    for (size_t i = 0; i < frames.size(); ++i) {
      EXPECT_EQ(frames[i].header.type, ROUTER_REGISTRATION_MESSAGE);
      EXPECT_TRUE(same_entries(entries_of(frames[i]), c.messages[i]))
          << "buffer size " << c.buffer_size << " message " << i << ": "
          << describe(entries_of(frames[i]));
    }
  }
}

// A register and a deregister of one label both go out, in order.
TEST(RegistrationThread, AnnouncesDeregistrationsToEveryStack) {
  Node node(queued_configuration());
  Capture first, second;
  TestStack one(node, first), two(node, second);
  ASSERT_EQ(one.register_with(node), ZU_Status_SUCCESS);
  ASSERT_EQ(two.register_with(node), ZU_Status_SUCCESS);
  TestEndpoint endpoint(node, nullptr, 4);
  ASSERT_EQ(ZU_Endpoint_Register(endpoint, 21, nullptr), ZU_Status_SUCCESS);
  ASSERT_EQ(ZU_Endpoint_Deregister(endpoint, 21), ZU_Status_SUCCESS);
  ManualThread thread(node);
  thread.start();
  ASSERT_TRUE(router_test::eventually([&] { return first.count() >= 1 && second.count() >= 1; }));
  thread.stop();
  for (Capture *capture : {&first, &second}) {
    const auto frames = capture->frames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_TRUE(same_entries(entries_of(frames[0]), {reg(21, 4), dereg(21, 4)}))
        << describe(entries_of(frames[0]));
  }
}

// Wakes with nothing queued, and bits that are not the thread's, leave it
// waiting; the next change is still announced.
TEST(RegistrationThread, SpuriousWakesDoNotEndIt) {
  Node node(queued_configuration());
  Capture capture;
  TestStack stack(node, capture);
  ASSERT_EQ(stack.register_with(node), ZU_Status_SUCCESS);
  ManualThread thread(node);
  thread.start();
  TestEndpoint endpoint(node);
  for (uint32_t bits : {qor_internal::kRegistrationWakeBit, 0x10u, qor_internal::kRegistrationWakeBit}) {
    ASSERT_EQ(ZU_Event_Flag_Set(thread.flag(), bits), ZU_Status_SUCCESS);
    // The thread consumes the wake and clears the bits before it sleeps again.
    ASSERT_TRUE(router_test::eventually([&] {
      uint32_t mask = 0xFFFF;
      ZU_Event_Flag_Peek_Mask(thread.flag(), &mask);
      return mask == 0;
    }));
  }
  ASSERT_EQ(ZU_Endpoint_Register(endpoint, 31, nullptr), ZU_Status_SUCCESS);
  ASSERT_TRUE(router_test::eventually([&] { return capture.count() == 1; }));
  EXPECT_TRUE(same_entries(entries_of(capture.frames()[0]), {reg(31)}));
  EXPECT_TRUE(thread.running());
}

// The router's own thread: it announces, and deleting the router stops it
// whether it waits or not.
TEST(RegistrationThread, RouterThreadAnnouncesAndStopsWithTheRouter) {
  auto configuration = queued_configuration();
  configuration.ENABLE_REGISTRATION_MESSAGES = 1;
  for (int round = 0; round < 3; ++round) {
    Node node(configuration);
    ASSERT_NE(node.get()->registration_thread, nullptr);
    Capture capture;
    TestStack stack(node, capture);
    ASSERT_EQ(stack.register_with(node), ZU_Status_SUCCESS);
    TestEndpoint endpoint(node);
    for (uint32_t label = 40; label < 45; ++label)
      ASSERT_EQ(ZU_Endpoint_Register(endpoint, label, nullptr), ZU_Status_SUCCESS);
    std::vector<RegistrationEntry> announced;
    ASSERT_TRUE(router_test::eventually([&] {
      announced.clear();
      for (const auto &frame : capture.frames())
        for (const RegistrationEntry &e : entries_of(frame)) announced.push_back(e);
      return announced.size() >= 5;
    }));
    EXPECT_TRUE(same_entries(announced, {reg(40), reg(41), reg(42), reg(43), reg(44)}))
        << describe(announced);
    // A spurious wake on the router's own flag.
    ASSERT_EQ(ZU_Event_Flag_Set(node.get()->registration_flag, qor_internal::kRegistrationWakeBit),
              ZU_Status_SUCCESS);
    ASSERT_EQ(ZU_Endpoint_Register(endpoint, 50, nullptr), ZU_Status_SUCCESS);
    ASSERT_TRUE(router_test::eventually([&] {
      size_t total = 0;
      for (const auto &frame : capture.frames()) total += entries_of(frame).size();
      return total == 6;
    }));
    // Deleting the endpoint queues its deregistrations; they go out before
    // the stack goes away, and then the router's delete ends the thread.
    ASSERT_EQ(endpoint.remove(), ZU_Status_SUCCESS);
    ASSERT_TRUE(router_test::eventually([&] {
      size_t total = 0;
      for (const auto &frame : capture.frames()) total += entries_of(frame).size();
      return total == 12;
    }));
  }
}

// An announcement made under the router mutex never waits for a buffer: with
// the stack's pool exhausted the registering call returns at once (nothing
// goes down the stack), and the next one goes out once a buffer is back.
TEST(RegistrationAnnouncement, AnExhaustedPoolDoesNotHoldTheRouter) {
  Node node(node_configuration(3));
  Capture capture;
  TestStack stack(node, capture, 1);
  ASSERT_EQ(stack.register_with(node), ZU_Status_SUCCESS);
  const size_t before = capture.count();
  routerProtocolHeaderStructure *taken = ZU_Router_Buffer_Obtain(stack.pool(), 0);
  ASSERT_NE(taken, nullptr);
  TestEndpoint endpoint(node);
  std::atomic<bool> returned{false};
  std::thread registering([&] {
    ZU_Endpoint_Register(endpoint, 61, nullptr);
    returned.store(true);
  });
  EXPECT_TRUE(router_test::eventually([&] { return returned.load(); }, std::chrono::seconds(10)));
  ZU_Router_Buffer_Release(taken);  // lets a waiting announcement go, should there be one
  registering.join();
  EXPECT_EQ(capture.count(), before);
  ASSERT_EQ(ZU_Endpoint_Register(endpoint, 62, nullptr), ZU_Status_SUCCESS);
  ASSERT_TRUE(router_test::eventually([&] { return capture.count() > before; }));
  bool announced = false;
  for (const auto &frame : capture.frames())
    for (const RegistrationEntry &e : entries_of(frame)) announced = announced || e.label == 62;
  EXPECT_TRUE(announced);
}

}  // namespace
