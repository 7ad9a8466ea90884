// What the classes cost over the C calls they forward to, each beside its
// plain baseline in the same run:
//   endpoint   one 64-byte labeled send and its receive through a qorEndpoint
//              pair against the same with ZU_Endpoint_Send_Labeled and
//              ZU_Endpoint_Receive (the router delivers to the local
//              endpoint; each pair has a label of its own);
//   stack      one labeled send down a stack of the router layer, a
//              pass-through cppProtocolModule and a bottom layer that
//              releases the buffer, against the same stack without the
//              module (each stack takes a label of its own); the difference
//              is one more layer's hand-over, which checks the enabled flags
//              of the layers on both sides of it.
// Each case runs in rounds of kBatch operations, baseline and candidate
// alternating, and reports the median nanoseconds per operation of each and
// their ratio.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include <qor/qor.hpp>

namespace {

constexpr int kRounds = 9;
constexpr int kBatch = 20000;
constexpr uint32_t kLabel = 0x77;
constexpr uint32_t kPayload = 64;

template <class Operation>
double batch_ns(Operation &&operation) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kBatch; ++i) operation();
  const auto elapsed = std::chrono::steady_clock::now() - start;
  return std::chrono::duration<double, std::nano>(elapsed).count() / kBatch;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

template <class Baseline, class Candidate>
void compare(const char *what, Baseline &&baseline, Candidate &&candidate) {
  batch_ns(baseline);  // warm up both
  batch_ns(candidate);
  std::vector<double> plain, classes;
  for (int round = 0; round < kRounds; ++round) {
    plain.push_back(batch_ns(baseline));
    classes.push_back(batch_ns(candidate));
  }
  const double base = median(plain), over = median(classes);
  std::printf("%-46s %10.1f %10.1f %8.3f\n", what, base, over, over / base);
}

ZU_Status send(ZU_Endpoint_Type endpoint, ZU_Message_Type message) {
#if QOR_OLDER_EDITION
  return ZU_Endpoint_Send_Labeled(endpoint, message, 0, 0);
#else
  return ZU_Endpoint_Send_Labeled(endpoint, message, 0);
#endif
}

ZU_Status receive(ZU_Endpoint_Type endpoint, ZU_Message_Type message) {
#if QOR_OLDER_EDITION
  return ZU_Endpoint_Receive(endpoint, &message, 0, 0);
#else
  return ZU_Endpoint_Receive(endpoint, &message, 0);
#endif
}

ZU_Status send(qorEndpoint &endpoint, qorMessage &message) {
#if QOR_OLDER_EDITION
  return endpoint.sendLabeled(message, 0, qorEndpoint::HANDLING_DEFAULT);
#else
  return endpoint.sendLabeled(message, 0);
#endif
}

void fill(ZU_Message_Type message) {
  std::memset(ZU_Message_get_Buffer_Address(message, nullptr), 0x5A, kPayload);
  ZU_Message_set_Data_Size(message, kPayload);
  ZU_Message_set_Label(message, kLabel);
}

struct Router {
  ZU_Router_Database_Type database = nullptr;
  ZU_Router_Type router = nullptr;
  Router() {
    zu_router_database_configuration_structure database_configuration = {2, 4, 4, 128, 32, 0, 0, 0};
    zu_router_configuration_structure configuration{};
    configuration.NODE_ID = 1;
    configuration.BUFFER_SIZE = 256;
    ZU_Status status = 0;
    database = ZU_Router_Database_Create(zu_get_router_reference_database(),
                                         &database_configuration, &status);
    router = ZU_Router_Create(database, nullptr, nullptr, &configuration, &status);
  }
  ~Router() {
    ZU_Router_Delete(router);
    ZU_Router_Database_Delete(database);
  }
};

void endpoint_case(ZU_Router_Type router) {
  ZU_Status status = 0;
  ZU_Endpoint_Type c_sender =
      ZU_Endpoint_Create_Dynamic_With_Domain(nullptr, 0, router, 0, 0, 16, 0, 256, 0, &status);
  ZU_Endpoint_Type c_receiver =
      ZU_Endpoint_Create_Dynamic_With_Domain(nullptr, 0, router, 0, 0, 16, 0, 256, 0, &status);
  ZU_Message_Type c_out = ZU_Message_Create_With_Buffer(256, 0, 0, &status);
  ZU_Message_Type c_in = ZU_Message_Create_With_Buffer(256, 0, 0, &status);
  fill(c_out);
  ZU_Endpoint_Register(c_receiver, kLabel, nullptr);

  qorEndpoint sender(nullptr, 0, router, 0, 0, 16, 0, 256, 0);
  qorEndpoint receiver(nullptr, 0, router, 0, 0, 16, 0, 256, 0);
  qorMessage out(256, 0, 0), in(256, 0, 0);
  int got = 0;
  std::memset(out.getBufferAddress(got), 0x5A, kPayload);
  out.setDataSize(kPayload);
  out.setLabel(kLabel + 1);  // a label of its own
  receiver.Register(kLabel + 1, nullptr);

  bool failed = false;
  compare(
      "endpoint send+receive 64 B (C, qorEndpoint)",
      [&] { failed |= send(c_sender, c_out) != 0 || receive(c_receiver, c_in) != 0; },
      [&] { failed |= send(sender, out) != 0 || receiver.receive(in, 0) != 0; });
  if (failed) std::printf("  (a send or receive failed)\n");
  ZU_Message_Delete(c_out);
  ZU_Message_Delete(c_in);
  ZU_Endpoint_Delete(c_sender);
  ZU_Endpoint_Delete(c_receiver);
}

// Releases everything that reaches it.
ZU_Status release_all(ZU_Router_Protocol_Type, routerProtocolHeaderStructure *buffer) {
  ZU_Router_Buffer_Release(buffer);
  return ZU_Status_SUCCESS;
}
const zu_router_protocol_operations_structure kSink = {
    [](const void *) -> uint32_t { return 0; },
    [](ZU_Router_Protocol_Type, const void *) -> ZU_Status { return ZU_Status_SUCCESS; },
    nullptr,
    nullptr,
    nullptr,
    &release_all,
    &release_all,
#if !QOR_OLDER_EDITION
    nullptr,
    nullptr,
#endif
};

class PassThrough : public cppProtocolModule {
 public:
  ZU_Status transmit(routerProtocolHeaderStructure *buffer) override {
    return cppProtocolModuleTransmit(layer, buffer);
  }
  ZU_Status receive(routerProtocolHeaderStructure *buffer) override {
    return cppProtocolModuleReceive(layer, buffer);
  }
};

// A router layer over the sink, with the module between them or not; local
// sends of the label go down it.
class Stack {
 public:
  Stack(Router &router, cppProtocolModule *module)
      : bins_{{64, 512}}, pool_configuration_{1, bins_}, layer_configuration_{} {
    ZU_Status status = 0;
    pool_ = ZU_Router_Buffer_Create(zu_get_router_buffer_linkedlist(), &pool_configuration_,
                                    &status);
    layer_configuration_ = {router.router, "BENCH_MB", 0, 0};
    top_ = ZU_Router_Protocol_Create(zu_get_router_protocol_module(), &layer_configuration_,
                                     &status);
    ZU_Router_Protocol_Type below = ZU_Router_Protocol_Create(&kSink, nullptr, &status);
    ZU_Router_Protocol_Type middle = nullptr;
    if (module != nullptr) {
      module_configuration_ = {module, pool_};
      middle = cppProtocolModule::cppRouterProtocolCreate(&module_configuration_, &status);
      ZU_Router_Protocol_Bind(top_, nullptr, middle, pool_);
      ZU_Router_Protocol_Bind(middle, top_, below, pool_);
      ZU_Router_Protocol_Bind(below, middle, nullptr, pool_);
    } else {
      ZU_Router_Protocol_Bind(top_, nullptr, below, pool_);
      ZU_Router_Protocol_Bind(below, top_, nullptr, pool_);
    }
    ZU_Router_Register_Protocol(router.router, top_, 0);
    router_ = router.router;
  }
  ~Stack() {
    ZU_Router_Deregister_Protocol(router_, top_);
    ZU_Router_Protocol_Disable_Stack(top_);
    ZU_Router_Protocol_Delete_Stack(top_);
    ZU_Router_Buffer_Delete(pool_);
  }
  void want(ZU_Router_Database_Type database, uint32_t label) {
    ZU_Router_Database_Register_Protocol(database, top_, 0, label, 0, 0, 0, 1);
  }

 private:
  zu_router_buffer_pool_entry bins_[1];
  zu_router_buffer_configuration_structure pool_configuration_;
  zu_router_protocol_configuration_structure layer_configuration_;
  cppProtocolModuleConfiguration module_configuration_{};
  ZU_Router_Buffer_Type pool_ = nullptr;
  ZU_Router_Protocol_Type top_ = nullptr;
  ZU_Router_Type router_ = nullptr;
};

void stack_case(Router &router) {
  PassThrough module;
  Stack plain(router, nullptr), with_module(router, &module);
  plain.want(router.database, kLabel + 2);
  with_module.want(router.database, kLabel + 3);
  ZU_Status status = 0;
  ZU_Endpoint_Type sender =
      ZU_Endpoint_Create_Dynamic_With_Domain(nullptr, 0, router.router, 0, 0, 4, 0, 256, 0, &status);
  ZU_Message_Type to_plain = ZU_Message_Create_With_Buffer(256, 0, 0, &status);
  ZU_Message_Type to_module = ZU_Message_Create_With_Buffer(256, 0, 0, &status);
  fill(to_plain);
  fill(to_module);
  ZU_Message_set_Label(to_plain, kLabel + 2);
  ZU_Message_set_Label(to_module, kLabel + 3);
  bool failed = false;
  compare(
      "stack send 64 B (without, with a C++ module)",
      [&] { failed |= send(sender, to_plain) != 0; },
      [&] { failed |= send(sender, to_module) != 0; });
  if (failed) std::printf("  (a send failed)\n");
  ZU_Message_Delete(to_plain);
  ZU_Message_Delete(to_module);
  ZU_Endpoint_Delete(sender);
}

}  // namespace

int main() {
  if (port_Configure() != port_Status_SUCCESS) return 1;
  std::printf("%-46s %10s %10s %8s\n", "case (baseline, candidate)", "base ns", "cand ns",
              "ratio");
  {
    Router router;
    if (router.router == nullptr) return 1;
    endpoint_case(router.router);
    stack_case(router);
  }
  port_Destroy();
  return 0;
}
