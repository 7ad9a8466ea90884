// Two routers in one process, joined by two protocol stacks whose lower
// layers are protocol modules written in C++: a tracer that counts what
// passes, and a link that carries frames to the other stack through a worker
// thread of its own. Start-up and shut-down use the C calls; everything in
// between uses only the classes: a sensor endpoint on the first router sends
// readings (a CMessage subclass) until the display on the second router
// acknowledges each one, and the display's thread waits on a CEventFlag hub
// fed by its endpoint and a periodic CTimer.
#include <qor/qor.hpp>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <deque>
#include <vector>

namespace {

constexpr uint32_t kReadingLabel = 0x100;
constexpr uint32_t kAckLabel = 0x200;
constexpr uint32_t kReadings = 10;
#if QOR_OLDER_EDITION
constexpr int kPriority = 128;
#else
constexpr int kPriority = 0;
#endif

char *name(const char *text) { return const_cast<char *>(text); }

// ---- the message ------------------------------------------------------------------

class Reading : public CMessage {
 public:
  explicit Reading(uint32_t label) : CMessage(sizeof(Reading), label, 1) {}
  uint32_t sequence = 0;
  uint32_t value = 0;
};

// ---- protocol modules -------------------------------------------------------------

// Passes every buffer on and counts them.
class Tracer : public cppProtocolModule {
 public:
  ZU_Status transmit(routerProtocolHeaderStructure *buffer) override {
    ++down;
    return cppProtocolModuleTransmit(layer, buffer);
  }
  ZU_Status receive(routerProtocolHeaderStructure *buffer) override {
    ++up;
    return cppProtocolModuleReceive(layer, buffer);
  }
  std::atomic<unsigned> down{0}, up{0};
};

class Link;

// Hands the frames queued for a link up its stack.
class LinkWorker : public CThread {
 public:
  explicit LinkWorker(Link &link) : link_(link) {}
  ~LinkWorker() override { join_thread(); }  // the body uses the link: it ends first
  int threadBody(void *) override;

 private:
  Link &link_;
};

// The bottom of a stack: a frame sent down is copied into the peer link's
// queue, whose worker passes it up the peer's stack.
class Link : public cppProtocolModule {
 public:
  Link()
      : guard_(name(nullptr), 0, qorMutex::STATE_UNLOCKED, qorMutex::PRIORITY_LIBRARY, 0),
        wake_(name(nullptr), 0, 0, 0),
        worker_(*this) {}
  void connect(Link &peer) { peer_ = &peer; }

  ZU_Status enable() override {
    stopping_ = false;
    return worker_.start(nullptr, kPriority, 0, "LinkWorker");
  }
  ZU_Status disable() override {
    guard_.lock(QOR_WAIT_FOREVER);
    stopping_ = true;
    guard_.unlock();
    wake_.set(kWake);
    return worker_.join_thread();
  }
  ZU_Status transmit(routerProtocolHeaderStructure *buffer) override {
    const uint8_t *data = ZU_Router_Buffer_Get_Buffer(buffer);
    std::vector<uint8_t> frame(sizeof buffer->router_header + buffer->data_size);
    std::memcpy(frame.data(), &buffer->router_header, sizeof buffer->router_header);
    if (buffer->data_size != 0)
      std::memcpy(frame.data() + sizeof buffer->router_header, data, buffer->data_size);
    ZU_Router_Buffer_Release(buffer);  // taken over: the copy travels
    if (peer_ != nullptr) peer_->arrive(std::move(frame));
    return ZU_Status_SUCCESS;
  }

 private:
  friend class LinkWorker;
  static constexpr uint32_t kWake = 0x1;

  void arrive(std::vector<uint8_t> frame) {
    guard_.lock(QOR_WAIT_FOREVER);
    frames_.push_back(std::move(frame));
    guard_.unlock();
    wake_.set(kWake);
  }
  // Takes the next frame; false once the link stops.
  bool next(std::vector<uint8_t> &frame) {
    for (;;) {
      guard_.lock(QOR_WAIT_FOREVER);
      const bool stop = stopping_;
      const bool have = !frames_.empty();
      if (have) {
        frame = std::move(frames_.front());
        frames_.pop_front();
      }
      guard_.unlock();
      if (stop) return false;
      if (have) return true;
      uint32_t seen = 0;
      wake_.wait(kWake, kWake, qorEventFlag::WAIT_FOR_ANY, 100, seen);
    }
  }
  void deliver(const std::vector<uint8_t> &frame) {
    const uint32_t data_size =
        static_cast<uint32_t>(frame.size() - sizeof(zu_router_message_header_structure));
    routerProtocolHeaderStructure *buffer = ZU_Router_Buffer_Obtain(pool, data_size);
    if (buffer == nullptr) return;  // no room: the frame is lost, as on a medium
    std::memcpy(&buffer->router_header, frame.data(), sizeof buffer->router_header);
    if (data_size != 0)
      std::memcpy(ZU_Router_Buffer_Get_Buffer(buffer), frame.data() + sizeof buffer->router_header,
                  data_size);
    if (cppProtocolModuleReceive(layer, buffer) != ZU_Status_SUCCESS)
      ZU_Router_Buffer_Release(buffer);
  }

  qorMutex guard_;
  qorEventFlag wake_;
  std::deque<std::vector<uint8_t>> frames_;  // under guard_
  bool stopping_ = false;                    // under guard_
  Link *peer_ = nullptr;
  LinkWorker worker_;
};

int LinkWorker::threadBody(void *) {
  std::vector<uint8_t> frame;
  while (link_.next(frame)) link_.deliver(frame);
  return 0;
}

// ---- the display ----------------------------------------------------------------

// Waits on the hub: readings from the endpoint are acknowledged, the
// timer's heartbeats counted.
class Display : public CThread {
 public:
  explicit Display(ZU_Router_Type router)
      : endpoint_(sizeof(Reading), 16, "display", 0, router), heartbeat_(CTimer::PERIODIC_TIMER) {}
  ~Display() override { join_thread(); }

  ZU_Status prepare() {
    ZU_Status status = endpoint_.Register(kReadingLabel, nullptr);
    if (status == ZU_Status_SUCCESS)
      status = hub_.associate(endpoint_, qorEndpoint::MESSAGE_DELIVERED, reading_bit_);
    if (status == ZU_Status_SUCCESS) status = hub_.associate(heartbeat_);
    if (status == ZU_Status_SUCCESS) status = heartbeat_.start(50, qorClockHandler::MILLISECONDS);
    return status;
  }
  int threadBody(void *) override {
    const uint32_t heartbeat_bit = heartbeat_.getMask();
    uint32_t acknowledged = 0;
    while (acknowledged < kReadings) {
      uint32_t seen = 0;
      if (hub_.wait(reading_bit_ | heartbeat_bit, reading_bit_ | heartbeat_bit,
                    qorEventFlag::WAIT_FOR_ANY, 30000, seen) != ZU_Status_SUCCESS)
        return 1;
      if ((seen & heartbeat_bit) != 0) ++heartbeats_;
      Reading reading(0), ack(kAckLabel);
      while (endpoint_.receive(reading) == ZU_Status_SUCCESS) {
        if (reading.sequence == acknowledged) {
          std::printf("display: reading %u = %u\n", reading.sequence, reading.value);
          ++acknowledged;
        }
        ack.sequence = reading.sequence;
        endpoint_.send(ack, 0);
      }
    }
    heartbeat_.stop();
    done_ = true;
    return 0;
  }
  bool done() const { return done_; }
  unsigned heartbeats() const { return heartbeats_; }

 private:
  // The hub goes last: the endpoint and the timer stop reporting to it first.
  CEventFlag hub_;
  CEndpoint endpoint_;
  CTimer heartbeat_;
  uint32_t reading_bit_ = 0;
  unsigned heartbeats_ = 0;
  std::atomic<bool> done_{false};
};

// ---- the sensor -----------------------------------------------------------------

// Sends each reading until the display acknowledges it.
class Sensor : public CThread {
 public:
  explicit Sensor(ZU_Router_Type router) : endpoint_(sizeof(Reading), 16, "sensor", 0, router) {}
  ~Sensor() override { join_thread(); }
  ZU_Status prepare() { return endpoint_.Register(kAckLabel, nullptr); }
  int threadBody(void *) override {
    Reading reading(kReadingLabel), ack(0);
    for (uint32_t sequence = 0; sequence < kReadings; ++sequence) {
      reading.sequence = sequence;
      reading.value = 10 * sequence + 7;
      for (int attempt = 0;; ++attempt) {
        if (attempt == 3000) return 1;  // about 30 s without an acknowledgement
        endpoint_.send(reading, 0);
        qorThread::delay(10);
        bool acknowledged = false;
        while (endpoint_.receive(ack) == ZU_Status_SUCCESS)
          acknowledged |= ack.sequence == sequence;
        if (acknowledged) break;
      }
    }
    done_ = true;
    return 0;
  }
  bool done() const { return done_; }

 private:
  CEndpoint endpoint_;
  std::atomic<bool> done_{false};
};

// ---- start-up and shut-down (C calls) ------------------------------------------------

struct Node {
  ZU_Router_Database_Type database = nullptr;
  ZU_Router_Type router = nullptr;
  ZU_Router_Buffer_Type pool = nullptr;
  ZU_Router_Protocol_Type top = nullptr;
  Tracer tracer;
  Link link;
  zu_router_buffer_pool_entry bins[2] = {{64, 128}, {32, 1024}};
  zu_router_buffer_configuration_structure pool_configuration{2, bins};
  zu_router_protocol_configuration_structure router_layer{};
  simple_registration_protocol_configuration_structure registration{};
  cppProtocolModuleConfiguration tracer_configuration{};
  cppProtocolModuleConfiguration link_configuration{};
};

bool start_node(Node &node, uint16_t id, const char *stack_name) {
  ZU_Status status = 0;
  zu_router_database_configuration_structure database = {2, 4, 4, 128, 32, 0, 0, 0};
  node.database =
      ZU_Router_Database_Create(zu_get_router_reference_database(), &database, &status);
  zu_router_configuration_structure configuration{};
  configuration.NODE_ID = id;
  configuration.BUFFER_SIZE = 256;
  configuration.ENABLE_PRIORITY_REGISTRATION = 1;
  node.router = node.database != nullptr
                    ? ZU_Router_Create(node.database, nullptr, nullptr, &configuration, &status)
                    : nullptr;
  node.pool = ZU_Router_Buffer_Create(zu_get_router_buffer_linkedlistmalloc(),
                                      &node.pool_configuration, &status);
  if (node.router == nullptr || node.pool == nullptr) return false;
  node.router_layer = {node.router, stack_name, 0, 0};
  node.registration.ping_rate = 100;
  node.registration.ping_timeout = 20;
  node.registration.ping_thread = {"PingThread", 0, kPriority, 0};
  node.tracer_configuration = {&node.tracer, node.pool};
  node.link_configuration = {&node.link, node.pool};
  ZU_Router_Protocol_Type layers[4] = {
      ZU_Router_Protocol_Create(zu_get_router_protocol_module(), &node.router_layer, &status),
      ZU_Router_Protocol_Create(zu_get_zu_router_protocol_simple_registration(),
                                &node.registration, &status),
      cppProtocolModule::cppRouterProtocolCreate(&node.tracer_configuration, &status),
      cppProtocolModule::cppRouterProtocolCreate(&node.link_configuration, &status)};
  for (int i = 0; i < 4; ++i) {
    if (layers[i] == nullptr) return false;
    if (ZU_Router_Protocol_Bind(layers[i], i > 0 ? layers[i - 1] : nullptr,
                                i < 3 ? layers[i + 1] : nullptr, node.pool) != ZU_Status_SUCCESS)
      return false;
  }
  node.top = layers[0];
  return true;
}

void stop_node(Node &node) {
  if (node.top != nullptr) {
    ZU_Router_Deregister_Protocol(node.router, node.top);
    ZU_Router_Protocol_Disable_Stack(node.top);
    ZU_Router_Protocol_Delete_Stack(node.top);
  }
  if (node.pool != nullptr) ZU_Router_Buffer_Delete(node.pool);
  if (node.router != nullptr) ZU_Router_Delete(node.router);
  if (node.database != nullptr) ZU_Router_Database_Delete(node.database);
}

}  // namespace

int main() {
  if (ZU_Initialization_Configure(0, kPriority, 0, 10000) != ZU_Status_SUCCESS) {
    std::fprintf(stderr, "start-up failed\n");
    return 1;
  }
  int result = 1;
  {
    Node left, right;
    if (start_node(left, 1, "LEFT_MB") && start_node(right, 2, "RIGHT_MB")) {
      left.link.connect(right.link);
      right.link.connect(left.link);
      {
        Sensor sensor(left.router);
        Display display(right.router);
        if (sensor.prepare() == ZU_Status_SUCCESS && display.prepare() == ZU_Status_SUCCESS &&
            ZU_Router_Register_Protocol(left.router, left.top, 0) == ZU_Status_SUCCESS &&
            ZU_Router_Register_Protocol(right.router, right.top, 0) == ZU_Status_SUCCESS &&
            display.start(nullptr, kPriority, 0, "Display") == ZU_Status_SUCCESS &&
            sensor.start(nullptr, kPriority, 0, "Sensor") == ZU_Status_SUCCESS) {
          sensor.join_thread();
          display.join_thread();
          if (sensor.done() && display.done()) {
            std::printf("all %u readings acknowledged; %u heartbeats\n", kReadings,
                        display.heartbeats());
            result = 0;
          }
        }
      }
      std::printf("left stack: %u frames down, %u up; right stack: %u down, %u up\n",
                  left.tracer.down.load(), left.tracer.up.load(), right.tracer.down.load(),
                  right.tracer.up.load());
    }
    stop_node(left);
    stop_node(right);
  }
  ZU_Initialization_Shutdown();
  if (result != 0) std::fprintf(stderr, "classes demo failed\n");
  return result;
}
