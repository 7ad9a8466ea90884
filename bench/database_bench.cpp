// Label database routing queries: one Open, a Next per destination and the
// Close, each under the database lock, as the router runs them for every
// message it sends.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "qor/port.h"
#include "qor/zu_router_database.h"

namespace {

constexpr uint32_t kLabel = 0x1234;
constexpr uint32_t kDomain = 5;

ZU_Endpoint_Type endpoint(uint32_t n) {
  return reinterpret_cast<ZU_Endpoint_Type>(uintptr_t{0x10000} + uintptr_t{n} * 64);
}
ZU_Router_Protocol_Type protocol(uint32_t n) {
  return reinterpret_cast<ZU_Router_Protocol_Type>(uintptr_t{0x90000} + uintptr_t{n} * 64);
}

ZU_Router_Database_Type make_database() {
  port_Configure();
  zu_router_database_configuration_structure configuration{2, 4, 4, 128, 32, 0, 0, 0};
  ZU_Status status = 0;
  return ZU_Router_Database_Create(zu_get_router_reference_database(), &configuration, &status);
}

void run_queries(benchmark::State &state, ZU_Router_Database_Type database, uint32_t type,
                 uint32_t expected) {
  const zu_router_query_key key{kLabel, kDomain, nullptr, 0};
  uint64_t results = 0;
  for (auto _ : state) {
    ZU_Router_Database_Query_Type query = nullptr;
    if (ZU_Router_Database_Query_Open(database, &key, type, &query) != 0) {
      state.SkipWithError("open failed");
      break;
    }
    while (const zu_router_query_result *result = ZU_Router_Database_Query_Next(query)) {
      benchmark::DoNotOptimize(result->destination);
      ++results;
    }
    ZU_Router_Database_Query_Close(query);
  }
  if (results != uint64_t{expected} * state.iterations()) state.SkipWithError("wrong result count");
  state.counters["destinations"] = expected;
}

// Endpoints registered for the label in the message's domain.
void BM_RoutingQuery(benchmark::State &state) {
  ZU_Router_Database_Type database = make_database();
  const auto count = static_cast<uint32_t>(state.range(0));
  for (uint32_t e = 0; e < count; ++e)
    ZU_Router_Database_Register_Endpoint(database, endpoint(e), kLabel, kDomain, 0, 0);
  run_queries(state, database, ZU_ROUTER_QUERY_LOCAL_SEND, count);
  ZU_Router_Database_Delete(database);
}
BENCHMARK(BM_RoutingQuery)->Arg(1)->Arg(4)->Arg(16);

// The same endpoints also registered in domain 0 and for all labels in
// domain 0, and half as many stacks in both domains: every destination is
// met in several sources and handed out once.
void BM_RoutingQueryAcrossDomains(benchmark::State &state) {
  ZU_Router_Database_Type database = make_database();
  const auto count = static_cast<uint32_t>(state.range(0));
  const uint32_t stacks = count / 2;
  for (uint32_t e = 0; e < count - stacks; ++e) {
    ZU_Router_Database_Register_Endpoint(database, endpoint(e), kLabel, kDomain, 0, 0);
    ZU_Router_Database_Register_Endpoint(database, endpoint(e), kLabel, 0, 0, 0);
    ZU_Router_Database_Register_Endpoint(database, endpoint(e), ZU_Router_ALL_LABELS, 0, 0, 0);
  }
  for (uint32_t p = 0; p < stacks; ++p) {
    ZU_Router_Database_Register_Protocol(database, protocol(p), p, kLabel, kDomain, 0, 0, 1);
    ZU_Router_Database_Register_Protocol(database, protocol(p), p, kLabel, 0, 0, 0, 1);
  }
  run_queries(state, database, ZU_ROUTER_QUERY_LOCAL_SEND, count);
  ZU_Router_Database_Delete(database);
}
BENCHMARK(BM_RoutingQueryAcrossDomains)->Arg(1)->Arg(4)->Arg(16);

// A message that arrived from a stack: endpoints, then the label's bridges.
void BM_ReceivedQuery(benchmark::State &state) {
  ZU_Router_Database_Type database = make_database();
  const auto count = static_cast<uint32_t>(state.range(0));
  for (uint32_t e = 0; e < count; ++e)
    ZU_Router_Database_Register_Endpoint(database, endpoint(e), kLabel, kDomain, 0, 0);
  ZU_Router_Database_Register_Bridge(database, protocol(1), 0, kLabel, kDomain, 0);
  run_queries(state, database, ZU_ROUTER_QUERY_RECEIVED, count + 1);
  ZU_Router_Database_Delete(database);
}
BENCHMARK(BM_ReceivedQuery)->Arg(1)->Arg(4)->Arg(16);

// Nobody registered: the Open alone reports it.
void BM_RoutingQueryNobody(benchmark::State &state) {
  ZU_Router_Database_Type database = make_database();
  const zu_router_query_key key{kLabel, kDomain, nullptr, 0};
  for (auto _ : state) {
    ZU_Router_Database_Query_Type query = nullptr;
    benchmark::DoNotOptimize(
        ZU_Router_Database_Query_Open(database, &key, ZU_ROUTER_QUERY_LOCAL_SEND, &query));
  }
  ZU_Router_Database_Delete(database);
}
BENCHMARK(BM_RoutingQueryNobody);

}  // namespace

BENCHMARK_MAIN();
