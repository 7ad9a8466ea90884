// The MQ media binding against a plain SOCK_SEQPACKET peer: frames up to the
// MTU cross both ways, longer ones are refused or dropped whole, either side
// that goes and comes back is heard again, and the binding's thread,
// buffers and queue follow their rules.
#include <gtest/gtest.h>
#include <time.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "bindings/mq/mq_test_support.hpp"

namespace {

using namespace mq_test;
using namespace std::chrono_literals;

struct Linked {
  std::unique_ptr<Stack> stack;
  std::unique_ptr<PlainPeer> peer;
};

// An enabled stack and its plain peer, connected both ways.
Linked linked(Configuration configuration = {}, Stack::Options options = {}) {
  Linked pair;
  pair.peer = std::make_unique<PlainPeer>(configuration);
  pair.stack = std::make_unique<Stack>(std::move(configuration), options);
  EXPECT_EQ(pair.stack->initialize_status(), ZU_Status_SUCCESS);
  EXPECT_EQ(pair.stack->enable(), ZU_Status_SUCCESS);
  EXPECT_TRUE(pair.peer->connect());
  return pair;
}

// A peer that reads nothing fills the pipe and then the transmit queue:
// transmit answers "pending" (offer it again), and once the peer reads, the
// frames go on in order.
TEST(MqBinding, AFullTransmitQueueIsPendingUntilThePeerReads) {
  Stack::Options options;
  options.buffers = 64;
  Linked pair = linked(Configuration{}, options);
  uint32_t sent = 0;
  ZU_Status result = ZU_Status_SUCCESS;
  for (; sent < 100000; ++sent) {
    result = pair.stack->send(pattern(256, static_cast<uint8_t>(sent)));
    if (result != ZU_Status_SUCCESS) break;
  }
  EXPECT_EQ(result, ZU_Protocol_Operation_Pending);
  for (uint32_t i = 0; i < sent; ++i) {
    std::vector<uint8_t> got;
    ASSERT_TRUE(pair.peer->receive(&got)) << i;
    ASSERT_EQ(got, pattern(256, static_cast<uint8_t>(i))) << i;
  }
  EXPECT_TRUE(eventually([&] {
    return pair.stack->send(pattern(256, 7)) == ZU_Status_SUCCESS;
  }));
}

TEST(MqBinding, FramesUpToTheMtuCrossBothWaysAndOneMoreIsRefused) {
  Stack::Options options;
  options.buffer_size = 1024;  // room for the frame over the MTU
  Linked pair = linked(Configuration{}, options);
  const uint32_t mtu = pair.stack->configuration().mtu;
  size_t arrived = 0;
  for (const uint32_t size : {1u, 100u, mtu - 1, mtu}) {
    SCOPED_TRACE(size);
    const std::vector<uint8_t> frame = pattern(size, static_cast<uint8_t>(size));
    ASSERT_EQ(pair.stack->send(frame), ZU_Status_SUCCESS);
    std::vector<uint8_t> got;
    ASSERT_TRUE(pair.peer->receive(&got));
    EXPECT_EQ(got, frame);
    ASSERT_TRUE(pair.peer->send(frame));
    ASSERT_TRUE(pair.stack->recorder().wait_for(++arrived));
    EXPECT_EQ(pair.stack->recorder().frames().back().data, frame);
  }
  // One byte over the MTU: 2, and the buffer stays with the caller (the
  // helper releases it).
  EXPECT_EQ(pair.stack->send(pattern(mtu + 1, 0)), ZU_Status_PORT_ERROR);
  std::vector<uint8_t> got;
  EXPECT_FALSE(pair.peer->receive(&got, 100ms));
  EXPECT_EQ(pair.stack->counters().delivered, arrived);
}

TEST(MqBinding, APeerMessageOverTheMtuIsDroppedWholeAndTheNextArrivesIntact) {
  Linked pair = linked();
  const uint32_t mtu = pair.stack->configuration().mtu;
  ASSERT_TRUE(pair.peer->send(pattern(mtu + 1, 1)));
  ASSERT_TRUE(pair.peer->send(pattern(3 * mtu + 7, 2)));  // never delivered in parts
  const std::vector<uint8_t> intact = pattern(40, 3);
  ASSERT_TRUE(pair.peer->send(intact));
  ASSERT_TRUE(pair.stack->recorder().wait_for(1));
  EXPECT_FALSE(pair.stack->recorder().wait_for(2, 100ms));
  EXPECT_EQ(pair.stack->recorder().frames()[0].data, intact);
  EXPECT_EQ(pair.stack->counters().oversized, 2u);
}

// The peer process ends and a new one starts under the same names: the
// binding's writer accepts it, its receive thread finds the new pipe, and a
// frame sent while nobody was there goes to the newcomer.
TEST(MqBinding, APeerThatRestartsIsHeardAgainBothWays) {
  Linked pair = linked();
  ASSERT_TRUE(pair.peer->send({1}));
  ASSERT_TRUE(pair.stack->recorder().wait_for(1));
  for (int restart = 1; restart <= 2; ++restart) {
    SCOPED_TRACE(restart);
    pair.peer->vanish();
    const std::vector<uint8_t> while_away = pattern(30, static_cast<uint8_t>(restart));
    ASSERT_EQ(pair.stack->send(while_away), ZU_Status_SUCCESS);
    ASSERT_TRUE(eventually([&] {
      return pair.stack->counters().peer_losses >= static_cast<uint64_t>(restart);
    }));
    pair.peer->listen_again();
    ASSERT_TRUE(pair.peer->connect());
    std::vector<uint8_t> got;
    ASSERT_TRUE(pair.peer->receive(&got));
    EXPECT_EQ(got, while_away);
    ASSERT_TRUE(pair.peer->send({static_cast<uint8_t>(10 + restart)}));
    ASSERT_TRUE(pair.stack->recorder().wait_for(1 + static_cast<size_t>(restart)));
    EXPECT_EQ(pair.stack->recorder().frames().back().data,
              std::vector<uint8_t>{static_cast<uint8_t>(10 + restart)});
  }
  EXPECT_TRUE(qor_internal::mq_binding_receiving(pair.stack->binding()));
}

// The binding's own side restarting: disable closes the queue (the local
// pipe goes), enable makes it again and the peer finds it.
TEST(MqBinding, DisableClosesTheQueueAndEnableMakesItAgain) {
  Linked pair = linked();
  const std::string local = pair.stack->configuration().local;
  EXPECT_TRUE(pipe_exists(local));
  ASSERT_EQ(pair.stack->disable(), ZU_Status_SUCCESS);
  EXPECT_FALSE(pipe_exists(local));
  EXPECT_FALSE(qor_internal::mq_binding_has_queue(pair.stack->binding()));
  EXPECT_EQ(pair.stack->send({1}), ZU_Status_DISABLED);
  std::vector<uint8_t> got;
  EXPECT_FALSE(pair.peer->receive(&got, 50ms));  // the peer sees the hang-up

  ASSERT_EQ(pair.stack->enable(), ZU_Status_SUCCESS);
  EXPECT_TRUE(pipe_exists(local));
  pair.peer->vanish();
  pair.peer->listen_again();
  ASSERT_TRUE(pair.peer->connect());
  ASSERT_EQ(pair.stack->send({7, 7}), ZU_Status_SUCCESS);
  ASSERT_TRUE(pair.peer->receive(&got));
  EXPECT_EQ(got, (std::vector<uint8_t>{7, 7}));
  ASSERT_TRUE(pair.peer->send({8}));
  ASSERT_TRUE(pair.stack->recorder().wait_for(1));
}

TEST(MqBinding, EnableRefusesAPoolWithoutABufferOfTheMtu) {
  Configuration configuration;
  Stack::Options options;
  options.buffer_size = configuration.mtu - 1;
  Stack stack(configuration, options);
  EXPECT_EQ(stack.enable(), ZU_Status_TOO_BIG);
  EXPECT_FALSE(qor_internal::mq_binding_receiving(stack.binding()));
}

TEST(MqBinding, AMessageThatFindsNoBufferIsDroppedCountedAndTheThreadGoesOn) {
  Stack::Options options;
  options.buffers = 1;
  Linked pair = linked(Configuration{}, options);
  routerProtocolHeaderStructure *held = ZU_Router_Buffer_Obtain(pair.stack->pool(), 1);
  ASSERT_NE(held, nullptr);
  ASSERT_TRUE(pair.peer->send({1, 2, 3}));
  ASSERT_TRUE(eventually([&] { return pair.stack->counters().no_buffer == 1; }));
  ZU_Router_Buffer_Release(held);
  ASSERT_TRUE(pair.peer->send({4, 5}));
  ASSERT_TRUE(pair.stack->recorder().wait_for(1));
  EXPECT_EQ(pair.stack->recorder().frames()[0].data, (std::vector<uint8_t>{4, 5}));
}

// Every failed initialize closes what it made: the names are free again.
TEST(MqBinding, FailedInitializeLeavesNothingOpen) {
  const size_t open_before = qor_internal::mq_binding_queues_open();
  Configuration holder;
  Stack first(holder);
  ASSERT_EQ(first.initialize_status(), ZU_Status_SUCCESS);
  struct Case {
    const char *label;
    std::function<void(Configuration &)> change;
    ZU_Status expected;
  } cases[] = {
      {"local pipe in use", [&](Configuration &c) { c.local = holder.local; },
       ZU_Status_PORT_ERROR},
      {"name too long", [](Configuration &c) { c.remote = std::string(port_MQ_NAME_MAX + 1, 'n'); },
       ZU_Status_PORT_ERROR},
      {"empty name", [](Configuration &c) { c.local.clear(); }, ZU_Status_PORT_ERROR},
      {"more than a pipe carries", [](Configuration &c) { c.mtu = 64u << 20; },
       ZU_Status_PORT_ERROR},
      {"MTU 0", [](Configuration &c) { c.mtu = 0; }, ZU_Status_INVALID_PARAMETER},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    Configuration configuration;
    c.change(configuration);
    std::string log;
    std::unique_ptr<Stack> stack;
    Stack::Options options;
    options.buffer_size = 64;
    log = logged([&] { stack = std::make_unique<Stack>(configuration, options); }, 8);
    EXPECT_EQ(stack->initialize_status(), c.expected);
    EXPECT_EQ(stack->binding(), nullptr);
    if (c.expected == ZU_Status_PORT_ERROR) {
      EXPECT_EQ(log, "Mq Create FAILED\n");
    }
    EXPECT_EQ(qor_internal::mq_binding_queues_open(), open_before + 1);  // the holder's
    if (!configuration.local.empty() && configuration.local != holder.local) {
      EXPECT_FALSE(pipe_exists(configuration.local));
    }
  }
  EXPECT_TRUE(pipe_exists(holder.local));
}

double process_cpu_ms() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// Without a peer the thread only tries to connect once per delay; a peer
// that comes later is found without any call.
TEST(MqBinding, NoPeerCostsNoProcessorAndALatePeerIsFound) {
  Configuration configuration;
  configuration.receive_delay = 20;
  Stack stack(configuration);
  ASSERT_EQ(stack.enable(), ZU_Status_SUCCESS);
  const double before = process_cpu_ms();
  std::this_thread::sleep_for(500ms);  // the idle time under test
  EXPECT_LT(process_cpu_ms() - before, 100.0) << "the receive thread spins without a peer";
  PlainPeer peer(configuration);
  ASSERT_TRUE(peer.connect());
  ASSERT_TRUE(peer.send({9}));
  ASSERT_TRUE(stack.recorder().wait_for(1));
}

TEST(MqBinding, DeletingAnEnabledBindingStopsItsThreadAndClosesItsQueue) {
  const size_t open_before = qor_internal::mq_binding_queues_open();
  Linked pair = linked();
  const std::string local = pair.stack->configuration().local;
  EXPECT_EQ(ZU_Router_Protocol_Delete(pair.stack->binding()), ZU_Status_SUCCESS);
  EXPECT_EQ(qor_internal::mq_binding_queues_open(), open_before);
  EXPECT_FALSE(pipe_exists(local));
  EXPECT_EQ(ZU_Router_Protocol_Delete(pair.stack->top()), ZU_Status_SUCCESS);
  pair.stack->forget_layers();
}

TEST(MqBinding, ReceiveOperationRefusesEveryBuffer) {
  Stack stack;
  routerProtocolHeaderStructure *buffer = ZU_Router_Buffer_Obtain(stack.pool(), 1);
  ASSERT_NE(buffer, nullptr);
#if QOR_OLDER_EDITION
  EXPECT_EQ(zu_get_media_binding_mq()->receive(stack.binding(), buffer), ZU_Status_PORT_ERROR);
#else
  EXPECT_EQ(zu_get_media_binding_mq()->receive(stack.binding(), buffer),
            ZU_Status_WRONG_DIRECTION);
#endif
  ZU_Router_Buffer_Release(buffer);
}

// A data size beyond the buffer, and a full queue: refused, the buffer
// stays with the caller.
TEST(MqBinding, TransmitRefusalsLeaveTheBufferWithTheCaller) {
  Stack stack;  // enabled, but no peer: the queue fills
  ASSERT_EQ(stack.enable(), ZU_Status_SUCCESS);
  routerProtocolHeaderStructure *buffer = ZU_Router_Buffer_Obtain(stack.pool(), 4);
  ASSERT_NE(buffer, nullptr);
  buffer->data_size = buffer->capacity + 1;
  EXPECT_EQ(ZU_Router_Protocol_Transmit(stack.binding(), buffer), ZU_Status_PORT_ERROR);
  buffer->data_size = 4;
  int sent = 0;
  while (ZU_Router_Protocol_Transmit(stack.binding(), buffer) == ZU_Status_SUCCESS) {
    ++sent;
    buffer = ZU_Router_Buffer_Obtain(stack.pool(), 4);
    ASSERT_NE(buffer, nullptr);
  }
  EXPECT_EQ(sent, 8);  // the queue's slots, waiting for a peer
  EXPECT_EQ(buffer->data_size, 4u);
  ZU_Router_Buffer_Release(buffer);
}

#if !QOR_OLDER_EDITION
// A top layer that holds the receive thread until the test lets it go.
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  bool entered = false;
  bool open = false;
};

TEST(MqBinding, AThreadHeldPastTheJoinLimitKeepsTheQueueAndClosesItWhenItEnds) {
  Gate gate;
  udp_test::Handler hold = [&](routerProtocolHeaderStructure *buffer) {
    std::unique_lock lock(gate.mutex);
    gate.entered = true;
    gate.changed.notify_all();
    gate.changed.wait(lock, [&] { return gate.open; });
    ZU_Router_Buffer_Release(buffer);
    return ZU_Status_SUCCESS;
  };
  const size_t open_before = qor_internal::mq_binding_queues_open();
  Stack::Options options;
  options.top_module = udp_test::scripted_layer_operations();
  options.top_configuration = &hold;
  Linked pair = linked(Configuration{}, options);
  ASSERT_TRUE(pair.peer->send({1}));
  {
    std::unique_lock lock(gate.mutex);
    ASSERT_TRUE(gate.changed.wait_for(lock, 20s, [&] { return gate.entered; }));
  }
  EXPECT_EQ(pair.stack->disable(), ZU_Status_TIMEOUT);
  EXPECT_EQ(qor_internal::mq_binding_queues_open(), open_before + 1);  // the thread's
  {
    std::lock_guard lock(gate.mutex);
    gate.open = true;
  }
  gate.changed.notify_all();
  EXPECT_TRUE(eventually([&] { return qor_internal::mq_binding_queues_open() == open_before; }));
  EXPECT_FALSE(pipe_exists(pair.stack->configuration().local));
}
#endif

TEST(MqBinding, LogLinesOfTheLifecycleAndDumpsOfThirtyTwoBytesARow) {
  Configuration configuration;
  configuration.send_switch = 1;
  configuration.receive_switch = 1;
  PlainPeer peer(configuration);
  std::unique_ptr<Stack> stack;
  Stack::Options options;
  options.buffer_size = 1024;  // room for the frame over the MTU
  EXPECT_EQ(logged([&] {
              stack = std::make_unique<Stack>(configuration, options);
              EXPECT_EQ(stack->enable(), ZU_Status_SUCCESS);
            }),
            "Initialize Mq Media Binding\nEnable Mq Media Binding\n");
  ASSERT_TRUE(peer.connect());
  std::vector<uint8_t> frame(40);
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i);
  EXPECT_EQ(logged([&] { EXPECT_EQ(stack->send(frame), ZU_Status_SUCCESS); }),
            "Shared Memory TX: 00 01 02 03 04 05 06 07  08 09 0A 0B 0C 0D 0E 0F 10 11 12 13 14 "
            "15 16 17 18 19 1A 1B 1C 1D 1E 1F \n20 21 22 23 24 25 26 27  \n");
  EXPECT_EQ(logged([&] { EXPECT_EQ(stack->send(pattern(513, 0)), ZU_Status_PORT_ERROR); }),
            "Failed to send 513 bytes, MAX MTU Size is 512 bytes\n");
  EXPECT_EQ(logged([&] {
              ASSERT_TRUE(peer.send({0xA, 0xB}));
              ASSERT_TRUE(stack->recorder().wait_for(1));
            }),
            "Shared Memory RX: 0A 0B \n");
  EXPECT_EQ(logged([&] { EXPECT_EQ(stack->disable(), ZU_Status_SUCCESS); }),
            "Disable Mq Media Binding\nClosed Shared Media Binding 0\n");
  EXPECT_EQ(logged([&] { EXPECT_EQ(ZU_Router_Protocol_Delete(stack->binding()), ZU_Status_SUCCESS); }),
            "Delete Mq Media Binding\n");
  EXPECT_EQ(ZU_Router_Protocol_Delete(stack->top()), ZU_Status_SUCCESS);
  stack->forget_layers();
}

}  // namespace
