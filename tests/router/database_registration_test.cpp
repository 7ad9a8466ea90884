// The reference label database's registration index: sequences of
// registrations and deregistrations checked step by step against the
// results, the label's registration count and the changes queued for the
// registration thread; pool exhaustion, the label limit and what a failed
// call leaves behind.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/objects/zu_log_internal.hpp"
#include "database_test_support.hpp"
#include "qor/zu_log.h"

namespace {

using namespace db_test;

// The scenario table checks the counts of this one label in this one domain. A registration
// elsewhere, such as label 0x99 in domain 3, shows up there only through the changes it queues.
constexpr uint32_t kLabel = 0x2A;
constexpr uint32_t kDomain = 7;

using Action = std::function<ZU_Status(ZU_Router_Database_Type)>;

// The arguments are captured by value, so the action can be stored in a table and run later
// against a database that does not exist yet. A nonzero now makes the call report a changed
// registration in its result, where otherwise a change would be queued.
Action reg_e(uint32_t e, uint32_t label = kLabel, uint32_t domain = kDomain, uint32_t now = 0) {
  return [=](ZU_Router_Database_Type d) {
    return ZU_Router_Database_Register_Endpoint(d, endpoint(e), label, domain, 0, now);
  };
}
Action dereg_e(uint32_t e, uint32_t label = kLabel, uint32_t domain = kDomain, uint32_t now = 0) {
  return [=](ZU_Router_Database_Type d) {
    return ZU_Router_Database_Deregister_Endpoint(d, endpoint(e), label, domain, now);
  };
}
// Label and domain are fixed to kLabel and kDomain; what varies is the media address, which is
// part of a registration's identity, and the two flags. With remote 0 the registration adds to the
// label's count, with 1 it does not.
Action reg_p(uint32_t p, uint32_t media, uint32_t from_bridge, uint32_t remote) {
  return [=](ZU_Router_Database_Type d) {
    return ZU_Router_Database_Register_Protocol(d, protocol(p), media, kLabel, kDomain, 0,
                                                from_bridge, remote);
  };
}
// Result 0 does not mean that the registration is gone. After two registrations with from_bridge
// 1, one bridged and one direct withdrawal both return 0 and leave it live; the second bridged
// withdrawal ends it. A direct and a bridged registration together need one withdrawal of each.
Action dereg_p(uint32_t p, uint32_t media, uint32_t from_bridge, uint32_t remote) {
  return [=](ZU_Router_Database_Type d) {
    return ZU_Router_Database_Deregister_Protocol(d, protocol(p), media, kLabel, kDomain,
                                                  from_bridge, remote);
  };
}
// Names no label: whatever the stack has registered at this media address goes, and counted
// registrations take their share of the label's count with them.
Action delete_p(uint32_t p, uint32_t media) {
  return [=](ZU_Router_Database_Type d) {
    return ZU_Router_Database_Delete_Protocol(d, protocol(p), media);
  };
}
// Returns 0 even when the endpoint has nothing registered, unlike dereg_e, which reports
// ZU_Status_NOT_FOUND.
Action delete_e(uint32_t e) {
  return [=](ZU_Router_Database_Type d) { return ZU_Router_Database_Delete_Endpoint(d, endpoint(e)); };
}

// One call and the full state expected after it. count and registrations differ when a live
// registration is not counted: with one endpoint and one remote 1 protocol on kLabel, count is 1
// and registrations is 2.
struct Step {
  const char *what;
  Action action;
  ZU_Status result;
  uint32_t count;               // kLabel's registration count afterwards
  uint32_t registrations;       // kLabel's live protocol + endpoint registrations
  // An empty list is a check too: the step must queue nothing.
  std::vector<Change> changes;  // queued by this step
};

// The steps share one database, so each expectation builds on the steps before it. A scenario has
// to withdraw all it registered, because the pool must be full again at its end.
struct Scenario {
  const char *name;
  uint32_t registration_type;
  std::vector<Step> steps;
};

// These two mark the edges of the count: the first is expected when it goes from 0 to 1, the
// second when it returns to 0. Steps between, such as 1 to 2, queue nothing. Rows for label 0x99
// write the third field as a plain 1 or 2.
const Change kRegister{kLabel, kDomain, ZU_ROUTER_REGISTRATION_REGISTER};
const Change kDeregister{kLabel, kDomain, ZU_ROUTER_REGISTRATION_DEREGISTER};

// Rows follow the member order of Step: text, action, result, count, live registrations, changes.
// So {"uncounted stack", reg_p(1, 0, 0, 1), 0, 1, 2, {}} means that the call returns 0, the count
// stays 1, two registrations are live and nothing is queued.
std::vector<Scenario> scenarios() {
  // Remote 2 leaves the count alone but reports on it through the result. Registering returns
  // ZU_Status_REGISTRATION_CHANGED when the count is 1 and 0 when it is 0; withdrawing does the
  // reverse, returning it at count 0 and plain 0 at count 1.
  return {
      {"an endpoint registered twice counts once",
       2,
       {
           {"first", reg_e(1), 0, 1, 1, {kRegister}},
           {"again", reg_e(1), 0, 1, 1, {}},
           {"second endpoint", reg_e(2), 0, 2, 2, {}},
           {"first goes", dereg_e(1), 0, 1, 1, {}},
           {"last goes", dereg_e(2), 0, 0, 0, {kDeregister}},
           {"not registered", dereg_e(2), ZU_Status_NOT_FOUND, 0, 0, {}},
       }},
      {"announce now leaves the change to the caller",
       2,
       {
           {"first", reg_e(1, kLabel, kDomain, 1), ZU_Status_REGISTRATION_CHANGED, 1, 1, {}},
           {"second", reg_e(2, kLabel, kDomain, 1), 0, 2, 2, {}},
           {"one goes", dereg_e(1, kLabel, kDomain, 1), 0, 1, 1, {}},
           {"last goes", dereg_e(2, kLabel, kDomain, 1), ZU_Status_REGISTRATION_CHANGED, 0, 0, {}},
       }},
      {"registration type 1 queues nothing",
       1,
       {
           {"first", reg_e(1), 0, 1, 1, {}},
           {"remote 0 protocol", reg_p(1, 0, 0, 0), 0, 2, 2, {}},
           {"endpoint goes", dereg_e(1), 0, 1, 1, {}},
           {"protocol goes", dereg_p(1, 0, 0, 0), 0, 0, 0, {}},
       }},
      {"remote 1 registrations are neither counted nor announced",
       2,
       {
           {"register", reg_p(1, 3, 0, 1), 0, 0, 1, {}},
           {"deregister", dereg_p(1, 3, 0, 1), 0, 0, 0, {}},
           {"gone", dereg_p(1, 3, 0, 1), ZU_Status_NOT_FOUND, 0, 0, {}},
       }},
      {"remote 0 registrations are counted and announced",
       2,
       {
           {"register", reg_p(1, 3, 0, 0), 0, 1, 1, {kRegister}},
           {"endpoint too", reg_e(1), 0, 2, 2, {}},
           {"protocol goes", dereg_p(1, 3, 0, 0), 0, 1, 1, {}},
           {"endpoint goes", dereg_e(1), 0, 0, 0, {kDeregister}},
       }},
      {"remote other than 0 and 1 reports the count's edges",
       2,
       {
           {"endpoint", reg_e(1), 0, 1, 1, {kRegister}},
           {"remote 2 with count 1", reg_p(1, 0, 0, 2), ZU_Status_REGISTRATION_CHANGED, 1, 2, {}},
           {"remote 2 goes, count still 1", dereg_p(1, 0, 0, 2), 0, 1, 1, {}},
           {"endpoint goes", dereg_e(1), 0, 0, 0, {kDeregister}},
           {"remote 2 with count 0", reg_p(1, 0, 0, 2), 0, 0, 1, {}},
           {"remote 2 goes, count 0", dereg_p(1, 0, 0, 2), ZU_Status_REGISTRATION_CHANGED, 0, 0, {}},
       }},
      {"a registration made directly and from a bridge goes with the second withdrawal",
       2,
       {
           {"direct", reg_p(1, 5, 0, 1), 0, 0, 1, {}},
           {"bridged", reg_p(1, 5, 1, 1), 0, 0, 1, {}},
           {"bridged withdrawn", dereg_p(1, 5, 1, 1), 0, 0, 1, {}},
           {"direct withdrawn", dereg_p(1, 5, 0, 1), 0, 0, 0, {}},
           {"gone", dereg_p(1, 5, 0, 1), ZU_Status_NOT_FOUND, 0, 0, {}},
           {"bridged twice", reg_p(1, 5, 1, 1), 0, 0, 1, {}},
           {"bridged again", reg_p(1, 5, 1, 1), 0, 0, 1, {}},
           {"one bridge withdrawn", dereg_p(1, 5, 1, 1), 0, 0, 1, {}},
           {"direct withdrawal of a bridged-only one", dereg_p(1, 5, 0, 1), 0, 0, 1, {}},
           {"second bridge withdrawn", dereg_p(1, 5, 1, 1), 0, 0, 0, {}},
       }},
      {"media addresses of one stack are separate registrations",
       2,
       {
           {"address 1", reg_p(1, 1, 0, 0), 0, 1, 1, {kRegister}},
           {"address 2", reg_p(1, 2, 0, 0), 0, 2, 2, {}},
           {"address 1 goes", dereg_p(1, 1, 0, 0), 0, 1, 1, {}},
           {"address 1 again", dereg_p(1, 1, 0, 0), ZU_Status_NOT_FOUND, 1, 1, {}},
           {"address 2 goes", dereg_p(1, 2, 0, 0), 0, 0, 0, {kDeregister}},
       }},
      // Deleting a stack takes its counted registrations' share of the count
      // with it, so the label's last deregistration is still announced.
      {"deleting a stack keeps the count true",
       2,
       {
           {"stack", reg_p(1, 4, 0, 0), 0, 1, 1, {kRegister}},
           {"endpoint", reg_e(1), 0, 2, 2, {}},
           {"stack deleted", delete_p(1, 4), 0, 1, 1, {}},
           {"endpoint goes: announced", dereg_e(1), 0, 0, 0, {kDeregister}},
           {"stack alone", reg_p(2, 0, 0, 0), 0, 1, 1, {kRegister}},
           {"stack deleted: announced", delete_p(2, 0), 0, 0, 0, {kDeregister}},
           {"uncounted stack", reg_p(3, 0, 0, 1), 0, 0, 1, {}},
           {"deleted: nothing to announce", delete_p(3, 0), 0, 0, 0, {}},
       }},
      {"a withdrawal of another kind than the registration leaves the count alone",
       2,
       {
           {"endpoint", reg_e(1), 0, 1, 1, {kRegister}},
           {"uncounted stack", reg_p(1, 0, 0, 1), 0, 1, 2, {}},
           {"withdrawn as counted", dereg_p(1, 0, 0, 0), 0, 1, 1, {}},
           {"endpoint goes", dereg_e(1), 0, 0, 0, {kDeregister}},
       }},
      {"deleting an endpoint withdraws each of its registrations",
       2,
       {
           {"e1", reg_e(1), 0, 1, 1, {kRegister}},
           {"e1 elsewhere", reg_e(1, 0x99, 3), 0, 1, 1, {{0x99, 3, 1}}},
           {"e2", reg_e(2), 0, 2, 2, {}},
           {"e1 deleted", delete_e(1), 0, 1, 1, {{0x99, 3, 2}}},
           {"e2 deleted", delete_e(2), 0, 0, 0, {kDeregister}},
           {"nothing left", delete_e(2), 0, 0, 0, {}},
       }},
  };
}

// Each scenario gets a fresh database, so scenarios do not depend on their order. The checks are
// EXPECTs and the steps go on after a failure, so the first failing step in a trace is the one to
// look at; later ones may only follow from it.
TEST(DatabaseRegistration, OperationSequences) {
  for (const Scenario &scenario : scenarios()) {
    SCOPED_TRACE(scenario.name);
    zu_router_database_configuration_structure configuration = default_configuration();
    configuration.REGISTRATION_TYPE = scenario.registration_type;
    Database database(configuration);
    for (const Step &step : scenario.steps) {
      SCOPED_TRACE(step.what);
      EXPECT_EQ(step.action(database), step.result);
      const ldb::LabelState state = database.label(kDomain, kLabel);
      EXPECT_EQ(state.registration_count, step.count);
      // Registrations that wait for deletion are still in the two totals, so they are subtracted
      // to leave the live ones.
      EXPECT_EQ(state.endpoint_registrations + state.protocol_registrations - state.pending_deletions,
                step.registrations);
      // Draining after each step keeps one step's changes out of the next comparison. It also
      // matters for the check after the loop, since a queued change holds a record of the pool.
      EXPECT_EQ(drain(database), step.changes);
    }
    // Holds only because the steps end with no live registration and an empty queue; a record that
    // some path forgot to give back shows up here.
    const ldb::DatabaseCounts counts = database.counts();
    EXPECT_EQ(counts.free_records, counts.total_records) << "every record is back in the pool";
  }
}

TEST(DatabaseRegistration, DeleteEndpointWalksDomainsAndLabelsInAscendingOrder) {
  Database database;
  // The labels are registered out of order, so the order seen later must come from the index and
  // not from the calls. Domain ranks before label: label 5 in domain 1 precedes label 2 in domain
  // 4.
  for (auto [label, domain] : {std::pair{9u, 4u}, {2u, 4u}, {5u, 1u}, {0xFFFFFFFFu, 4u}})
    ASSERT_EQ(ZU_Router_Database_Register_Endpoint(database, endpoint(1), label, domain, 0, 0), 0u);
  // Throws away the four register changes, so that the next drain shows only what the deletion
  // queued.
  drain(database);
  EXPECT_EQ(ZU_Router_Database_Delete_Endpoint(database, endpoint(1)), 0u);
  // Labels compare as signed words: the all-labels label comes first.
  EXPECT_EQ(drain(database), (std::vector<Change>{
                                 {5, 1, 2}, {0xFFFFFFFFu, 4, 2}, {2, 4, 2}, {9, 4, 2}}));
}

// The last deregistration leaves the label in the index as an idle one. The limit tests below rely
// on the difference between such a label and a held one: an idle label may be forgotten to make
// room.
TEST(DatabaseRegistration, RegistrationLabelsOutliveTheirRegistrations) {
  Database database;
  ASSERT_EQ(ZU_Router_Database_Register_Endpoint(database, endpoint(1), kLabel, kDomain, 0, 0), 0u);
  ASSERT_EQ(ZU_Router_Database_Deregister_Endpoint(database, endpoint(1), kLabel, kDomain, 0), 0u);
  EXPECT_TRUE(database.label(kDomain, kLabel).present);
  EXPECT_EQ(database.counts().registration_labels, 1u);
}

TEST(DatabaseRegistration, LabelConfigureSetsOptionsAndDescription) {
  Database database;
  int description = 0;
  // The last argument decides whether an unknown label is made. With 0 the call fails and must
  // leave nothing behind; the same call with 1 creates the label.
  EXPECT_EQ(ZU_Router_Database_Label_Configure(database, kLabel, kDomain, &description, 0x30, 0),
            ZU_Status_NOT_FOUND);
  EXPECT_FALSE(database.label(kDomain, kLabel).present);
  EXPECT_EQ(ZU_Router_Database_Label_Configure(database, kLabel, kDomain, &description, 0x30, 1), 0u);
  ldb::LabelState state = database.label(kDomain, kLabel);
  EXPECT_TRUE(state.present);
  EXPECT_EQ(state.options, 0x30u);
  EXPECT_EQ(state.description, &description);
  // An existing label needs no create flag. Both values are replaced, not merged: 0x30 followed by
  // 0x4 gives 0x4 and not 0x34, and a null pointer clears the description.
  EXPECT_EQ(ZU_Router_Database_Label_Configure(database, kLabel, kDomain, nullptr, 0x4, 0), 0u);
  state = database.label(kDomain, kLabel);
  EXPECT_EQ(state.options, 0x4u);
  EXPECT_EQ(state.description, nullptr);
  // The database stays usable.
  ASSERT_EQ(ZU_Router_Database_Register_Endpoint(database, endpoint(1), kLabel, kDomain, 0, 0), 0u);
  // The label's options travel with the routing result, hence the 0x4 although the registration
  // itself was made with 0.
  EXPECT_EQ(route(database, 0, kLabel, kDomain),
            std::vector<Result>{endpoint_result(1, kLabel, kDomain, 0x4)});
}

// Adding the same stack twice keeps a single entry and no tally of the adds, so one removal is
// enough and the second finds nothing.
TEST(DatabaseRegistration, AddAndRemoveProtocol) {
  Database database;
  EXPECT_EQ(ZU_Router_Database_Add_Protocol(database, protocol(1), 0), 0u);
  EXPECT_EQ(ZU_Router_Database_Add_Protocol(database, protocol(1), 0), 0u);
  EXPECT_EQ(database.counts().all_protocols, 1u);
  EXPECT_EQ(ZU_Router_Database_Remove_Protocol(database, protocol(1)), 0u);
  EXPECT_EQ(ZU_Router_Database_Remove_Protocol(database, protocol(1)), ZU_Status_NOT_FOUND);
  EXPECT_EQ(database.counts().all_protocols, 0u);
}

TEST(DatabaseRegistration, BridgesOfOneStackAtTwoAddresses) {
  Database database;
  EXPECT_EQ(ZU_Router_Database_Register_Bridge(database, protocol(1), 1, kLabel, kDomain, 0x10), 0u);
  EXPECT_EQ(ZU_Router_Database_Register_Bridge(database, protocol(1), 2, kLabel, kDomain, 0x20), 0u);
  // Same stack, address and label as the call before: it succeeds but adds nothing, and the first
  // options stay. That is why two bridges are counted and the query at the end reports 0x20, not
  // 0x40.
  EXPECT_EQ(ZU_Router_Database_Register_Bridge(database, protocol(1), 2, kLabel, kDomain, 0x40), 0u);
  EXPECT_EQ(database.label(kDomain, kLabel).bridge_registrations, 2u);
  EXPECT_EQ(ZU_Router_Database_Deregister_Bridge(database, protocol(1), 1, kLabel, kDomain), 0u);
  EXPECT_EQ(ZU_Router_Database_Deregister_Bridge(database, protocol(1), 1, kLabel, kDomain),
            ZU_Status_NOT_FOUND);
  // Address 2 has a bridge, but under kLabel. Label and address must both match, and the failed
  // call must not disturb the bridge that the query below still finds.
  EXPECT_EQ(ZU_Router_Database_Deregister_Bridge(database, protocol(1), 2, 0x77, kDomain),
            ZU_Status_NOT_FOUND);
  EXPECT_EQ(route(database, ZU_ROUTER_QUERY_BRIDGES, kLabel, kDomain),
            std::vector<Result>{protocol_result(1, 2, kLabel, kDomain, 0x20)});
  EXPECT_TRUE(drain(database).empty()) << "bridges are not counted";
}

// ---- exhaustion and limits ----

zu_router_database_configuration_structure tiny_pool(uint32_t records, uint32_t type = 2) {
  // With growth switched off, records is the hard total. The type decides how far it goes: under
  // type 2 the first counted registration of a label also needs a record for its change, under
  // type 1 it needs just its own.
  zu_router_database_configuration_structure configuration = default_configuration();
  configuration.REGISTRATION_TYPE = type;
  configuration.INITIAL_NUMBER_OBJECTS = records;
  configuration.OBJECTS_PER_ALLOC_BLOCK = 0;  // the pool cannot grow
  return configuration;
}

TEST(DatabaseExhaustion, AnExhaustedPoolIsReportedAsNoMemoryAndChangesNothing) {
  // A first registration needs a record for itself and one for its change.
  Database database(tiny_pool(1));
  // The single record covers the registration but not its change, so the call fails halfway and
  // has to undo what it had already taken.
  EXPECT_EQ(ZU_Router_Database_Register_Endpoint(database, endpoint(1), kLabel, kDomain, 0, 0),
            ZU_Status_NO_MEMORY);
  EXPECT_FALSE(database.label(kDomain, kLabel).present) << "no empty label is left behind";
  ldb::DatabaseCounts counts = database.counts();
  EXPECT_EQ(counts.registration_labels, 0u);
  EXPECT_EQ(counts.registration_domains, 0u);
  // The one record is free again, which shows that the half-made registration was given back and
  // not merely hidden.
  EXPECT_EQ(counts.free_records, 1u);
  EXPECT_EQ(counts.pending_changes, 0u);
  // route hands back the status of opening the query here. An empty result alone could also come
  // from a label without registrations; NOT_FOUND shows that the label is unknown.
  ZU_Status open = 0;
  EXPECT_TRUE(route(database, 0, kLabel, kDomain, &open).empty());
  EXPECT_EQ(open, ZU_Status_NOT_FOUND);

  // Remote 0 is the counted kind, so this registration needs a second record for its change just
  // as the endpoint did.
  EXPECT_EQ(ZU_Router_Database_Register_Protocol(database, protocol(1), 0, kLabel, kDomain, 0, 0, 0),
            ZU_Status_NO_MEMORY);
  EXPECT_FALSE(database.label(kDomain, kLabel).present);
}

TEST(DatabaseExhaustion, RegistrationsBeyondThePoolAreNoMemory) {
  // Type 1 queues no change, so the one record is enough for the first registration and the pool
  // is then empty for the calls that follow.
  Database database(tiny_pool(1, 1));
  EXPECT_EQ(ZU_Router_Database_Register_Endpoint(database, endpoint(1), kLabel, kDomain, 0, 0), 0u);
  EXPECT_EQ(ZU_Router_Database_Register_Endpoint(database, endpoint(2), kLabel, kDomain, 0, 0),
            ZU_Status_NO_MEMORY);
  EXPECT_EQ(ZU_Router_Database_Register_Protocol(database, protocol(1), 0, kLabel, kDomain, 0, 0, 1),
            ZU_Status_NO_MEMORY);
  // Uses a label of its own, so that the failure can also be checked for a leftover: 0x55 must not
  // be present afterwards.
  EXPECT_EQ(ZU_Router_Database_Register_Bridge(database, protocol(1), 0, 0x55, kDomain, 0),
            ZU_Status_NO_MEMORY);
  EXPECT_EQ(ZU_Router_Database_Add_Protocol(database, protocol(1), 0), ZU_Status_NO_MEMORY);
  // The four refused calls must leave the first registration and its count exactly as they were.
  const ldb::LabelState state = database.label(kDomain, kLabel);
  EXPECT_EQ(state.registration_count, 1u);
  EXPECT_EQ(state.endpoint_registrations, 1u);
  EXPECT_FALSE(database.label(kDomain, 0x55).present);
  EXPECT_EQ(database.counts().registration_labels, 1u);
}

TEST(DatabaseExhaustion, TheRecordPoolGrowsInBlocks) {
  zu_router_database_configuration_structure configuration = default_configuration();
  // The first endpoint and its change use up the two initial records. The second endpoint brings
  // the first block, 5 in total; that lasts through the fourth, and the fifth endpoint brings the
  // next block, 8 in total.
  configuration.INITIAL_NUMBER_OBJECTS = 2;
  configuration.OBJECTS_PER_ALLOC_BLOCK = 3;
  Database database(configuration);
  for (uint32_t e = 0; e < 6; ++e)
    ASSERT_EQ(ZU_Router_Database_Register_Endpoint(database, endpoint(e), kLabel, kDomain, 0, 0), 0u);
  // The queue is not drained before this point, so the change still occupies a record: 8 minus 6
  // registrations minus 1 change leaves 1 free.
  const ldb::DatabaseCounts counts = database.counts();
  // Six registrations and one change: the initial two and two blocks of three.
  EXPECT_EQ(counts.total_records, 8u);
  EXPECT_EQ(counts.free_records, 1u);
}

// The logger is shared by the whole process, so tests that may switch it on use this fixture to
// get it switched off again. A test that calls capture_log must end the capture itself with
// GetCapturedStdout.
class LabelLimitTest : public testing::Test {
 protected:
  // Runs after a failed ASSERT as well, so an aborted test does not leave the logger on for the
  // next one.
  void TearDown() override {
    qor_internal::disable_logger();
    ZU_Set_Log_Level(1);
  }
  // Turns the logger on at level 1 and starts capturing what it writes from
  // here on (the logger's own greeting is left out).
  static void capture_log() {
    // GoogleTest allows one stdout capture at a time. The first capture swallows the greeting and
    // must be closed before the second, which the test reads, is opened.
    testing::internal::CaptureStdout();
    ZU_Enable_Logger();
    ZU_Set_Log_Level(1);
    testing::internal::GetCapturedStdout();
    testing::internal::CaptureStdout();
  }
};

TEST_F(LabelLimitTest, LabelsBeyondTheLimitAreRefusedAndLoggedOnce) {
  zu_router_database_configuration_structure configuration = default_configuration();
  configuration.MAXIMUM_NUMBER_LABELS = 3;
  Database database(configuration);
  capture_log();
  // Fills the limit exactly: labels 1, 2 and 3, all in domain 0.
  for (uint32_t label = 1; label <= 3; ++label)
    EXPECT_EQ(ZU_Router_Database_Register_Endpoint(database, endpoint(1), label, 0, 0, 0), 0u);
  EXPECT_EQ(ZU_Router_Database_Register_Endpoint(database, endpoint(1), 4, 0, 0, 0),
            ZU_Status_NO_MEMORY);
  // Domain 9 is new as well. The refusal must come before a domain is made for the label, which
  // the domain count of 1 below confirms.
  EXPECT_EQ(ZU_Router_Database_Register_Protocol(database, protocol(1), 0, 5, 9, 0, 0, 1),
            ZU_Status_NO_MEMORY);
  EXPECT_EQ(ZU_Router_Database_Label_Configure(database, 6, 0, nullptr, 0, 1), ZU_Status_NO_MEMORY);
  // Labels already held still take registrations.
  EXPECT_EQ(ZU_Router_Database_Register_Endpoint(database, endpoint(2), 2, 0, 0, 0), 0u);
  // Three calls were refused, for labels 4, 5 and 6, yet a single line is expected. Reading the
  // log here also ends the capture before the second half of the test starts.
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_EQ(log, "Label database: limit of 3 labels reached, new labels are refused\n");
  EXPECT_EQ(database.counts().registration_labels, 3u);
  EXPECT_EQ(database.counts().registration_domains, 1u) << "no domain is made for a refused label";

  // The reference index has its own count under the same limit.
  ASSERT_EQ(ZU_Router_Database_Reg_P(database, protocol(1), 0), 0u);
  for (uint32_t label = 1; label <= 3; ++label)
    EXPECT_EQ(ZU_Router_Database_Add_Label_To_Protocol(database, 0, label, protocol(1), 0), 0u);
  EXPECT_EQ(ZU_Router_Database_Add_Label_To_Protocol(database, 0, 4, protocol(1), 0),
            ZU_Status_NO_MEMORY);
  // No other stack refers to label 1, so removing this reference drops the label from the
  // reference index and label 4 fits at once.
  EXPECT_EQ(ZU_Router_Database_Del_Label_From_Protocol(database, 0, 1, protocol(1), 0), 0u);
  EXPECT_EQ(ZU_Router_Database_Add_Label_To_Protocol(database, 0, 4, protocol(1), 0), 0u)
      << "a label that went makes room";
  EXPECT_EQ(ZU_Router_Database_Del_P(database, protocol(1)), 0u);
}

// The limit counts the labels held now, in both indexes: labels that come
// and go, as a peer's registrations do, never use it up.
TEST_F(LabelLimitTest, LabelsThatCameAndWentDoNotCountAgainstTheLimit) {
  zu_router_database_configuration_structure configuration = default_configuration();
  configuration.MAXIMUM_NUMBER_LABELS = 100;
  Database database(configuration);
  ASSERT_EQ(ZU_Router_Database_Reg_P(database, protocol(1), 0), 0u);
  // 320 labels in waves of 32, never more than 34 held at once (two of the
  // node's own stay all along).
  for (uint32_t own : {1u, 2u})
    ASSERT_EQ(ZU_Router_Database_Register_Endpoint(database, endpoint(1), own, 0, 0, 0), 0u);
  // Ten waves of 32 make 320 labels against a limit of 100. With the two own labels, three waves
  // come to 98, so from the fourth wave on the registration index can go on only by forgetting
  // idle labels.
  for (uint32_t wave = 0; wave < 10; ++wave) {
    SCOPED_TRACE(wave);
    for (uint32_t i = 0; i < 32; ++i) {
      // Gives each wave its own range, 1000 to 1031 first and 1288 to 1319 last, so no label is
      // reused and each one really is new to the database.
      const uint32_t label = 1000 + wave * 32 + i;
      ASSERT_EQ(ZU_Router_Database_Add_Label_To_Protocol(database, 0, label, protocol(1), 0), 0u);
      ASSERT_EQ(ZU_Router_Database_Register_Protocol(database, protocol(1), 0, label, 0, 0, 0, 1),
                0u);
    }
    for (uint32_t i = 0; i < 32; ++i) {
      const uint32_t label = 1000 + wave * 32 + i;
      // The same label was put into both indexes, so it has to be taken out of both; a label left
      // in either would count as held.
      ASSERT_EQ(ZU_Router_Database_Del_Label_From_Protocol(database, 0, label, protocol(1), 0), 0u);
      ASSERT_EQ(ZU_Router_Database_Deregister_Protocol(database, protocol(1), 0, label, 0, 0, 1),
                0u);
    }
  }
  ldb::DatabaseCounts counts = database.counts();
  // Held labels are the two own ones. Idle labels may still be in the index, so the total is
  // checked only against the limit, while the reference index keeps none and must be at 0.
  EXPECT_EQ(counts.held_registration_labels, 2u);
  EXPECT_EQ(counts.reference_labels, 0u);
  EXPECT_LE(counts.registration_labels, 100u) << "what the idle labels cost is bounded too";
  // The node's own new label and a peer's are still taken.
  EXPECT_EQ(ZU_Router_Database_Register_Endpoint(database, endpoint(1), 3, 0, 0, 0), 0u);
  EXPECT_EQ(ZU_Router_Database_Add_Label_To_Protocol(database, 0, 5000, protocol(1), 0), 0u);
  EXPECT_EQ(ZU_Router_Database_Register_Protocol(database, protocol(1), 0, 5000, 0, 0, 0, 1), 0u);
  EXPECT_EQ(route(database, 0, 5000, 0), std::vector<Result>{protocol_result(1, 0, 5000, 0)});
  // Labels known before and still held are all there.
  EXPECT_EQ(route(database, 0, 1, 0), std::vector<Result>{endpoint_result(1, 1, 0)});
  EXPECT_EQ(route(database, 0, 2, 0), std::vector<Result>{endpoint_result(1, 2, 0)});
  EXPECT_EQ(ZU_Router_Database_Del_P(database, protocol(1)), 0u);
}

// A flood beyond the limit is refused; once it is withdrawn, new labels are
// taken again.
TEST_F(LabelLimitTest, AWithdrawnFloodLeavesRoomForNewLabels) {
  zu_router_database_configuration_structure configuration = default_configuration();
  configuration.MAXIMUM_NUMBER_LABELS = 64;
  Database database(configuration);
  capture_log();
  ASSERT_EQ(ZU_Router_Database_Register_Endpoint(database, endpoint(1), 1, 0, 0, 0), 0u);
  uint32_t taken = 0;
  // Adds 1 for each call that returns 0. Of the 1000 labels tried, 63 fit beside label 1 under the
  // limit of 64.
  for (uint32_t label = 100; label < 1100; ++label)
    taken += ZU_Router_Database_Register_Protocol(database, protocol(1), 0, label, 0, 0, 0, 1) == 0;
  EXPECT_EQ(taken, 63u);
  // Endpoints and protocols share the one limit, so the stack's flood also keeps the node's own
  // new label out.
  EXPECT_EQ(ZU_Router_Database_Register_Endpoint(database, endpoint(1), 2, 0, 0, 0),
            ZU_Status_NO_MEMORY);
  // Withdraws the 63 registrations at once. Their labels turn idle, which leaves label 1 as the
  // only held one.
  EXPECT_EQ(ZU_Router_Database_Delete_Protocol(database, protocol(1), 0), 0u);
  EXPECT_EQ(database.counts().held_registration_labels, 1u);
  EXPECT_EQ(ZU_Router_Database_Register_Endpoint(database, endpoint(1), 2, 0, 0, 0), 0u);
  // Labels 1 and 2 are held, and 62 more (2000 to 2061) bring the index to 64 again. For the total
  // to stay at 64, the 63 idle labels must all have been replaced.
  for (uint32_t label = 2000; label < 2062; ++label)
    EXPECT_EQ(ZU_Router_Database_Register_Protocol(database, protocol(2), 0, label, 0, 0, 0, 1), 0u);
  EXPECT_EQ(database.counts().registration_labels, 64u);
  // 937 protocol registrations and one endpoint registration were refused, and still one line is
  // written.
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_EQ(log, "Label database: limit of 64 labels reached, new labels are refused\n");
}

// An idle label that a query stands on (or walks) is not forgotten under it:
// the query goes on safely, and the label makes room once the query closed.
TEST(DatabaseLimit, AnIdleLabelIsForgottenOnlyWhenNoQueryHoldsIt) {
  zu_router_database_configuration_structure configuration = default_configuration();
  configuration.MAXIMUM_NUMBER_LABELS = 2;
  Database database(configuration);
  // Two endpoints on label 10, so that the routing query has one registration left to visit after
  // its first step.
  ASSERT_EQ(ZU_Router_Database_Register_Endpoint(database, endpoint(1), 10, 0, 0, 0), 0u);
  ASSERT_EQ(ZU_Router_Database_Register_Endpoint(database, endpoint(2), 10, 0, 0, 0), 0u);
  ASSERT_EQ(ZU_Router_Database_Register_Endpoint(database, endpoint(1), 11, 0, 0, 0), 0u);
  zu_router_query_key key{10, 0, nullptr, 0};
  ZU_Router_Database_Query_Type routing = nullptr, labels = nullptr;
  ASSERT_EQ(ZU_Router_Database_Query_Open(database, &key, ZU_ROUTER_QUERY_LOCAL_SEND, &routing), 0u);
  // This step matters: it puts the query on a registration of label 10, so the withdrawals below
  // happen while the query is in the middle of the label.
  ASSERT_NE(ZU_Router_Database_Query_Next(routing), nullptr);
  ASSERT_EQ(ZU_Router_Database_Query_Open(database, nullptr, ZU_ROUTER_QUERY_ALL_LABELS, &labels),
            0u);
  const zu_router_query_result *first = ZU_Router_Database_Query_Next(labels);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->label, 10u);
  // Label 10 goes idle under both queries, label 11 too; new labels need room.
  for (uint32_t e : {1u, 2u})
    ASSERT_EQ(ZU_Router_Database_Deregister_Endpoint(database, endpoint(e), 10, 0, 0), 0u);
  ASSERT_EQ(ZU_Router_Database_Deregister_Endpoint(database, endpoint(1), 11, 0, 0), 0u);
  // Both labels are idle and the limit is 2, so one has to go for label 12. Label 10 is held by
  // the two open queries, which leaves 11.
  EXPECT_EQ(ZU_Router_Database_Register_Endpoint(database, endpoint(3), 12, 0, 0, 0), 0u);
  EXPECT_TRUE(database.label(0, 10).present) << "held by the queries";
  EXPECT_FALSE(database.label(0, 11).present) << "the idle label no query holds made room";
  EXPECT_EQ(ZU_Router_Database_Query_Next(routing), nullptr) << "the withdrawn registration";
  // The walk stood on label 10 and continues from there: 11 has been forgotten and 12 was added
  // behind it.
  const zu_router_query_result *next = ZU_Router_Database_Query_Next(labels);
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(next->label, 12u) << "a label made meanwhile comes at the end of the walk";
  EXPECT_EQ(ZU_Router_Database_Query_Next(labels), nullptr);
  // Both queries have to be closed before label 10 can go. Label 13 then takes its place, because
  // 12 is held by a registration.
  EXPECT_EQ(ZU_Router_Database_Query_Close(routing), 0u);
  EXPECT_EQ(ZU_Router_Database_Query_Close(labels), 0u);
  EXPECT_EQ(ZU_Router_Database_Register_Endpoint(database, endpoint(3), 13, 0, 0, 0), 0u);
  EXPECT_FALSE(database.label(0, 10).present);
  const ldb::DatabaseCounts counts = database.counts();
  // The live registrations are endpoint 3 on labels 12 and 13. The test does not drain the queue,
  // so its pending changes also hold records and are subtracted.
  EXPECT_EQ(counts.free_records, counts.total_records - 2 - counts.pending_changes)
      << "two live registrations";
  EXPECT_EQ(counts.free_queries, counts.total_queries);
}

// A label with options or a description is the application's: it is held
// even without registrations and never forgotten.
TEST(DatabaseLimit, AConfiguredLabelIsHeldWithoutRegistrations) {
  zu_router_database_configuration_structure configuration = default_configuration();
  configuration.MAXIMUM_NUMBER_LABELS = 2;
  Database database(configuration);
  // The options 0x4 make label 10 a held one. Label 11 is made with neither options nor
  // description, so it exists but stays idle.
  ASSERT_EQ(ZU_Router_Database_Label_Configure(database, 10, 0, nullptr, 0x4, 1), 0u);
  ASSERT_EQ(ZU_Router_Database_Label_Configure(database, 11, 0, nullptr, 0, 1), 0u);
  EXPECT_EQ(database.counts().held_registration_labels, 1u);
  // Takes the place of idle label 11. After that, 10 is held by its options and 12 by its
  // registration, so label 13 finds no room.
  EXPECT_EQ(ZU_Router_Database_Register_Endpoint(database, endpoint(1), 12, 0, 0, 0), 0u);
  EXPECT_TRUE(database.label(0, 10).present);
  EXPECT_FALSE(database.label(0, 11).present);
  EXPECT_EQ(ZU_Router_Database_Register_Endpoint(database, endpoint(1), 13, 0, 0, 0),
            ZU_Status_NO_MEMORY);
}

// What the peers of one stack can make the database hold is bounded: its
// protocol and bridge registrations (label and media address) and its label
// references, each stack on its own; what goes makes room.
TEST_F(LabelLimitTest, EachStackHoldsAtMostItsLimitOfRegistrations) {
  zu_router_database_configuration_structure configuration = default_configuration();
  configuration.MAXIMUM_REGISTRATIONS_PER_STACK = 10;
  Database database(configuration);
  capture_log();
  // Five addresses with two labels each make exactly 10 registrations, since each pair of label
  // and address counts on its own.
  for (uint32_t address = 0; address < 5; ++address)
    for (uint32_t label : {1u, 2u})
      ASSERT_EQ(ZU_Router_Database_Register_Protocol(database, protocol(1), address, label, 0, 0,
                                                     0, 1),
                0u);
  // Label 1 is already known, so it is the stack's bound that refuses here and not the label
  // limit. The bridge in the next call falls under the same bound.
  EXPECT_EQ(ZU_Router_Database_Register_Protocol(database, protocol(1), 5, 1, 0, 0, 0, 1),
            ZU_Status_NO_MEMORY);
  EXPECT_EQ(ZU_Router_Database_Register_Bridge(database, protocol(1), 0, 1, 0, 0),
            ZU_Status_NO_MEMORY);
  EXPECT_FALSE(database.label(0, 3).present);
  EXPECT_EQ(ZU_Router_Database_Register_Protocol(database, protocol(1), 9, 3, 0, 0, 0, 1),
            ZU_Status_NO_MEMORY);
  EXPECT_FALSE(database.label(0, 3).present) << "a refused registration leaves no label";
  // A registration already held is still taken again; another stack has
  // its own bound.
  EXPECT_EQ(ZU_Router_Database_Register_Protocol(database, protocol(1), 4, 2, 0, 0, 1, 1), 0u);
  EXPECT_EQ(ZU_Router_Database_Register_Protocol(database, protocol(2), 5, 1, 0, 0, 0, 1), 0u);
  uint32_t registrations = 0, references = 0;
  ASSERT_TRUE(ldb::stack_counts(database, protocol(1), &registrations, &references));
  EXPECT_EQ(registrations, 10u);
  // Frees one place, which the bridge at the same address and label then takes: 9 and back to 10.
  EXPECT_EQ(ZU_Router_Database_Deregister_Protocol(database, protocol(1), 0, 1, 0, 0, 1), 0u);
  EXPECT_EQ(ZU_Router_Database_Register_Bridge(database, protocol(1), 0, 1, 0, 0), 0u);
  ASSERT_TRUE(ldb::stack_counts(database, protocol(1), &registrations, &references));
  EXPECT_EQ(registrations, 10u);
  // Address 0 holds the protocol registration of label 2 and the bridge of label 1. Both go, which
  // gives 10 - 2 = 8, so the deletion covers bridges too.
  EXPECT_EQ(ZU_Router_Database_Delete_Protocol(database, protocol(1), 0), 0u);
  ASSERT_TRUE(ldb::stack_counts(database, protocol(1), &registrations, &references));
  EXPECT_EQ(registrations, 8u);

  // The reference index of a stack with several media addresses, likewise.
  ASSERT_EQ(ZU_Router_Database_Reg_P(database, protocol(3), ZU_ROUTER_PROTOCOL_FLAG_MULTIPLE_ADDRESSES),
            0u);
  // One label at ten addresses is ten references: here too the bound applies to pairs of label and
  // address, not to labels.
  for (uint32_t address = 0; address < 10; ++address)
    ASSERT_EQ(ZU_Router_Database_Add_Label_To_Protocol(database, 0, 7, protocol(3), address), 0u);
  EXPECT_EQ(ZU_Router_Database_Add_Label_To_Protocol(database, 0, 7, protocol(3), 10),
            ZU_Status_NO_MEMORY);
  // Drops what the stack refers to at address 3, one reference, and so makes room for address 10.
  EXPECT_EQ(ZU_Router_Database_Del_All_Labels_From_Protocol(database, protocol(3), 3), 0u);
  EXPECT_EQ(ZU_Router_Database_Add_Label_To_Protocol(database, 0, 7, protocol(3), 10), 0u);
  ASSERT_TRUE(ldb::stack_counts(database, protocol(3), &registrations, &references));
  EXPECT_EQ(references, 10u);
  EXPECT_EQ(ZU_Router_Database_Del_P(database, protocol(3)), 0u);
  ASSERT_TRUE(ldb::stack_counts(database, protocol(3), &registrations, &references));
  EXPECT_EQ(references, 0u);
  EXPECT_EQ(database.counts().reference_labels, 0u);
  // Stack 1 was refused three times and stack 3 once, in different indexes, but the message is
  // expected once for the whole database.
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_EQ(log,
            "Label database: limit of 10 registrations of one stack reached, new registrations "
            "of its peers are refused\n");
}

// Registrations of one stack at many media addresses are found by lookup:
// each one registered, routed to and withdrawn on its own, and nothing is
// left behind.
TEST(DatabaseLimit, RegistrationsAtManyMediaAddressesAreEachTheirOwn) {
  Database database;
  ASSERT_EQ(ZU_Router_Database_Reg_P(database, protocol(1), ZU_ROUTER_PROTOCOL_FLAG_MULTIPLE_ADDRESSES),
            0u);
  constexpr uint32_t kAddresses = 2000;
  for (uint32_t address = 0; address < kAddresses; ++address)
    for (uint32_t label : {5u, 6u}) {
      ASSERT_EQ(ZU_Router_Database_Add_Label_To_Protocol(database, 0, label, protocol(1), address),
                0u);
      ASSERT_EQ(ZU_Router_Database_Register_Protocol(database, protocol(1), address, label, 0, 0,
                                                     0, 1),
                0u);
      // The second, identical registration must find the first and add nothing. Otherwise the
      // route below would give more than 2000 results, and a single withdrawal would not be
      // enough.
      ASSERT_EQ(ZU_Router_Database_Register_Protocol(database, protocol(1), address, label, 0, 0,
                                                     0, 1),
                0u);
    }
  EXPECT_EQ(route(database, 0, 5, 0).size(), kAddresses);
  // Withdraws label 5 at the even addresses only; label 6 keeps its registration at each address.
  for (uint32_t address = 0; address < kAddresses; address += 2)
    ASSERT_EQ(ZU_Router_Database_Deregister_Protocol(database, protocol(1), address, 5, 0, 0, 1),
              0u);
  const std::vector<Result> left = route(database, 0, 5, 0);
  ASSERT_EQ(left.size(), kAddresses / 2);
  // The survivors are the odd addresses in the order they were registered: index 0 is address 1,
  // index 999 is address 1999.
  for (size_t i = 0; i < left.size(); ++i) EXPECT_EQ(left[i].media_address, 2 * i + 1);
  for (uint32_t address = 0; address < kAddresses; ++address)
    ASSERT_EQ(ZU_Router_Database_Del_All_Labels_From_Protocol(database, protocol(1), address), 0u);
  // Address 0 is even, so its registration for label 5 was withdrawn above and a second withdrawal
  // finds nothing.
  EXPECT_EQ(ZU_Router_Database_Deregister_Protocol(database, protocol(1), 0, 5, 0, 0, 1),
            ZU_Status_NOT_FOUND);
  // Removes what is left: label 6 at each address and label 5 at the odd ones.
  for (uint32_t address = 0; address < kAddresses; ++address)
    ASSERT_EQ(ZU_Router_Database_Delete_Protocol(database, protocol(1), address), 0u);
  const ldb::DatabaseCounts counts = database.counts();
  // No drain is needed before this check, because registrations with remote 1 queue no changes
  // that would hold records.
  EXPECT_EQ(counts.free_records, counts.total_records);
  EXPECT_EQ(counts.reference_labels, 0u);
  // Starting from 1 makes sure that the zeros checked below were written by the call.
  uint32_t registrations = 1, references = 1;
  ASSERT_TRUE(ldb::stack_counts(database, protocol(1), &registrations, &references));
  EXPECT_EQ(registrations, 0u);
  EXPECT_EQ(references, 0u);
  EXPECT_EQ(ZU_Router_Database_Del_P(database, protocol(1)), 0u);
}

TEST(DatabaseLimit, TheDefaultLimitIs65536Labels) {
  Database database;
  // Uses ASSERT so that a failure stops at the first label and names it, instead of being reported
  // for thousands of labels.
  for (uint32_t label = 0; label < ZU_ROUTER_DATABASE_DEFAULT_MAXIMUM_LABELS; ++label)
    ASSERT_EQ(ZU_Router_Database_Register_Protocol(database, protocol(1), 0, label, 3, 0, 0, 1), 0u)
        << label;
  // This label lies far above the range of the loop, so it is certain to be a new one and needs a
  // place that is no longer there.
  EXPECT_EQ(ZU_Router_Database_Register_Protocol(database, protocol(1), 0, 0x10000000u, 3, 0, 0, 1),
            ZU_Status_NO_MEMORY);
  EXPECT_EQ(database.counts().registration_labels, ZU_ROUTER_DATABASE_DEFAULT_MAXIMUM_LABELS);
  // A stack that goes takes every registration with it in one pass.
  EXPECT_EQ(ZU_Router_Database_Delete_Protocol(database, protocol(1), 0), 0u);
  const ldb::DatabaseCounts counts = database.counts();
  EXPECT_EQ(counts.free_records, counts.total_records);
}

}  // namespace
