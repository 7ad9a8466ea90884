// The reference label database's queries: which destinations each query
// type yields and in which order, the de-duplication across sources, the
// deferred release of records a query stands on, and the query pool.
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "database_test_support.hpp"
#include "qor/port.h"
#include "qor/zu_log.h"

namespace {

using namespace db_test;

// The comments below write L for a label in the message's domain and L0 for the same label in
// domain 0. A is the all-labels entry of the message's domain, and A0 that of domain 0.
constexpr uint32_t kLabel = 0x51;
constexpr uint32_t kAll = ZU_Router_ALL_LABELS;

// The value comes back in the options of a result, combined with those configured for the label.
ZU_Status register_endpoint(ZU_Router_Database_Type d, uint32_t e, uint32_t label, uint32_t domain,
                            uint32_t value = 0) {
  return ZU_Router_Database_Register_Endpoint(d, endpoint(e), label, domain, value, 0);
}
// Passes 0 and 1 as the last two arguments throughout, so tests vary the stack, address, label,
// domain and value.
ZU_Status register_protocol(ZU_Router_Database_Type d, uint32_t p, uint32_t media, uint32_t label,
                            uint32_t domain, uint32_t value = 0) {
  return ZU_Router_Database_Register_Protocol(d, protocol(p), media, label, domain, value, 0, 1);
}

// The option decides whether a query also looks at A. A0 is reached from a non-zero domain with
// either setting.
zu_router_database_configuration_structure with_all_labels(uint32_t do_all) {
  zu_router_database_configuration_structure configuration = default_configuration();
  configuration.DO_ALL_LABELS_REGISTRATION = do_all;
  return configuration;
}

// Sources are searched in the order L, L0, A, A0, first for endpoints and then for stacks. A
// destination is handed out at the first source that has it, with the options of that source.
TEST(DatabaseQuery, LocalSendOrderAcrossTheFourLabelsWithEachDestinationOnce) {
  Database database(with_all_labels(1));
  const uint32_t d = 7;
  // Endpoint 1 stands in every source; each other endpoint in one.
  ASSERT_EQ(register_endpoint(database, 1, kAll, 0, 0x100), 0u);  // A0 first in time
  // Registrations are made roughly in reverse of the search order, so a result list in order of
  // time would not match.
  ASSERT_EQ(register_endpoint(database, 4, kAll, 0), 0u);
  ASSERT_EQ(register_endpoint(database, 3, kAll, d), 0u);
  ASSERT_EQ(register_endpoint(database, 1, kAll, d), 0u);
  ASSERT_EQ(register_endpoint(database, 2, kLabel, 0), 0u);
  ASSERT_EQ(register_endpoint(database, 1, kLabel, 0), 0u);
  ASSERT_EQ(register_endpoint(database, 5, kLabel, d, 0x8), 0u);
  ASSERT_EQ(register_endpoint(database, 1, kLabel, d, 0x1), 0u);
  // Stack 1 at address 1 stands in L and L0; at address 2 only in L0.
  ASSERT_EQ(register_protocol(database, 1, 1, kLabel, d, 0x2), 0u);
  ASSERT_EQ(register_protocol(database, 1, 1, kLabel, 0), 0u);
  // The same stack at another media address is a destination of its own and is not dropped as a
  // duplicate.
  ASSERT_EQ(register_protocol(database, 1, 2, kLabel, 0), 0u);
  ASSERT_EQ(register_protocol(database, 2, 0, kAll, 0), 0u);
  // Label options are added to each registration's value. Endpoint 5 has 0x8 and gets 0x48, while
  // endpoint 1 has 0x1 and gets 0x41; its 0x100 from A0 is not mixed in.
  ASSERT_EQ(ZU_Router_Database_Label_Configure(database, kLabel, d, nullptr, 0x40, 0), 0u);
  // These options belong to L0 and reach only what was found there: endpoint 2 and stack 1 at
  // address 2, both registered with value 0, report 0x400.
  ASSERT_EQ(ZU_Router_Database_Label_Configure(database, kLabel, 0, nullptr, 0x400, 0), 0u);

  // Results carry the label and domain that were asked for, even when the registration was found
  // under domain 0 or the all-labels entry.
  EXPECT_EQ(route(database, ZU_ROUTER_QUERY_LOCAL_SEND, kLabel, d),
            (std::vector<Result>{
                endpoint_result(5, kLabel, d, 0x48),   // L, in registration order
                endpoint_result(1, kLabel, d, 0x41),
                endpoint_result(2, kLabel, d, 0x400),  // L0
                endpoint_result(3, kLabel, d),         // A
                endpoint_result(4, kLabel, d),         // A0
                protocol_result(1, 1, kLabel, d, 0x42),
                protocol_result(1, 2, kLabel, d, 0x400),
                protocol_result(2, 0, kLabel, d),
            }));
  // Arrived from a stack: the endpoints, then the label's bridges (none).
  EXPECT_EQ(route(database, ZU_ROUTER_QUERY_RECEIVED, kLabel, d).size(), 5u);
}

TEST(DatabaseQuery, AllLabelsRegistrationsOfDomainZeroAndOfTheMessagesDomain) {
  // Runs the same three registrations with the option off and on, so the differences below come
  // from the option alone.
  for (uint32_t do_all : {0u, 1u}) {
    SCOPED_TRACE(do_all);
    Database database(with_all_labels(do_all));
    ASSERT_EQ(register_endpoint(database, 1, kAll, 0), 0u);
    ASSERT_EQ(register_endpoint(database, 2, kAll, 7), 0u);
    ASSERT_EQ(register_endpoint(database, 3, kLabel, 0), 0u);
    // Domain 0: A0 is never looked up; A (domain 0's own) only with the option.
    std::vector<Result> expected_zero{endpoint_result(3, kLabel, 0)};
    // For domain 0 the entry A is domain 0's own all-labels registration, which makes endpoint 1
    // depend on the option here.
    if (do_all != 0) expected_zero.push_back(endpoint_result(1, kLabel, 0));
    EXPECT_EQ(route(database, 0, kLabel, 0), expected_zero);
    // Domain 7 always reaches domain 0's all-labels registration.
    std::vector<Result> expected_seven{endpoint_result(3, kLabel, 7)};
    // Endpoint 2 stands in A and goes between the L0 result and the A0 result. With the option on,
    // the order is 3, 2, 1; with it off, 3, 1.
    if (do_all != 0) expected_seven.push_back(endpoint_result(2, kLabel, 7));
    expected_seven.push_back(endpoint_result(1, kLabel, 7));
    EXPECT_EQ(route(database, 0, kLabel, 7), expected_seven);
    // An all-labels query itself looks at A and A0 only once each.
    EXPECT_EQ(route(database, 0, kAll, 7),
              (std::vector<Result>{endpoint_result(2, kAll, 7), endpoint_result(1, kAll, 7)}));
  }
}

TEST(DatabaseQuery, RegistrationTypeZeroSendsToEveryAddedStack) {
  zu_router_database_configuration_structure configuration = default_configuration();
  // With type 0 stacks are not chosen by label: each added stack receives the message as long as
  // the label is known.
  configuration.REGISTRATION_TYPE = 0;
  Database database(configuration);
  ASSERT_EQ(ZU_Router_Database_Add_Protocol(database, protocol(1), 0), 0u);
  ASSERT_EQ(ZU_Router_Database_Add_Protocol(database, protocol(2), 2), 0u);
  ASSERT_EQ(ZU_Router_Database_Add_Protocol(database, protocol(3), 3), 0u);
  ASSERT_EQ(register_endpoint(database, 1, kLabel, 4), 0u);
  // Registering and withdrawing leaves the label known without a registration, which is enough for
  // the stacks to be returned.
  ASSERT_EQ(ZU_Router_Database_Deregister_Endpoint(database, endpoint(1), kLabel, 4, 0), 0u);
  // The flags given when a stack was added come back as its options. Flags 2 yield the
  // all-addresses value as media address, while flags 0 and 3 yield address 0.
  const std::vector<Result> stacks{
      protocol_result(1, 0, kLabel, 4, 0),
      protocol_result(2, ZU_ROUTER_ALL_MEDIA_ADDRESSES, kLabel, 4, 2),
      protocol_result(3, 0, kLabel, 4, 3),
  };
  EXPECT_EQ(route(database, 0, kLabel, 4), stacks) << "a known label with no registration left";
  ZU_Status open = 0;
  // This label was never registered or configured, so the open fails although three stacks are
  // available.
  EXPECT_TRUE(route(database, 0, 0x777, 4, &open).empty());
  EXPECT_EQ(open, ZU_Status_NOT_FOUND);
  EXPECT_TRUE(drain(database).empty()) << "type 0 queues nothing";
}

TEST(DatabaseQuery, ReceivedMessagesGoToEndpointsThenToTheLabelsBridges) {
  Database database;
  // The options 0x70 appear on the endpoint's result below but not on the bridge's, which keeps
  // its own 0x5.
  ASSERT_EQ(ZU_Router_Database_Label_Configure(database, kLabel, 3, nullptr, 0x70, 1), 0u);
  ASSERT_EQ(ZU_Router_Database_Register_Bridge(database, protocol(1), 9, kLabel, 3, 0x5), 0u);
  // A bridge in domain 0 must not be reached from domain 3, unlike an endpoint, for which L0 is
  // searched too.
  ASSERT_EQ(ZU_Router_Database_Register_Bridge(database, protocol(2), 0, kLabel, 0, 0x6), 0u);
  // An ordinary stack registration on the same label. It is absent from the results because a
  // received message goes back out over bridges only.
  ASSERT_EQ(register_protocol(database, 3, 0, kLabel, 3), 0u);
  ASSERT_EQ(register_endpoint(database, 1, kLabel, 3), 0u);
  // Bridges of L alone (not L0), without the label's options.
  EXPECT_EQ(route(database, ZU_ROUTER_QUERY_RECEIVED, kLabel, 3),
            (std::vector<Result>{endpoint_result(1, kLabel, 3, 0x70),
                                 protocol_result(1, 9, kLabel, 3, 0x5)}));
  // The same bridge without the endpoint ahead of it.
  EXPECT_EQ(route(database, ZU_ROUTER_QUERY_BRIDGES, kLabel, 3),
            std::vector<Result>{protocol_result(1, 9, kLabel, 3, 0x5)});
  ZU_Status open = 0;
  EXPECT_TRUE(route(database, ZU_ROUTER_QUERY_BRIDGES, 0x999, 3, &open).empty());
  EXPECT_EQ(open, ZU_Status_NOT_FOUND);
  // Makes the label known through an endpoint, to show that a known label without bridges gets the
  // same status as an unknown one.
  ASSERT_EQ(register_endpoint(database, 1, 0x998, 3), 0u);
  EXPECT_TRUE(route(database, ZU_ROUTER_QUERY_BRIDGES, 0x998, 3, &open).empty());
  EXPECT_EQ(open, ZU_Status_NOT_FOUND) << "a label without bridges";
}

TEST(DatabaseQuery, AllProtocolsInTheOrderAdded) {
  Database database;
  ZU_Status open = 0;
  // With nothing to walk the open itself fails, so the caller never receives a handle that has no
  // results.
  EXPECT_TRUE(run_query(database, nullptr, ZU_ROUTER_QUERY_ALL_PROTOCOLS, &open).empty());
  EXPECT_EQ(open, ZU_Status_NOT_FOUND);
  ASSERT_EQ(ZU_Router_Database_Add_Protocol(database, protocol(3), 2), 0u);
  ASSERT_EQ(ZU_Router_Database_Add_Protocol(database, protocol(1), 1), 0u);
  // Adding the same stack again creates no second entry: stack 1 appears once in the result.
  ASSERT_EQ(ZU_Router_Database_Add_Protocol(database, protocol(1), 1), 0u);
  // Stack 3 leads because it was added first. No label is involved, so label and domain are 0.
  EXPECT_EQ(run_query(database, nullptr, ZU_ROUTER_QUERY_ALL_PROTOCOLS),
            (std::vector<Result>{protocol_result(3, ZU_ROUTER_ALL_MEDIA_ADDRESSES, 0, 0, 2),
                                 protocol_result(1, 0, 0, 0, 1)}));
}

// The flags add up by kind: 1 for an endpoint, 2 for a stack, 4 for a bridge. Label 12 has an
// endpoint and a bridge and reports 5.
TEST(DatabaseQuery, AllLabelsReportsWhatKindsOfRegistrationEachLabelHas) {
  Database database;
  ASSERT_EQ(register_endpoint(database, 1, 10, 0), 0u);
  ASSERT_EQ(register_protocol(database, 1, 0, 11, 2), 0u);
  ASSERT_EQ(ZU_Router_Database_Register_Bridge(database, protocol(1), 0, 12, 0, 0), 0u);
  ASSERT_EQ(register_endpoint(database, 1, 12, 0), 0u);
  // Label 13 is configured but has no registration, and label 14 loses its registration below.
  // Neither is listed, so the query reports registrations and not label records.
  ASSERT_EQ(ZU_Router_Database_Label_Configure(database, 13, 0, nullptr, 0, 1), 0u);
  ASSERT_EQ(register_endpoint(database, 2, 14, 5), 0u);
  ASSERT_EQ(ZU_Router_Database_Deregister_Endpoint(database, endpoint(2), 14, 5, 0), 0u);
  const auto label = [](uint32_t l, uint32_t d, uint32_t flags) {
    return Result{ZU_ROUTER_RESULT_LABEL, 0, l, d, 0, flags};
  };
  EXPECT_EQ(run_query(database, nullptr, ZU_ROUTER_QUERY_ALL_LABELS),
            (std::vector<Result>{label(10, 0, 1), label(11, 2, 2), label(12, 0, 5)}));
}

TEST(DatabaseQuery, LabelsOfAProtocolAndOfAnEndpoint) {
  Database database;
  // Stack 1 has no flag for several addresses and stack 2 has it. This decides whether the media
  // address counts when labels are added and looked up.
  ASSERT_EQ(ZU_Router_Database_Reg_P(database, protocol(1), 0), 0u);
  ASSERT_EQ(ZU_Router_Database_Reg_P(database, protocol(2), ZU_ROUTER_PROTOCOL_FLAG_MULTIPLE_ADDRESSES), 0u);
  ASSERT_EQ(ZU_Router_Database_Reg_E(database, endpoint(1), 0), 0u);
  // Domain comes before label in this call. Address 99 is not kept for a stack with a single
  // address, and the result below shows 0.
  ASSERT_EQ(ZU_Router_Database_Add_Label_To_Protocol(database, 3, 20, protocol(1), 99), 0u);
  ASSERT_EQ(ZU_Router_Database_Add_Label_To_Protocol(database, 0, 21, protocol(1), 0), 0u);
  // The two labels of stack 2 are put at different addresses, 5 and 6, so the query for address 5
  // must find label 20 alone.
  ASSERT_EQ(ZU_Router_Database_Add_Label_To_Protocol(database, 3, 20, protocol(2), 5), 0u);
  ASSERT_EQ(ZU_Router_Database_Add_Label_To_Protocol(database, 3, 22, protocol(2), 6), 0u);
  ASSERT_EQ(ZU_Router_Database_Add_Label_To_Endpoint(database, 4, 30, endpoint(1)), 0u);
  ASSERT_EQ(ZU_Router_Database_Add_Label_To_Endpoint(database, 4, 31, endpoint(1)), 0u);

  zu_router_query_key key{0, 0, protocol(1), 12345};  // the address is not read here
  EXPECT_EQ(run_query(database, &key, ZU_ROUTER_QUERY_PROTOCOL_LABELS),
            (std::vector<Result>{protocol_result(1, 0, 20, 3), protocol_result(1, 0, 21, 0)}));
  key = {0, 0, protocol(2), 5};
  EXPECT_EQ(run_query(database, &key, ZU_ROUTER_QUERY_PROTOCOL_LABELS),
            std::vector<Result>{protocol_result(2, 5, 20, 3)});
  ZU_Status open = 0;
  // Stack 2 is registered but has no label at address 7. The status is the same as for stack 9
  // below, which is not registered at all.
  key = {0, 0, protocol(2), 7};
  EXPECT_TRUE(run_query(database, &key, ZU_ROUTER_QUERY_PROTOCOL_LABELS, &open).empty());
  EXPECT_EQ(open, ZU_Status_NOT_FOUND);
  key = {0, 0, protocol(9), 0};
  EXPECT_TRUE(run_query(database, &key, ZU_ROUTER_QUERY_PROTOCOL_LABELS, &open).empty());
  EXPECT_EQ(open, ZU_Status_NOT_FOUND);

  // An endpoint's labels are endpoint results.
  EXPECT_EQ(run_query(database, endpoint(1), ZU_ROUTER_QUERY_ENDPOINT_LABELS),
            (std::vector<Result>{endpoint_result(1, 30, 4), endpoint_result(1, 31, 4)}));
  // For endpoint labels the key is the endpoint handle itself and not a query key structure.
  EXPECT_TRUE(run_query(database, endpoint(2), ZU_ROUTER_QUERY_ENDPOINT_LABELS, &open).empty());
  EXPECT_EQ(open, ZU_Status_NOT_FOUND);
  ASSERT_EQ(ZU_Router_Database_Reg_E(database, endpoint(2), 0), 0u);
  EXPECT_TRUE(run_query(database, endpoint(2), ZU_ROUTER_QUERY_ENDPOINT_LABELS, &open).empty());
  EXPECT_EQ(open, ZU_Status_NOT_FOUND) << "an endpoint without labels";
  EXPECT_EQ(ZU_Router_Database_Del_E(database, endpoint(2)), 0u);
  EXPECT_EQ(ZU_Router_Database_Del_E(database, endpoint(1)), 0u);
  EXPECT_EQ(ZU_Router_Database_Del_P(database, protocol(1)), 0u);
  EXPECT_EQ(ZU_Router_Database_Del_P(database, protocol(2)), 0u);
}

TEST(DatabaseQuery, BadTypesAndKeys) {
  Database database;
  ASSERT_EQ(register_endpoint(database, 1, kLabel, 2), 0u);
  const ldb::DatabaseCounts before = database.counts();
  ZU_Status open = 0;
  // For a bad type the status depends on the label: a known one gives invalid parameter, an
  // unknown one not found. The label is therefore looked up before the type is judged.
  for (uint32_t type : {7u, 100u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(type);
    EXPECT_TRUE(route(database, type, kLabel, 2, &open).empty());
    EXPECT_EQ(open, ZU_Status_INVALID_PARAMETER);
    EXPECT_TRUE(route(database, type, 0x1234, 2, &open).empty());
    EXPECT_EQ(open, ZU_Status_NOT_FOUND);
  }
  // These four types read a key and refuse a null one. The types for all stacks and all labels are
  // queried elsewhere with a null key.
  for (uint32_t type : {0u, 1u, 4u, 5u}) {
    SCOPED_TRACE(type);
    EXPECT_TRUE(run_query(database, nullptr, type, &open).empty());
    EXPECT_EQ(open, ZU_Status_NULL_ARGUMENT);
  }
  // Failed opens must give their query record back. Equal free and total counts show that none was
  // kept and that the pool did not grow to hide a loss.
  const ldb::DatabaseCounts after = database.counts();
  EXPECT_EQ(after.free_queries, before.free_queries);
  EXPECT_EQ(after.total_queries, before.total_queries);
}

TEST(DatabaseQuery, NextAfterTheEndAndAfterCloseGivesNothing) {
  Database database;
  ASSERT_EQ(register_endpoint(database, 1, kLabel, 2), 0u);
  zu_router_query_key key{kLabel, 2, nullptr, 0};
  ZU_Router_Database_Query_Type query = nullptr;
  ASSERT_EQ(ZU_Router_Database_Query_Open(database, &key, 0, &query), 0u);
  ASSERT_NE(ZU_Router_Database_Query_Next(query), nullptr);
  EXPECT_EQ(ZU_Router_Database_Query_Next(query), nullptr);
  // Reaching the end does not close the query. Next may be repeated and the close is still owed.
  EXPECT_EQ(ZU_Router_Database_Query_Next(query), nullptr);
  EXPECT_EQ(ZU_Router_Database_Query_Close(query), 0u);
  EXPECT_EQ(ZU_Router_Database_Query_Next(query), nullptr);
  EXPECT_EQ(ZU_Router_Database_Query_Close(query), ZU_Status_INVALID_HANDLE);
  const ldb::DatabaseCounts counts = database.counts();
  // Free equals total once the record is back in the pool.
  EXPECT_EQ(counts.free_queries, counts.total_queries);
}

// ---- deferred release ----

TEST(DatabaseQuery, ARegistrationWithdrawnUnderAQueryGoesWhenTheQueryMovesOn) {
  Database database;
  for (uint32_t e = 1; e <= 3; ++e) ASSERT_EQ(register_endpoint(database, e, kLabel, 2), 0u);
  drain(database);
  const uint32_t free_before = database.counts().free_records;
  zu_router_query_key key{kLabel, 2, nullptr, 0};
  ZU_Router_Database_Query_Type held = nullptr;
  ASSERT_EQ(ZU_Router_Database_Query_Open(database, &key, 0, &held), 0u);
  // The query now stands on endpoint 1's record, which is what keeps that record linked when it is
  // withdrawn below.
  const zu_router_query_result *first = ZU_Router_Database_Query_Next(held);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->destination, handle_value(1));

  ASSERT_EQ(ZU_Router_Database_Deregister_Endpoint(database, endpoint(1), kLabel, 2, 0), 0u);
  // Three counters part company here: 3 records are linked, 1 of them waits for deletion, and 2
  // registrations still count.
  ldb::LabelState state = database.label(2, kLabel);
  EXPECT_EQ(state.endpoint_registrations, 3u) << "still linked while held";
  EXPECT_EQ(state.pending_deletions, 1u);
  EXPECT_EQ(state.registration_count, 2u);
  EXPECT_EQ(ZU_Router_Database_Deregister_Endpoint(database, endpoint(1), kLabel, 2, 0),
            ZU_Status_NOT_FOUND) << "a withdrawn registration cannot be withdrawn twice";
  // Nobody else gets it.
  EXPECT_EQ(route(database, 0, kLabel, 2),
            (std::vector<Result>{endpoint_result(2, kLabel, 2), endpoint_result(3, kLabel, 2)}));

  // Moving on releases the old record. The step has to read the link to endpoint 2 before endpoint
  // 1's record is freed.
  const zu_router_query_result *second = ZU_Router_Database_Query_Next(held);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->destination, handle_value(2));
  state = database.label(2, kLabel);
  EXPECT_EQ(state.endpoint_registrations, 2u) << "freed as the query moved on";
  EXPECT_EQ(state.pending_deletions, 0u);

  // Withdrawn under the query and released by the close.
  ASSERT_EQ(ZU_Router_Database_Deregister_Endpoint(database, endpoint(2), kLabel, 2, 0), 0u);
  // This time the query stands on endpoint 2 and never moves on, which leaves the release to the
  // close.
  EXPECT_EQ(database.label(2, kLabel).pending_deletions, 1u);
  EXPECT_EQ(ZU_Router_Database_Query_Close(held), 0u);
  state = database.label(2, kLabel);
  EXPECT_EQ(state.endpoint_registrations, 1u);
  EXPECT_EQ(state.pending_deletions, 0u);
  // Two withdrawn registrations give back two records, and endpoint 3 keeps its own.
  EXPECT_EQ(database.counts().free_records, free_before + 2);
}

TEST(DatabaseQuery, ARegistrationRenewedWhileItsOldRecordWaitsIsKept) {
  Database database;
  ASSERT_EQ(register_endpoint(database, 1, kLabel, 2), 0u);
  drain(database);
  zu_router_query_key key{kLabel, 2, nullptr, 0};
  ZU_Router_Database_Query_Type held = nullptr;
  ASSERT_EQ(ZU_Router_Database_Query_Open(database, &key, 0, &held), 0u);
  ASSERT_NE(ZU_Router_Database_Query_Next(held), nullptr);
  ASSERT_EQ(ZU_Router_Database_Deregister_Endpoint(database, endpoint(1), kLabel, 2, 0), 0u);
  // The old record is still linked and waiting. Renewing has to make a live registration beside
  // it, since reviving or matching the old one would lose endpoint 1 when the query closes.
  ASSERT_EQ(register_endpoint(database, 1, kLabel, 2), 0u);
  // The feed reports the withdrawal and the new registration as separate changes and in that
  // order, although the old record has not been freed yet.
  EXPECT_EQ(drain(database), (std::vector<Change>{{kLabel, 2, 2}, {kLabel, 2, 1}}));
  // The waiting record is not counted, so one registration remains and not two.
  EXPECT_EQ(database.label(2, kLabel).registration_count, 1u);
  EXPECT_EQ(ZU_Router_Database_Query_Close(held), 0u);
  EXPECT_EQ(route(database, 0, kLabel, 2), std::vector<Result>{endpoint_result(1, kLabel, 2)});
  // After the close only the new record is linked.
  EXPECT_EQ(database.label(2, kLabel).endpoint_registrations, 1u);
}

TEST(DatabaseQuery, ASourceWhoseRecordsAllWaitForDeletionIsPassedOver) {
  Database database;
  // Endpoint 1 is the sole entry of L. Once it is withdrawn, L still has a linked record but
  // nothing to hand out.
  ASSERT_EQ(register_endpoint(database, 1, kLabel, 7), 0u);
  ASSERT_EQ(register_endpoint(database, 2, kLabel, 0), 0u);
  zu_router_query_key key{kLabel, 7, nullptr, 0};
  ZU_Router_Database_Query_Type held = nullptr;
  ASSERT_EQ(ZU_Router_Database_Query_Open(database, &key, 0, &held), 0u);
  ASSERT_NE(ZU_Router_Database_Query_Next(held), nullptr);  // on endpoint 1
  ASSERT_EQ(ZU_Router_Database_Deregister_Endpoint(database, endpoint(1), kLabel, 7, 0), 0u);
  // A second query must step over L and find endpoint 2 in L0. Stopping at the first source with
  // linked records would give an empty result.
  EXPECT_EQ(route(database, 0, kLabel, 7), std::vector<Result>{endpoint_result(2, kLabel, 7)});
  EXPECT_EQ(ZU_Router_Database_Query_Close(held), 0u);
}

TEST(DatabaseQuery, ADestinationWithdrawnFromItsFirstSourceIsStillReachedThroughALaterOne) {
  Database database;
  // Endpoint 9 comes first to hold the query in L, ahead of endpoint 1, while the change is made.
  ASSERT_EQ(register_endpoint(database, 9, kLabel, 7), 0u);
  ASSERT_EQ(register_endpoint(database, 1, kLabel, 7), 0u);
  // The second registration of endpoint 1, in L0, which would be skipped as a duplicate if the one
  // in L had been handed out.
  ASSERT_EQ(register_endpoint(database, 1, kLabel, 0), 0u);
  zu_router_query_key key{kLabel, 7, nullptr, 0};
  ZU_Router_Database_Query_Type held = nullptr;
  ASSERT_EQ(ZU_Router_Database_Query_Open(database, &key, 0, &held), 0u);
  const zu_router_query_result *r = ZU_Router_Database_Query_Next(held);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->destination, handle_value(9));
  // Between two calls endpoint 1 leaves domain 7 but stays in domain 0.
  ASSERT_EQ(ZU_Router_Database_Deregister_Endpoint(database, endpoint(1), kLabel, 7, 0), 0u);
  // Endpoint 1 was not handed out from L, so its entry in L0 is no duplicate. Judging duplicates
  // by what L held at the open would lose the destination.
  r = ZU_Router_Database_Query_Next(held);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->destination, handle_value(1));
  EXPECT_EQ(ZU_Router_Database_Query_Next(held), nullptr);
  EXPECT_EQ(ZU_Router_Database_Query_Close(held), 0u);
}

// Raised by the callback below. Tests set it to 0 before installing the callback and remove the
// callback before they read the count.
std::atomic<int> allocations{0};
int count_allocation(void *, size_t) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  return 0;
}

std::atomic<bool> refuse_allocations{false};
// Hands out nothing while the switch is on and otherwise allocates as usual, so a test can set up
// its records first and then cut off the supply.
void *refusing_allocator(size_t bytes, uint32_t attribute) {
  return refuse_allocations.load() ? nullptr : ZU_Allocate_Cleared(bytes, attribute);
}

TEST(DatabaseQuery, ManyDuplicatesAcrossSourcesAreHandedOutOnce) {
  // More shared destinations than a query remembers in place.
  Database database(with_all_labels(1));
  std::vector<Result> expected;
  // Three times the number a query remembers in place, each endpoint standing in four sources. The
  // list of destinations has to grow to keep them to one result each.
  for (uint32_t e = 0; e < 3 * ldb::kRememberedDestinations; ++e) {
    for (auto [label, domain] : {std::pair{kLabel, 7u}, {kLabel, 0u}, {kAll, 7u}, {kAll, 0u}})
      ASSERT_EQ(register_endpoint(database, e, label, domain), 0u);
    expected.push_back(endpoint_result(e, kLabel, 7));
  }
  // Stands in A0 alone, so it comes last and shows that the query still finds new destinations
  // after skipping long runs of duplicates.
  ASSERT_EQ(register_endpoint(database, 1000, kAll, 0), 0u);
  expected.push_back(endpoint_result(1000, kLabel, 7));
  EXPECT_EQ(route(database, 0, kLabel, 7), expected);
  // The query record keeps the room it grew for its next uses.
  allocations = 0;
  // Installed only for the second run; the first is allowed to allocate while the record grows.
  port_Set_Memory_Alloc_Handler_Callback(count_allocation);
  const std::vector<Result> again = route(database, 0, kLabel, 7);
  port_Set_Memory_Alloc_Handler_Callback(nullptr);
  EXPECT_EQ(again, expected);
  EXPECT_EQ(allocations.load(), 0);
}

TEST(DatabaseQuery, WithoutRoomToRememberDuplicatesAreFoundInTheEarlierSources) {
  Database database(with_all_labels(1));
  std::vector<Result> expected;
  // Twice as many endpoints as fit in place. With allocation refused, the later half cannot be
  // remembered and must be recognized by searching L again while walking L0.
  for (uint32_t e = 0; e < 2 * ldb::kRememberedDestinations; ++e) {
    ASSERT_EQ(register_endpoint(database, e, kLabel, 0), 0u);
    ASSERT_EQ(register_endpoint(database, e, kLabel, 7), 0u);
    expected.push_back(endpoint_result(e, kLabel, 7));
  }
  // Only in L0, so it must survive the duplicate check that removes the other entries of that
  // source.
  ASSERT_EQ(register_endpoint(database, 500, kLabel, 0), 0u);
  expected.push_back(endpoint_result(500, kLabel, 7));
  // Switched on after the registrations, which need records themselves. Both the switch and the
  // allocator are put back before the results are checked and the database goes away.
  refuse_allocations = true;
  ldb::set_record_allocator(refusing_allocator);
  const std::vector<Result> results = route(database, 0, kLabel, 7);
  ldb::set_record_allocator(nullptr);
  refuse_allocations = false;
  EXPECT_EQ(results, expected);
}

TEST(DatabaseQuery, RegistrationsMadeAfterAQueryOpenedAreNotPartOfIt) {
  Database database;
  ASSERT_EQ(register_endpoint(database, 1, kLabel, 0), 0u);
  zu_router_query_key key{kLabel, 0, nullptr, 0};
  ZU_Router_Database_Query_Type query = nullptr;
  ASSERT_EQ(ZU_Router_Database_Query_Open(database, &key, 0, &query), 0u);
  const zu_router_query_result *r = ZU_Router_Database_Query_Next(query);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->destination, handle_value(1));
  // Endpoint 1 leaves and comes back, endpoint 2 arrives: the open query
  // meets neither, so endpoint 1 is not handed out twice.
  ASSERT_EQ(ZU_Router_Database_Deregister_Endpoint(database, endpoint(1), kLabel, 0, 0), 0u);
  ASSERT_EQ(register_endpoint(database, 1, kLabel, 0), 0u);
  // Endpoints 1 and 2 now stand behind the query's position in the list, where a plain walk to the
  // end would meet them.
  ASSERT_EQ(register_endpoint(database, 2, kLabel, 0), 0u);
  EXPECT_EQ(ZU_Router_Database_Query_Next(query), nullptr);
  EXPECT_EQ(ZU_Router_Database_Query_Close(query), 0u);
  // A query opened afterwards sees both, so the earlier one ended because of when it was opened
  // and not because the registrations were lost.
  EXPECT_EQ(route(database, 0, kLabel, 0),
            (std::vector<Result>{endpoint_result(1, kLabel, 0), endpoint_result(2, kLabel, 0)}));
}

// ---- reference walks survive changes between calls ----

TEST(DatabaseQuery, AnEndpointsLabelsWalkSurvivesRemovalsBetweenCalls) {
  Database database;
  ASSERT_EQ(ZU_Router_Database_Reg_E(database, endpoint(1), 0), 0u);
  for (uint32_t label = 1; label <= 5; ++label)
    ASSERT_EQ(ZU_Router_Database_Add_Label_To_Endpoint(database, 0, label, endpoint(1)), 0u);
  ZU_Router_Database_Query_Type query = nullptr;
  ASSERT_EQ(ZU_Router_Database_Query_Open(database, endpoint(1), ZU_ROUTER_QUERY_ENDPOINT_LABELS,
                                          &query),
            0u);
  const zu_router_query_result *r = ZU_Router_Database_Query_Next(query);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->label, 1u);
  // The reference the query stands on and the next one go; a new one comes.
  ASSERT_EQ(ZU_Router_Database_Del_Label_From_Endpoint(database, 0, 1, endpoint(1)), 0u);
  // Removes the reference that would have come next. A query that had stored a pointer to it would
  // now follow freed memory.
  ASSERT_EQ(ZU_Router_Database_Del_Label_From_Endpoint(database, 0, 2, endpoint(1)), 0u);
  ASSERT_EQ(ZU_Router_Database_Add_Label_To_Endpoint(database, 0, 6, endpoint(1)), 0u);
  std::vector<uint32_t> labels;
  while ((r = ZU_Router_Database_Query_Next(query)) != nullptr) labels.push_back(r->label);
  // Label 6 is included although it was added after the open. This walk follows the current
  // references, unlike a routing query, which leaves out later registrations.
  EXPECT_EQ(labels, (std::vector<uint32_t>{3, 4, 5, 6}));
  EXPECT_EQ(ZU_Router_Database_Query_Close(query), 0u);

  // The endpoint itself goes under an open walk.
  ASSERT_EQ(ZU_Router_Database_Query_Open(database, endpoint(1), ZU_ROUTER_QUERY_ENDPOINT_LABELS,
                                          &query),
            0u);
  ASSERT_NE(ZU_Router_Database_Query_Next(query), nullptr);
  // Succeeds while the query is still open. The walk then ends early, and the handle must be
  // closed as usual.
  ASSERT_EQ(ZU_Router_Database_Del_E(database, endpoint(1)), 0u);
  EXPECT_EQ(ZU_Router_Database_Query_Next(query), nullptr);
  EXPECT_EQ(ZU_Router_Database_Query_Close(query), 0u);
}

TEST(DatabaseQuery, AProtocolAddressWalkSurvivesTheAddressGoing) {
  Database database;
  ASSERT_EQ(ZU_Router_Database_Reg_P(database, protocol(1), ZU_ROUTER_PROTOCOL_FLAG_MULTIPLE_ADDRESSES), 0u);
  for (uint32_t label = 1; label <= 3; ++label)
    ASSERT_EQ(ZU_Router_Database_Add_Label_To_Protocol(database, 0, label, protocol(1), 4), 0u);
  // This stack tells its addresses apart, so the key's address 4 selects the labels added above.
  zu_router_query_key key{0, 0, protocol(1), 4};
  ZU_Router_Database_Query_Type query = nullptr;
  ASSERT_EQ(ZU_Router_Database_Query_Open(database, &key, ZU_ROUTER_QUERY_PROTOCOL_LABELS, &query), 0u);
  // Opened, then changed before the first call.
  ASSERT_EQ(ZU_Router_Database_Del_Label_From_Protocol(database, 0, 1, protocol(1), 4), 0u);
  // Label 1 was removed between the open and this first call, so the walk has to begin at label 2
  // instead of the entry that was first at the open.
  const zu_router_query_result *r = ZU_Router_Database_Query_Next(query);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->label, 2u);
  EXPECT_EQ(r->media_address, 4u);
  // Takes away the references at address 4 while the query stands on one of them. Next must notice
  // that and return null.
  ASSERT_EQ(ZU_Router_Database_Del_All_Labels_From_Protocol(database, protocol(1), 4), 0u);
  EXPECT_EQ(ZU_Router_Database_Query_Next(query), nullptr);
  EXPECT_EQ(ZU_Router_Database_Query_Close(query), 0u);
  // Comes after the close; the ended query leaves nothing behind that blocks the removal.
  EXPECT_EQ(ZU_Router_Database_Del_P(database, protocol(1)), 0u);
}

// ---- the query pool ----

TEST(DatabaseQuery, TheQueryPoolGrowsInBlocksAndReportsExhaustion) {
  // With blocks of 2 the pool starts with 1 record, grows by 2 at the second open and serves the
  // third from the same block, 3 in total. With block size 0 it cannot grow, so the second and
  // third opens fail.
  for (uint32_t per_block : {2u, 0u}) {
    SCOPED_TRACE(per_block);
    zu_router_database_configuration_structure configuration = default_configuration();
    configuration.INITIAL_NUMBER_QUERIES = 1;
    configuration.QUERIES_PER_ALLOC_BLOCK = per_block;
    Database database(configuration);
    ASSERT_EQ(ZU_Router_Database_Add_Protocol(database, protocol(1), 0), 0u);
    // The handles stay open during the loop; closing them early would let one record serve all
    // three opens.
    std::vector<ZU_Router_Database_Query_Type> open;
    for (int i = 0; i < 3; ++i) {
      ZU_Router_Database_Query_Type query = nullptr;
      const ZU_Status status =
          ZU_Router_Database_Query_Open(database, nullptr, ZU_ROUTER_QUERY_ALL_PROTOCOLS, &query);
      if (per_block == 0 && i > 0) {
        EXPECT_EQ(status, ZU_Status_NO_MEMORY);
        EXPECT_EQ(query, nullptr);
        // A failed open leaves nothing to close, so it is not stored.
        continue;
      }
      ASSERT_EQ(status, 0u);
      open.push_back(query);
    }
    EXPECT_EQ(database.counts().total_queries, per_block == 0 ? 1u : 3u);
    for (ZU_Router_Database_Query_Type query : open) EXPECT_EQ(ZU_Router_Database_Query_Close(query), 0u);
    const ldb::DatabaseCounts counts = database.counts();
    // Records added by growth stay in the pool after the close and are not given back to the heap.
    EXPECT_EQ(counts.free_queries, counts.total_queries);
  }
}

TEST(DatabaseQuery, RoutingQueriesAllocateNothing) {
  Database database(with_all_labels(1));
  // The 16 endpoints stand in both L and L0, so each round also goes through the skipping of
  // duplicates. With the one stack a round yields 17 results.
  for (uint32_t e = 0; e < 16; ++e) {
    ASSERT_EQ(register_endpoint(database, e, kLabel, 3), 0u);
    ASSERT_EQ(register_endpoint(database, e, kLabel, 0), 0u);
  }
  ASSERT_EQ(register_protocol(database, 1, 2, kLabel, 3), 0u);
  // Warm: the pools are made.
  ASSERT_EQ(route(database, 0, kLabel, 3).size(), 17u);
  // Set to 0 after the first route, so allocations made while warming up are not counted.
  allocations = 0;
  port_Set_Memory_Alloc_Handler_Callback(count_allocation);
  zu_router_query_key key{kLabel, 3, nullptr, 0};
  size_t results = 0;
  for (int i = 0; i < 1000; ++i) {
    ZU_Router_Database_Query_Type query = nullptr;
    // A failed open leaves the loop instead of returning from the test, so the callback below is
    // still removed. The failure shows as a total under 17000.
    if (ZU_Router_Database_Query_Open(database, &key, ZU_ROUTER_QUERY_LOCAL_SEND, &query) != 0) break;
    while (ZU_Router_Database_Query_Next(query) != nullptr) ++results;
    // Closing in each round puts the record back, so the next open can reuse it instead of making
    // the pool grow.
    ZU_Router_Database_Query_Close(query);
  }
  port_Set_Memory_Alloc_Handler_Callback(nullptr);
  // 1000 rounds of 17 results. The total proves that the queries did their work, without which a
  // count of 0 allocations would say little.
  EXPECT_EQ(results, 17000u);
  EXPECT_EQ(allocations.load(), 0);
}

}  // namespace
