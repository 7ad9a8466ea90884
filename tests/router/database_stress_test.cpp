// Concurrent registrations, deregistrations, queries and the registration
// feed on one database (run under ThreadSanitizer as well): every query sees
// each destination at most once, the feed alternates register and deregister
// per label, and everything returns to the pools.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "database_test_support.hpp"
#include "qor/zu_event.h"

namespace {

using namespace db_test;

// Few labels force collisions between the two registrars. Endpoints 0 to 4 and 10 to 14 taken
// modulo 6 share the labels 0, 1, 2 and 4 in round 0, so both threads work on the same label
// entries at once.
constexpr uint32_t kLabels = 6;
constexpr uint32_t kEndpointsPerThread = 5;
constexpr int kRounds = 300;

TEST(DatabaseStress, ConcurrentRegistrationsQueriesAndFeed) {
  zu_router_database_configuration_structure configuration = default_configuration();
  configuration.DO_ALL_LABELS_REGISTRATION = 1;
  configuration.INITIAL_NUMBER_OBJECTS = 8;  // growth under contention
  configuration.OBJECTS_PER_ALLOC_BLOCK = 4;
  // Two querier threads can each hold a query open, so a pool that starts with a single query and
  // grows by one has to grow while the database is in use.
  configuration.INITIAL_NUMBER_QUERIES = 1;
  configuration.QUERIES_PER_ALLOC_BLOCK = 1;
  Database database(configuration);
  // The odd starting value makes the check below fail if the create call leaves the status
  // unwritten.
  ZU_Status status = 99;
  ZU_Event_Flag_Type flag = ZU_Event_Flag_Create_Dynamic(nullptr, 0, 0, 0, &status);
  ASSERT_EQ(status, 0u);

  std::atomic<bool> failed{false};
  std::mutex failure_mutex;
  std::vector<std::string> failures;
  // Worker threads report through this instead of stopping. The atomic needs no lock, the mutex
  // guards the vector, and the list is cut at 10 entries so that a fault repeated in each round
  // does not flood the output.
  auto fail = [&](const std::string &what) {
    failed = true;
    std::lock_guard lock(failure_mutex);
    if (failures.size() < 10) failures.push_back(what);
  };
  std::mutex feed_mutex;
  std::map<std::pair<uint32_t, uint32_t>, std::vector<uint32_t>> feed;  // (label, domain) -> actions
  // One consumer thread appends here while the test runs, so the order in each vector is the order
  // in which the feed handed the changes out. The alternation check at the end depends on that.
  auto record_change = [&](const Change &change) {
    std::lock_guard lock(feed_mutex);
    feed[{change.label, change.domain}].push_back(change.action);
  };

  std::thread consumer([&] {
    for (;;) {
      Change change{};
      const ZU_Status taken = ZU_Router_Database_Query_Registration(
          database, &change.label, &change.domain, &change.action, nullptr, flag, 1,
          QOR_WAIT_FOREVER);
      if (taken == ZU_Status_INVALID_STATE) return;  // the stop request
      if (taken == ZU_Status_NOT_FOUND) continue;
      if (taken != 0) {
        fail("feed " + std::to_string(taken));
        return;
      }
      record_change(change);
    }
  });

  // Endpoints register in the message's domain and in domain 0, and for all
  // labels, so that queries meet the same endpoint in several sources.
  auto registrar = [&](uint32_t first_endpoint) {
    // The two registrars start at 0 and 10, so their endpoint handles are disjoint. Labels and
    // domains are shared between them, but neither thread touches the other's endpoints.
    for (uint32_t i = 0; i < kEndpointsPerThread; ++i)
      if (ZU_Router_Database_Reg_E(database, endpoint(first_endpoint + i), 0) != 0) fail("Reg_E");
    for (int round = 0; round < kRounds; ++round) {
      for (uint32_t i = 0; i < kEndpointsPerThread; ++i) {
        const uint32_t e = first_endpoint + i;
        const uint32_t label = (e + round) % kLabels;
        // Even rounds use domain 0, so the two registrations below are identical and the second, a
        // duplicate, must still return 0. Odd rounds register the endpoint once in domain 9 and
        // once in domain 0.
        const uint32_t domain = round % 2 == 0 ? 0 : 9;
        if (ZU_Router_Database_Register_Endpoint(database, endpoint(e), label, domain, 0, 0) != 0 ||
            ZU_Router_Database_Register_Endpoint(database, endpoint(e), label, 0, 0, 0) != 0)
          fail("Register_Endpoint");
        // No matching deregistration follows in the loop below. This registration stays until a
        // Delete_Endpoint, either in a round divisible by 11 or after the last round.
        if (round % 7 == 0)
          ZU_Router_Database_Register_Endpoint(database, endpoint(e), ZU_Router_ALL_LABELS, 9, 0, 0);
        if (const ZU_Status added =
                ZU_Router_Database_Add_Label_To_Endpoint(database, domain, label, endpoint(e));
            added != 0 && added != ZU_Status_ALREADY_EXISTS)
          fail("Add_Label_To_Endpoint " + std::to_string(added));
      }
      // The label and domain are worked out again with the same formula, so this loop undoes what
      // the loop above did: endpoint 3 in round 4 gives label 1, domain 0 both times. Results are
      // ignored because in even rounds the second call repeats the first.
      for (uint32_t i = 0; i < kEndpointsPerThread; ++i) {
        const uint32_t e = first_endpoint + i;
        const uint32_t label = (e + round) % kLabels;
        const uint32_t domain = round % 2 == 0 ? 0 : 9;
        ZU_Router_Database_Deregister_Endpoint(database, endpoint(e), label, domain, 0);
        ZU_Router_Database_Deregister_Endpoint(database, endpoint(e), label, 0, 0);
        ZU_Router_Database_Del_Label_From_Endpoint(database, domain, label, endpoint(e));
        if (round % 11 == 0) ZU_Router_Database_Delete_Endpoint(database, endpoint(e));
      }
    }
    // This clears the all-labels registrations that are still standing, then withdraws the
    // endpoint itself. The zero registration counts and full pools checked at the end rely on it.
    for (uint32_t i = 0; i < kEndpointsPerThread; ++i) {
      ZU_Router_Database_Delete_Endpoint(database, endpoint(first_endpoint + i));
      ZU_Router_Database_Del_E(database, endpoint(first_endpoint + i));
    }
  };

  auto stacks = [&] {
    if (ZU_Router_Database_Reg_P(database, protocol(1), ZU_ROUTER_PROTOCOL_FLAG_MULTIPLE_ADDRESSES) != 0)
      fail("Reg_P");
    for (int round = 0; round < kRounds; ++round) {
      // Since 6 is a multiple of 3 and of 2, a label meets the same media and remote value each
      // time it comes round: rounds 4 and 10 both give label 4, media 1, remote 0.
      const uint32_t label = round % kLabels;
      const uint32_t media = round % 3;
      const uint32_t remote = round % 2;
      ZU_Router_Database_Add_Protocol(database, protocol(1), 0);
      ZU_Router_Database_Register_Protocol(database, protocol(1), media, label, 9, 0, 0, remote);
      ZU_Router_Database_Register_Bridge(database, protocol(1), media, label, 9, 0);
      ZU_Router_Database_Add_Label_To_Protocol(database, 9, label, protocol(1), media);
      // Each fifth round tears the stack down wholesale and removes the protocol, which is why
      // Add_Protocol is called again in each round. The other rounds undo the registrations one by
      // one with the same arguments.
      if (round % 5 == 0) {
        ZU_Router_Database_Delete_Protocol(database, protocol(1), media);
        ZU_Router_Database_Del_All_Labels_From_Protocol(database, protocol(1), media);
        ZU_Router_Database_Remove_Protocol(database, protocol(1));
      } else {
        ZU_Router_Database_Deregister_Protocol(database, protocol(1), media, label, 9, 0, remote);
        ZU_Router_Database_Deregister_Bridge(database, protocol(1), media, label, 9);
        ZU_Router_Database_Del_Label_From_Protocol(database, 9, label, protocol(1), media);
      }
    }
    for (uint32_t media = 0; media < 3; ++media)
      ZU_Router_Database_Delete_Protocol(database, protocol(1), media);
    ZU_Router_Database_Remove_Protocol(database, protocol(1));
    if (ZU_Router_Database_Del_P(database, protocol(1)) != 0) fail("Del_P");
  };

  std::atomic<bool> producing{true};
  auto querier = [&](uint32_t seed) {
    uint32_t n = seed;
    while (producing.load()) {
      // Unsigned arithmetic wraps, so this is a repeatable generator per seed. The key is cut from
      // the higher bits, as the low ones repeat quickly. Seed 1 first gives 1103527590, hence type
      // 5, label 3, domain 0 and media 2.
      n = n * 1103515245u + 12345u;
      const uint32_t type = (n >> 8) % 7;
      zu_router_query_key key{(n >> 12) % kLabels, ((n >> 16) & 1) != 0 ? 9u : 0u, protocol(1),
                              (n >> 20) % 3};
      // A query for an endpoint's labels is keyed by the handle itself, the others by the address
      // of the key. Numbers run from 0 to 19, so about half name an endpoint that no registrar
      // uses.
      const void *query_key = type == ZU_ROUTER_QUERY_ENDPOINT_LABELS ? static_cast<const void *>(endpoint((n >> 4) % 20))
                                                                     : &key;
      ZU_Router_Database_Query_Type query = nullptr;
      const ZU_Status opened = ZU_Router_Database_Query_Open(database, query_key, type, &query);
      if (opened == ZU_Status_NOT_FOUND) continue;
      if (opened != 0) {
        fail("open type " + std::to_string(type) + ": " + std::to_string(opened));
        continue;
      }
      std::set<std::pair<uintptr_t, uint32_t>> seen;
      while (const zu_router_query_result *r = ZU_Router_Database_Query_Next(query)) {
        const bool routing = type == 0 || type == 1 || type == 4;
        // Handles lie 0x40 apart and the kind is at most 2, so adding the two cannot make
        // different destinations equal. The media address is part of the pair because one stack
        // may be reached through several of them.
        if (routing && !seen.insert({r->destination + r->kind, r->media_address}).second)
          fail("type " + std::to_string(type) + " handed a destination out twice");
        if (r->kind > 2) fail("kind");
        // Give other threads a chance to change what the query stands on.
        if ((n & 3) == 0) std::this_thread::yield();
      }
      if (ZU_Router_Database_Query_Close(query) != 0) fail("close");
    }
  };

  std::vector<std::thread> threads;
  std::thread registrar_a(registrar, 0);
  std::thread registrar_b(registrar, 10);
  std::thread stack_thread(stacks);
  threads.emplace_back(querier, 1);
  threads.emplace_back(querier, 2);
  registrar_a.join();
  registrar_b.join();
  stack_thread.join();
  // The queriers are stopped after the three writers have finished, so queries run against the
  // database for as long as it changes.
  producing = false;
  for (std::thread &t : threads) t.join();

  // Drain what the consumer may not have taken yet, then stop it.
  ASSERT_EQ(ZU_Event_Flag_Set(flag, 2), 0u);
  consumer.join();
  // Draining after the join keeps the order: what the consumer took is older than what is still
  // queued, and no other thread appends any more.
  for (const Change &change : drain(database)) record_change(change);
  EXPECT_FALSE(failed.load()) << testing::PrintToString(failures);

  // Per label, the feed alternates and ends deregistered.
  for (const auto &[label, actions] : feed) {
    SCOPED_TRACE(testing::Message() << label.first << ":" << label.second);
    ASSERT_FALSE(actions.empty());
    for (size_t i = 0; i < actions.size(); ++i)
      EXPECT_EQ(actions[i], i % 2 == 0 ? 1u : 2u) << "at " << i;
    EXPECT_EQ(actions.back(), 2u);
  }
  for (uint32_t label = 0; label < kLabels; ++label)
    for (uint32_t domain : {0u, 9u}) EXPECT_EQ(database.label(domain, label).registration_count, 0u);
  // Totals depend on how far the pools grew under this run's timing, so free is compared with
  // total and not with a fixed number.
  const ldb::DatabaseCounts counts = database.counts();
  EXPECT_EQ(counts.free_records, counts.total_records);
  EXPECT_EQ(counts.free_queries, counts.total_queries);
  EXPECT_EQ(counts.reference_labels, 0u);
  EXPECT_EQ(counts.pending_changes, 0u);
  EXPECT_EQ(ZU_Event_Flag_Delete(flag), 0u);
}

}  // namespace
