// The reference label database's reference index (which labels endpoints and
// stacks refer to) and its print.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <regex>
#include <string>

#include "database_test_support.hpp"
#include "qor/zu_log.h"

namespace {

using namespace db_test;

// Runs the print with stdout captured and returns the text. The status is checked here too, so a
// print that fails is reported even when the caller only compares text; the optional out parameter
// hands the same status back.
std::string printed(ZU_Router_Database_Type database, uint32_t mask, ZU_Status *status = nullptr) {
  zu_router_database_print_request request{mask, {0, 0, 0, 0}};
  testing::internal::CaptureStdout();
  const ZU_Status result = ZU_Router_Database_Print(database, &request);
  const std::string text = testing::internal::GetCapturedStdout();
  if (status != nullptr) *status = result;
  EXPECT_EQ(result, 0u);
  return text;
}

// The records of the index are the database's own: their addresses are
// replaced, the handles the test made are kept.
std::string without_node_addresses(const std::string &text) {
#if QOR_OLDER_EDITION
  // This edition writes addresses as exactly 16 upper-case hex digits. The pattern is tied to the
  // words before the bracket, so "Endpoint [", "Protocol [" and "Description[" keep their values
  // and can be compared exactly.
  static const std::regex node(R"((Node - (Domain   |Label    )\[|Domain\[)[0-9A-F]{16}\])");
#else
  // Here an address is whatever %p gives: 0x with lower-case hex, or (nil). The spaces padding
  // Domain and Label belong to the match, so a change in the column layout would leave the raw
  // address in the text and fail the comparison.
  static const std::regex node(R"((Node - (Domain   |Label    )\[|Domain\[)(0x[0-9a-f]+|\(nil\))\])");
#endif
  // Group 1 is everything up to and including the bracket, so only the address is lost: "Node -
  // Label    [0x5581] - 4, Domain[0x5590] - 0" becomes "Node - Label    [*] - 4, Domain[*] - 0".
  return std::regex_replace(text, node, "$1*]");
}

// Formats a handle the way the print under test does in each edition, so expected lines can be
// built from the test's own handles. It has to stay in step with the two patterns in
// without_node_addresses.
std::string pointer_text(const void *pointer) {
  char text[40];
#if QOR_OLDER_EDITION
  std::snprintf(text, sizeof text, "%016llX",
                static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(pointer)));
#else
  std::snprintf(text, sizeof text, "%p", pointer);
#endif
  return text;
}

// The text expected for a label's Description, which is a null pointer in these tests: sixteen
// zeros in the older edition, the platform's %p form of null otherwise.
std::string null_text() { return pointer_text(nullptr); }

class DatabaseReferenceTest : public testing::Test {
 protected:
  // The results of the four deletes are ignored because a test may have registered none of these
  // handles or removed them itself. Deleting a handle drops its references, so both counts must
  // then be zero whatever the test did. A test that attaches labels to other handles would have to
  // delete those itself.
  void TearDown() override {
    ZU_Router_Database_Del_E(database_, endpoint(1));
    ZU_Router_Database_Del_E(database_, endpoint(2));
    ZU_Router_Database_Del_P(database_, protocol(1));
    ZU_Router_Database_Del_P(database_, protocol(2));
    const ldb::DatabaseCounts counts = database_.counts();
    EXPECT_EQ(counts.reference_labels, 0u);
    EXPECT_EQ(counts.reference_domains, 0u);
    // The name lookup is set through a free function, not on the database, so it would outlive the
    // test that installed it and change the names printed in later ones.
    qor_internal::set_database_protocol_name_lookup(nullptr);
  }
  // GoogleTest builds a new fixture object for each test, so every test starts with its own empty
  // database. It converts to ZU_Router_Database_Type where the calls take the handle.
  Database database_;
};

// Each refused call is followed by another call on the same database. If the early return on a
// duplicate kept the lock, the next call could not get through.
TEST_F(DatabaseReferenceTest, RegisteringAHandleTwiceIsAlreadyExistsAndLeavesTheLockFree) {
  EXPECT_EQ(ZU_Router_Database_Reg_E(database_, endpoint(1), 4), 0u);
  EXPECT_EQ(ZU_Router_Database_Reg_E(database_, endpoint(1), 4), ZU_Status_ALREADY_EXISTS);
  EXPECT_EQ(ZU_Router_Database_Reg_P(database_, protocol(1), 0), 0u);
  EXPECT_EQ(ZU_Router_Database_Reg_P(database_, protocol(1), 0), ZU_Status_ALREADY_EXISTS);
  // Gives the endpoint a reference, so the delete that follows has to succeed with a label still
  // attached.
  EXPECT_EQ(ZU_Router_Database_Add_Label_To_Endpoint(database_, 0, 1, endpoint(1)), 0u);
  EXPECT_EQ(ZU_Router_Database_Del_E(database_, endpoint(1)), 0u);
  EXPECT_EQ(ZU_Router_Database_Del_E(database_, endpoint(1)), ZU_Status_NOT_FOUND);
  EXPECT_EQ(ZU_Router_Database_Del_P(database_, protocol(1)), 0u);
  EXPECT_EQ(ZU_Router_Database_Del_P(database_, protocol(1)), ZU_Status_NOT_FOUND);
}

// One row of a scripted sequence: a call, the status it must return and the label count after it.
// The call is a plain function pointer, so the lambdas in the tables cannot capture and must get
// the database as their argument.
struct ReferenceStep {
  const char *what;
  ZU_Status (*call)(ZU_Router_Database_Type);
  ZU_Status result;
  uint32_t labels;  // reference-index labels afterwards
};

TEST_F(DatabaseReferenceTest, EndpointReferenceSequences) {
  using DB = ZU_Router_Database_Type;
  // The rows share one database and depend on their order. Labels are counted once per domain and
  // number: label 1 of domain 0 held by both endpoints counts 1, and label 1 of domain 5 makes it
  // 2. Taking endpoint 1 off the first leaves 2, since endpoint 2 still holds it; taking endpoint
  // 2 off gives 1, and deleting endpoint 1 drops the last.
  const ReferenceStep steps[] = {
      {"unknown endpoint", [](DB d) { return ZU_Router_Database_Add_Label_To_Endpoint(d, 0, 1, endpoint(1)); },
       ZU_Status_NOT_FOUND, 0},
      {"added", [](DB d) { return ZU_Router_Database_Reg_E(d, endpoint(1), 0); }, 0, 0},
      {"second added", [](DB d) { return ZU_Router_Database_Reg_E(d, endpoint(2), 0); }, 0, 0},
      {"label", [](DB d) { return ZU_Router_Database_Add_Label_To_Endpoint(d, 0, 1, endpoint(1)); }, 0, 1},
      {"same again", [](DB d) { return ZU_Router_Database_Add_Label_To_Endpoint(d, 0, 1, endpoint(1)); },
       ZU_Status_ALREADY_EXISTS, 1},
      {"other endpoint", [](DB d) { return ZU_Router_Database_Add_Label_To_Endpoint(d, 0, 1, endpoint(2)); }, 0, 1},
      {"other domain", [](DB d) { return ZU_Router_Database_Add_Label_To_Endpoint(d, 5, 1, endpoint(1)); }, 0, 2},
      {"first reference goes", [](DB d) { return ZU_Router_Database_Del_Label_From_Endpoint(d, 0, 1, endpoint(1)); },
       0, 2},
      {"gone already", [](DB d) { return ZU_Router_Database_Del_Label_From_Endpoint(d, 0, 1, endpoint(1)); },
       ZU_Status_NOT_FOUND, 2},
      {"unknown label", [](DB d) { return ZU_Router_Database_Del_Label_From_Endpoint(d, 0, 77, endpoint(1)); },
       ZU_Status_NOT_FOUND, 2},
      {"last reference goes", [](DB d) { return ZU_Router_Database_Del_Label_From_Endpoint(d, 0, 1, endpoint(2)); },
       0, 1},
      {"endpoint goes with its references", [](DB d) { return ZU_Router_Database_Del_E(d, endpoint(1)); }, 0, 0},
  };
  for (const ReferenceStep &step : steps) {
    // Adds the row's name to a failure message. The checks do not stop the loop, so after one
    // failing row the later ones may fail only as a consequence; read the first failure first.
    SCOPED_TRACE(step.what);
    EXPECT_EQ(step.call(database_), step.result);
    EXPECT_EQ(database_.counts().reference_labels, step.labels);
  }
}

TEST_F(DatabaseReferenceTest, ProtocolReferencesPerMediaAddress) {
  using DB = ZU_Router_Database_Type;
  // A plain stack ignores the media address: its label given at 3 already exists at 4, and
  // clearing at 9 works. With the multiple-addresses flag each address holds its own labels and
  // disappears with its last one, so clearing address 5 afterwards is not found. Clearing address
  // 6 drops label 2 but not label 1, which the plain stack still holds, so the count goes from 2
  // to 1.
  const ReferenceStep steps[] = {
      {"unknown stack", [](DB d) { return ZU_Router_Database_Add_Label_To_Protocol(d, 0, 1, protocol(1), 0); },
       ZU_Status_NOT_FOUND, 0},
      {"plain stack", [](DB d) { return ZU_Router_Database_Reg_P(d, protocol(1), 0); }, 0, 0},
      {"stack of addresses",
       [](DB d) { return ZU_Router_Database_Reg_P(d, protocol(2), ZU_ROUTER_PROTOCOL_FLAG_MULTIPLE_ADDRESSES); },
       0, 0},
      {"plain label", [](DB d) { return ZU_Router_Database_Add_Label_To_Protocol(d, 0, 1, protocol(1), 3); }, 0, 1},
      {"plain label at another address",
       [](DB d) { return ZU_Router_Database_Add_Label_To_Protocol(d, 0, 1, protocol(1), 4); },
       ZU_Status_ALREADY_EXISTS, 1},
      {"address 5", [](DB d) { return ZU_Router_Database_Add_Label_To_Protocol(d, 0, 1, protocol(2), 5); }, 0, 1},
      {"address 6", [](DB d) { return ZU_Router_Database_Add_Label_To_Protocol(d, 0, 1, protocol(2), 6); }, 0, 1},
      {"address 6 again", [](DB d) { return ZU_Router_Database_Add_Label_To_Protocol(d, 0, 1, protocol(2), 6); },
       ZU_Status_ALREADY_EXISTS, 1},
      {"address 6 other label",
       [](DB d) { return ZU_Router_Database_Add_Label_To_Protocol(d, 0, 2, protocol(2), 6); }, 0, 2},
      {"unknown address", [](DB d) { return ZU_Router_Database_Del_Label_From_Protocol(d, 0, 1, protocol(2), 7); },
       ZU_Status_NOT_FOUND, 2},
      {"address 5 goes", [](DB d) { return ZU_Router_Database_Del_Label_From_Protocol(d, 0, 1, protocol(2), 5); },
       0, 2},
      {"address 5 is gone",
       [](DB d) { return ZU_Router_Database_Del_All_Labels_From_Protocol(d, protocol(2), 5); },
       ZU_Status_NOT_FOUND, 2},
      {"all of address 6",
       [](DB d) { return ZU_Router_Database_Del_All_Labels_From_Protocol(d, protocol(2), 6); }, 0, 1},
      {"plain stack, any address",
       [](DB d) { return ZU_Router_Database_Del_All_Labels_From_Protocol(d, protocol(1), 9); }, 0, 0},
      {"unknown stack", [](DB d) { return ZU_Router_Database_Del_All_Labels_From_Protocol(d, protocol(7), 0); },
       ZU_Status_NOT_FOUND, 0},
  };
  for (const ReferenceStep &step : steps) {
    SCOPED_TRACE(step.what);
    EXPECT_EQ(step.call(database_), step.result);
    EXPECT_EQ(database_.counts().reference_labels, step.labels);
  }
}

TEST_F(DatabaseReferenceTest, PrintOfDomainsAndLabels) {
  ASSERT_EQ(ZU_Router_Database_Reg_E(database_, endpoint(1), 0), 0u);
  ASSERT_EQ(ZU_Router_Database_Reg_P(database_, protocol(2), ZU_ROUTER_PROTOCOL_FLAG_MULTIPLE_ADDRESSES), 0u);
  ASSERT_EQ(ZU_Router_Database_Add_Label_To_Endpoint(database_, 3, 9, endpoint(1)), 0u);
  // ZU_Router_ALL_LABELS is printed as -1 and comes before label 9 in both walks, although it is
  // added after it.
  ASSERT_EQ(ZU_Router_Database_Add_Label_To_Endpoint(database_, 3, ZU_Router_ALL_LABELS, endpoint(1)), 0u);
  ASSERT_EQ(ZU_Router_Database_Add_Label_To_Protocol(database_, 3, 9, protocol(2), 1), 0u);
  ASSERT_EQ(ZU_Router_Database_Add_Label_To_Protocol(database_, 3, 9, protocol(2), 2), 0u);
  // Domain 0 is added last but expected first, which shows that the walks go by domain number and
  // not by order of insertion.
  ASSERT_EQ(ZU_Router_Database_Add_Label_To_Endpoint(database_, 0, 4, endpoint(1)), 0u);
  const std::string n = null_text();
  const std::string domain0_tree = "\nTree Node - Domain   [*] - 0 : # Unique Labels in Domain: 1\n";
  const std::string domain3_tree = "\nTree Node - Domain   [*] - 3 : # Unique Labels in Domain: 2\n";
  const std::string label4 = " Node - Label    [*] - 4, Domain[*] - 0, Flags [00000000], Description[" + n +
                             "], Reg Count 1, EP Count 1, PR Count 0\n";
  const std::string label_all = " Node - Label    [*] - -1, Domain[*] - 3, Flags [00000000], Description[" +
                                n + "], Reg Count 1, EP Count 1, PR Count 0\n";
  // Reg Count is the sum of the other two. Label 9 is held by one endpoint and by one stack at
  // addresses 1 and 2, and each address counts as a reference of its own: 1 + 2 = 3.
  const std::string label9 = " Node - Label    [*] - 9, Domain[*] - 3, Flags [00000000], Description[" + n +
                             "], Reg Count 3, EP Count 1, PR Count 2\n";

  EXPECT_EQ(without_node_addresses(printed(database_, 1)), domain0_tree + domain3_tree);
  EXPECT_EQ(without_node_addresses(printed(database_, 1 | 2)),
            domain0_tree + "Tree" + label4 + domain3_tree + "Tree" + label_all + "Tree" + label9);
  // The router's mask 51: tree and list of domains, each with both label walks.
  const std::string domain0_list = "\nList Node - Domain   [*] - 0 : # Unique Labels in Domain: 1\n";
  const std::string domain3_list = "\nList Node - Domain   [*] - 3 : # Unique Labels in Domain: 2\n";
  // Mask 51 is 1 + 2 + 16 + 32: domain tree, label tree, domain list, label list. The label walks
  // are nested under each domain, and one extra newline separates the tree part from the list
  // part.
  EXPECT_EQ(without_node_addresses(printed(database_, 51)),
            domain0_tree + "Tree" + label4 + "List" + label4 + domain3_tree + "Tree" + label_all +
                "Tree" + label9 + "List" + label_all + "List" + label9 + "\n" + domain0_list +
                "Tree" + label4 + "List" + label4 + domain3_list + "Tree" + label_all + "Tree" +
                label9 + "List" + label_all + "List" + label9);
  // Label walks without a domain walk print nothing.
  EXPECT_EQ(printed(database_, 2 | 32), "");
  EXPECT_EQ(printed(database_, 0), "");
}

TEST_F(DatabaseReferenceTest, PrintOfEndpointsAndProtocols) {
  // Names only the first stack. A null result from the lookup is expected to print as NULL, which
  // the lines of the second stack check.
  qor_internal::set_database_protocol_name_lookup([](ZU_Router_Protocol_Type p) -> const char * {
    return p == protocol(1) ? "udp" : nullptr;
  });
  ASSERT_EQ(ZU_Router_Database_Reg_E(database_, endpoint(1), 0xA), 0u);
  ASSERT_EQ(ZU_Router_Database_Reg_E(database_, endpoint(2), 0), 0u);
  ASSERT_EQ(ZU_Router_Database_Reg_P(database_, protocol(1), 1), 0u);
  ASSERT_EQ(ZU_Router_Database_Reg_P(database_, protocol(2), ZU_ROUTER_PROTOCOL_FLAG_MULTIPLE_ADDRESSES), 0u);
  ASSERT_EQ(ZU_Router_Database_Add_Label_To_Endpoint(database_, 0, 1, endpoint(1)), 0u);
  ASSERT_EQ(ZU_Router_Database_Add_Label_To_Endpoint(database_, 0, 2, endpoint(1)), 0u);
  ASSERT_EQ(ZU_Router_Database_Add_Label_To_Protocol(database_, 0, 1, protocol(1), 0), 0u);
  ASSERT_EQ(ZU_Router_Database_Add_Label_To_Protocol(database_, 0, 1, protocol(2), 8), 0u);
  ASSERT_EQ(ZU_Router_Database_Add_Label_To_Protocol(database_, 0, 2, protocol(2), 8), 0u);
  // An address above the signed range tells the editions apart: 0xFFFFFFF0 prints as -16 in the
  // older one and as 4294967280 in the other. It also gives the second stack a second address,
  // hence a second line in the print.
  ASSERT_EQ(ZU_Router_Database_Add_Label_To_Protocol(database_, 0, 2, protocol(2), 0xFFFFFFF0u), 0u);

  const std::string endpoints = "List Node - Endpoint [" + pointer_text(endpoint(1)) +
                                "], Flags 0000000A, # Labels 2\n" + "List Node - Endpoint [" +
                                pointer_text(endpoint(2)) + "], Flags 00000000, # Labels 0\n";
#if QOR_OLDER_EDITION
  const std::string protocols =
      "List Node - Protocol [" + pointer_text(protocol(1)) + "] - 0, Flags 00000001, # Labels 1, udp\n" +
      "List Node - Protocol [" + pointer_text(protocol(2)) + "] - 8, Flags 00000002, # Labels 2, NULL\n" +
      "List Node - Protocol [" + pointer_text(protocol(2)) + "] - -16, Flags 00000002, # Labels 1, NULL\n";
#else
  const std::string protocols =
      "List Node - Protocol [" + pointer_text(protocol(1)) + "] - 0, Flags 00000001, # Labels 1, udp\n" +
      "List Node - Protocol [" + pointer_text(protocol(2)) +
      "] - Address[8], Flags 00000002, # Labels 2, NULL\n" + "List Node - Protocol [" +
      pointer_text(protocol(2)) + "] - Address[4294967280], Flags 00000002, # Labels 1, NULL\n";
#endif
  EXPECT_EQ(printed(database_, 64), endpoints);
  EXPECT_EQ(printed(database_, 128), protocols);
  // When both walks are asked for, a blank line stands between them; either walk alone prints
  // none.
  EXPECT_EQ(printed(database_, 64 | 128), endpoints + "\n" + protocols);
  // The router's mask 195: domains and labels first, then the blank line.
  const std::string text = without_node_addresses(printed(database_, 195));
  const std::string head = "\nTree Node - Domain   [*] - 0 : # Unique Labels in Domain: 2\n";
  EXPECT_EQ(text.substr(0, head.size()), head);
  // Mask 195 is 128 + 64 + 2 + 1. The last label printed is label 2, held by the second stack at
  // two addresses, so its line ends in "PR Count 2"; the blank line and the two lists must follow
  // directly.
  EXPECT_NE(text.find("PR Count 2\n\n" + endpoints + "\n" + protocols), std::string::npos) << text;
}

TEST_F(DatabaseReferenceTest, TheLastReferenceOfALabelTakesItsDomainAlong) {
  ASSERT_EQ(ZU_Router_Database_Reg_E(database_, endpoint(1), 0), 0u);
  ASSERT_EQ(ZU_Router_Database_Add_Label_To_Endpoint(database_, 6, 1, endpoint(1)), 0u);
  // Makes sure the domain is printed while its label is referenced; otherwise the empty print
  // after the delete would prove nothing.
  EXPECT_NE(printed(database_, 1), "");
  ASSERT_EQ(ZU_Router_Database_Del_Label_From_Endpoint(database_, 6, 1, endpoint(1)), 0u);
  EXPECT_EQ(printed(database_, 1 | 2 | 16 | 32), "");
  EXPECT_EQ(database_.counts().reference_domains, 0u);
}

TEST_F(DatabaseReferenceTest, PrintRefusesAMissingRequest) {
  // Called directly because printed() always passes a request and expects success.
  EXPECT_EQ(ZU_Router_Database_Print(database_, nullptr), ZU_Status_NULL_ARGUMENT);
}

// ---- a failed add leaves nothing behind ----

std::atomic<int> allocations_left{0};
void *failing_allocator(size_t bytes, uint32_t attribute) {
  // fetch_sub returns the value before the decrement. With 2 left, the calls see 2 and 1 and
  // succeed, the third sees 0 and fails, and every later one fails too until the counter is set
  // again.
  if (allocations_left.fetch_sub(1) <= 0) return nullptr;
  return ZU_Allocate_Cleared(bytes, attribute);
}

class FailingAllocation : public DatabaseReferenceTest {
 protected:
  void fail_after(int allocations) {
    allocations_left = allocations;
    ldb::set_record_allocator(failing_allocator);
  }
  // The allocator is set globally, so it is reset even when a test ended early on a failed ASSERT,
  // and before the base class makes its own database calls.
  void TearDown() override {
    ldb::set_record_allocator(nullptr);
    DatabaseReferenceTest::TearDown();
  }
};

TEST_F(FailingAllocation, AFailedEndpointReferenceLeavesNoLabelBehind) {
  ASSERT_EQ(ZU_Router_Database_Reg_E(database_, endpoint(1), 0), 0u);
  // Domain, label, then the references: each failure point in turn.
  for (int made = 0; made < 4; ++made) {
    SCOPED_TRACE(made);
    fail_after(made);
    EXPECT_EQ(ZU_Router_Database_Add_Label_To_Endpoint(database_, 2, 3, endpoint(1)),
              ZU_Status_NO_MEMORY);
    // The normal allocator returns before the checks, so that they see the state the failed add
    // left and cannot run out of memory themselves.
    ldb::set_record_allocator(nullptr);
    const ldb::DatabaseCounts counts = database_.counts();
    EXPECT_EQ(counts.reference_labels, 0u);
    EXPECT_EQ(counts.reference_domains, 0u);
    EXPECT_EQ(printed(database_, 1 | 2 | 16 | 32), "");
  }
  // Success here, and not ALREADY_EXISTS, shows that no half-made reference stayed on the endpoint
  // and that it is still usable after four failures.
  EXPECT_EQ(ZU_Router_Database_Add_Label_To_Endpoint(database_, 2, 3, endpoint(1)), 0u);
}

TEST_F(FailingAllocation, AFailedProtocolReferenceLeavesNoLabelOrAddressBehind) {
  ASSERT_EQ(ZU_Router_Database_Reg_P(database_, protocol(1), ZU_ROUTER_PROTOCOL_FLAG_MULTIPLE_ADDRESSES), 0u);
  // One more failure point than for an endpoint: this stack keeps its labels per media address,
  // and the add fails even with four allocations granted.
  for (int made = 0; made < 5; ++made) {
    SCOPED_TRACE(made);
    fail_after(made);
    EXPECT_EQ(ZU_Router_Database_Add_Label_To_Protocol(database_, 2, 3, protocol(1), 4),
              ZU_Status_NO_MEMORY);
    ldb::set_record_allocator(nullptr);
    EXPECT_EQ(database_.counts().reference_labels, 0u);
    // A stack with multiple addresses is printed once per address, so with none left it has no
    // line at all although it is still registered.
    EXPECT_EQ(printed(database_, 128), "") << "no address node is left";
    zu_router_query_key key{0, 0, protocol(1), 4};
    // Starts as success, so the NOT_FOUND expected below can only come from the query itself.
    ZU_Status open = 0;
    EXPECT_TRUE(run_query(database_, &key, ZU_ROUTER_QUERY_PROTOCOL_LABELS, &open).empty());
    EXPECT_EQ(open, ZU_Status_NOT_FOUND);
  }
}

TEST_F(FailingAllocation, AFailedRegistrationLeavesNoLabelBehind) {
  zu_router_database_configuration_structure configuration = default_configuration();
  configuration.REGISTRATION_TYPE = 0;
  // A database of its own, since the configuration has to be given at construction. The fixture's
  // database stays empty in this test, and its teardown deletes find nothing.
  Database database(configuration);
  ASSERT_EQ(ZU_Router_Database_Add_Protocol(database, protocol(1), 0), 0u);
  for (int made = 0; made < 3; ++made) {
    SCOPED_TRACE(made);
    fail_after(made);
    EXPECT_EQ(ZU_Router_Database_Register_Endpoint(database, endpoint(1), 3, 2, 0, 0),
              ZU_Status_NO_MEMORY);
    ldb::set_record_allocator(nullptr);
    // Registrations are counted apart from the references checked in the other tests, so this
    // looks at registration_labels.
    EXPECT_EQ(database.counts().registration_labels, 0u);
    ZU_Status open = 0;
    EXPECT_TRUE(route(database, 0, 3, 2, &open).empty()) << "the label stays unknown";
    EXPECT_EQ(open, ZU_Status_NOT_FOUND);
  }
}

}  // namespace
