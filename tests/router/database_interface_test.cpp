// The label database object and its wrappers, over a recording table: every
// wrapper reaches its slot with the private data and its arguments
// unchanged and returns the slot's result; bad handles never reach a slot.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/objects/object.hpp"
#include "qor/zu_object.h"
#include "qor/zu_router_database.h"
#include "router/router_database_internal.hpp"

namespace {

// Slots are numbered 0 to 28 by the fakes below. Adding or removing one stops the build here, a
// reminder to extend kFakeTable and wrapper_cases along with it.
static_assert(sizeof(zu_router_database_operations_structure) == 29 * sizeof(void (*)()),
              "the table has 29 slots");
// The null pointer is never followed, because sizeof does not evaluate its operand.
static_assert(sizeof(((zu_router_query_result *)nullptr)->destination) == sizeof(void *),
              "destinations are pointer-width");

// What the fake table saw last.
struct Call {
  // Minus one matches no slot, so a cleared Call cannot pass for a recorded one. Arguments are
  // widened to uintptr_t to let pointers and 32-bit values share one vector.
  int slot = -1;
  void *area = nullptr;
  std::vector<uintptr_t> arguments;
};

// Holds both what the fakes saw and what they are told to answer. A test sets create_result,
// destroy_result or open_result before the call that should report it.
struct Recorder {
  Call last;
  int calls = 0;
  ZU_Status create_result = 0;
  ZU_Status destroy_result = 0;
  ZU_Status open_result = 0;
  // Begins with all bits set so that a close which never ran cannot be taken for one that saw a
  // cleared magic.
  uint32_t magic_seen_by_close = 0xFFFFFFFFu;
  const zu_router_database_configuration_structure *size_configuration = nullptr;
  zu_router_query_handle_structure query{};  // the handle the fake hands out
  zu_router_query_result result{};
};
// Slots are plain function pointers and cannot carry a recorder of their own, so they reach it
// through this global. It must point at a live Recorder before any table function runs.
Recorder *recorder = nullptr;

// Stores the call and answers 100 plus the slot number. Slot 14 gives 114, for instance, so a
// wrapper that returns a fixed status or reaches a neighbouring slot is noticed. The casts are
// needed because brace initialization refuses narrowing conversions.
template <class... Arguments>
ZU_Status record(int slot, void *area, Arguments... arguments) {
  recorder->last = Call{slot, area, {static_cast<uintptr_t>(arguments)...}};
  ++recorder->calls;
  return 100u + static_cast<ZU_Status>(slot);
}

uintptr_t word(const void *pointer) { return reinterpret_cast<uintptr_t>(pointer); }

// The size fake_size reports, and so the number of bytes the fixture's test may write into the
// private data.
constexpr size_t kFakePrivate = 48;

// Bypasses record: the call count and the last call stay as they were, and the configuration
// pointer is kept in a field of its own.
size_t fake_size(const zu_router_database_configuration_structure *configuration) {
  recorder->size_configuration = configuration;
  return kFakePrivate;
}
ZU_Status fake_reg_e(void *a, ZU_Endpoint_Type e, uint32_t f) { return record(1, a, word(e), f); }
ZU_Status fake_del_e(void *a, ZU_Endpoint_Type e) { return record(2, a, word(e)); }
// Here the domain comes before the label, while fake_register_endpoint and its relatives take the
// label first. The two have the same type, so a swap compiles and is caught only by the values the
// tests pass.
ZU_Status fake_add_label_to_endpoint(void *a, uint32_t d, uint32_t l, ZU_Endpoint_Type e) {
  return record(3, a, d, l, word(e));
}
ZU_Status fake_del_label_from_endpoint(void *a, uint32_t d, uint32_t l, ZU_Endpoint_Type e) {
  return record(4, a, d, l, word(e));
}
ZU_Status fake_reg_p(void *a, ZU_Router_Protocol_Type p, uint32_t f) {
  return record(5, a, word(p), f);
}
ZU_Status fake_del_p(void *a, ZU_Router_Protocol_Type p) { return record(6, a, word(p)); }
ZU_Status fake_add_label_to_protocol(void *a, uint32_t d, uint32_t l, ZU_Router_Protocol_Type p,
                                     uint32_t m) {
  return record(7, a, d, l, word(p), m);
}
ZU_Status fake_del_label_from_protocol(void *a, uint32_t d, uint32_t l,
                                       ZU_Router_Protocol_Type p, uint32_t m) {
  return record(8, a, d, l, word(p), m);
}
ZU_Status fake_del_all_labels_from_protocol(void *a, ZU_Router_Protocol_Type p, uint32_t m) {
  return record(9, a, word(p), m);
}
ZU_Status fake_print(void *a, const zu_router_database_print_request *r) {
  return record(10, a, word(r));
}
// Answers create_result instead of 100 plus the slot, since a non-zero status here makes the whole
// create fail.
ZU_Status fake_create(void *a, const zu_router_database_configuration_structure *c) {
  recorder->last = Call{11, a, {word(c)}};
  ++recorder->calls;
  return recorder->create_result;
}
// Records the area, which is how a test can tell that delete handed over the same private data
// that create received.
ZU_Status fake_destroy(void *a) {
  recorder->last = Call{12, a, {}};
  ++recorder->calls;
  return recorder->destroy_result;
}
ZU_Status fake_label_configure(void *a, uint32_t l, uint32_t d, void *desc, uint32_t o,
                               uint32_t c) {
  return record(13, a, l, d, word(desc), o, c);
}
ZU_Status fake_register_endpoint(void *a, ZU_Endpoint_Type e, uint32_t l, uint32_t d, uint32_t v,
                                 uint32_t n) {
  return record(14, a, word(e), l, d, v, n);
}
ZU_Status fake_deregister_endpoint(void *a, ZU_Endpoint_Type e, uint32_t l, uint32_t d,
                                   uint32_t n) {
  return record(15, a, word(e), l, d, n);
}
ZU_Status fake_delete_endpoint(void *a, ZU_Endpoint_Type e) { return record(16, a, word(e)); }
ZU_Status fake_add_protocol(void *a, ZU_Router_Protocol_Type p, uint32_t f) {
  return record(17, a, word(p), f);
}
ZU_Status fake_remove_protocol(void *a, ZU_Router_Protocol_Type p) {
  return record(18, a, word(p));
}
ZU_Status fake_register_protocol(void *a, ZU_Router_Protocol_Type p, uint32_t m, uint32_t l,
                                 uint32_t d, uint32_t v, uint32_t b, uint32_t r) {
  return record(19, a, word(p), m, l, d, v, b, r);
}
ZU_Status fake_deregister_protocol(void *a, ZU_Router_Protocol_Type p, uint32_t m, uint32_t l,
                                   uint32_t d, uint32_t b, uint32_t r) {
  return record(20, a, word(p), m, l, d, b, r);
}
ZU_Status fake_delete_protocol(void *a, ZU_Router_Protocol_Type p, uint32_t m) {
  return record(21, a, word(p), m);
}
ZU_Status fake_register_bridge(void *a, ZU_Router_Protocol_Type p, uint32_t m, uint32_t l,
                               uint32_t d, uint32_t v) {
  return record(22, a, word(p), m, l, d, v);
}
ZU_Status fake_deregister_bridge(void *a, ZU_Router_Protocol_Type p, uint32_t m, uint32_t l,
                                 uint32_t d) {
  return record(23, a, word(p), m, l, d);
}
// The handle points into the Recorder, where it starts zeroed. A magic or table found in it later
// must therefore have been put there by the wrapper.
ZU_Status fake_query_open(void *a, const void *k, uint32_t t, ZU_Router_Database_Query_Type *q) {
  record(24, a, word(k), t);
  // A failing open still writes something, which the wrapper must not hand on.
  *q = &recorder->query;
  return recorder->open_result;
}
// Next and close receive no private data, only the handle, so the recorded area is null.
zu_router_query_result *fake_query_next(ZU_Router_Database_Query_Type q) {
  record(25, nullptr, word(q));
  return &recorder->result;
}
// Copies the magic first, because the test needs its value at the moment the slot is entered.
ZU_Status fake_query_close(ZU_Router_Database_Query_Type q) {
  recorder->magic_seen_by_close = q->magic;
  return record(26, nullptr, word(q));
}
// Records the addresses of the output pointers without writing through them, so the test compares
// where results would go and not what they are.
ZU_Status fake_query_registration(void *a, uint32_t *l, uint32_t *d, uint32_t *ac, uint32_t *r,
                                  ZU_Event_Flag_Type f, uint32_t b, uint32_t t) {
  return record(27, a, word(l), word(d), word(ac), word(r), word(f), b, t);
}
ZU_Status fake_extended_routine(void *a, uintptr_t x, uintptr_t y) { return record(28, a, x, y); }

// Entries are positional and must keep the order of the structure, with the function at index n
// recording slot n. Some neighbours share a signature, such as adding and deleting a protocol's
// label, so the compiler accepts a swap; the wrapper test then sees the wrong slot number.
const zu_router_database_operations_structure kFakeTable = {
    fake_size,
    fake_reg_e,
    fake_del_e,
    fake_add_label_to_endpoint,
    fake_del_label_from_endpoint,
    fake_reg_p,
    fake_del_p,
    fake_add_label_to_protocol,
    fake_del_label_from_protocol,
    fake_del_all_labels_from_protocol,
    fake_print,
    fake_create,
    fake_destroy,
    fake_label_configure,
    fake_register_endpoint,
    fake_deregister_endpoint,
    fake_delete_endpoint,
    fake_add_protocol,
    fake_remove_protocol,
    fake_register_protocol,
    fake_deregister_protocol,
    fake_delete_protocol,
    fake_register_bridge,
    fake_deregister_bridge,
    fake_query_open,
    fake_query_next,
    fake_query_close,
    fake_query_registration,
    fake_extended_routine,
};

// Creates a fresh database over kFakeTable for each test, with a Recorder of its own. After SetUp
// the last recorded call is slot 11, which the first test relies on.
class DatabaseInterfaceTest : public testing::Test {
 protected:
  void SetUp() override {
    // Must come before the create call, which already runs the size and create slots.
    recorder = &recorder_;
    ZU_Status status = 99;
    database_ = ZU_Router_Database_Create(&kFakeTable, &configuration_, &status);
    ASSERT_EQ(status, 0u);
    ASSERT_NE(database_, nullptr);
    // The create slot was the last to run, so its area is the private data that later calls are
    // expected to pass.
    area_ = recorder_.last.area;
  }
  // A test that deletes the database itself sets database_ to null to skip this. The global is
  // cleared last because deleting still runs the destroy slot, which writes through it.
  void TearDown() override {
    if (database_ != nullptr) {
      EXPECT_EQ(ZU_Router_Database_Delete(database_), 0u);
    }
    recorder = nullptr;
  }

  Recorder recorder_;
  // A member rather than a local, because tests compare its address after SetUp has returned. The
  // fakes read none of its values.
  zu_router_database_configuration_structure configuration_{2, 4, 4, 128, 32, 0, 0, 0};
  ZU_Router_Database_Type database_ = nullptr;
  void *area_ = nullptr;
};

TEST_F(DatabaseInterfaceTest, CreateSizesThePrivateDataAndPassesTheConfigurationUnchanged) {
  EXPECT_EQ(recorder_.size_configuration, &configuration_);
  EXPECT_EQ(recorder_.last.slot, 11);
  EXPECT_EQ(recorder_.last.arguments, std::vector<uintptr_t>{word(&configuration_)});
  EXPECT_EQ(qor_internal::router_database_private_data(database_), area_);
  // The private data is aligned for any record and wholly writable.
  EXPECT_EQ(word(area_) % alignof(std::max_align_t), 0u);
  // Fills the whole reported size. The fakes never read this area, so the pattern does not disturb
  // the later delete.
  std::memset(area_, 0xA5, kFakePrivate);
}

// One wrapper call with the slot it should reach. The expected arguments leave out the handle,
// which the slot sees as the private data instead.
struct WrapperCase {
  const char *name;
  int slot;
  std::function<ZU_Status(ZU_Router_Database_Type)> call;
  std::vector<uintptr_t> arguments;
};

// Builds one case for each wrapper that returns its slot's result directly. Size, create, destroy
// and the three slots for open, next and close are left out, because they need checks of their
// own. The numbers within a case differ from each other, so exchanged arguments show up in the
// comparison.
std::vector<WrapperCase> wrapper_cases() {
  // The handles made here are arbitrary non-null numbers. They are compared but never followed,
  // since the fakes only record them.
  const auto e = reinterpret_cast<ZU_Endpoint_Type>(uintptr_t{0x7A55AAA0});
  const auto p = reinterpret_cast<ZU_Router_Protocol_Type>(uintptr_t{0x7A55BBB0});
  // Static, like out below, because the lambdas and expected addresses are used after this
  // function has returned. Repeated calls also yield the same addresses.
  static zu_router_database_print_request request{51, {0, 0, 0, 0}};
  static uint32_t out[4];
  const auto flag = reinterpret_cast<ZU_Event_Flag_Type>(uintptr_t{0x7A55CCC0});
  void *description = reinterpret_cast<void *>(uintptr_t{0x7A55DDD0});
  // With 64-bit pointers the value needs 45 bits, so a wrapper that squeezed it through uint32_t
  // would lose the top part. With 32-bit pointers a value that just fits is used.
  const uintptr_t big = sizeof(uintptr_t) > 4 ? static_cast<uintptr_t>(0x123456789ABCull) : 0x9ABCDEF0u;
  using DB = ZU_Router_Database_Type;
  return {
      {"Reg_E", 1, [=](DB d) { return ZU_Router_Database_Reg_E(d, e, 7); }, {word(e), 7}},
      {"Del_E", 2, [=](DB d) { return ZU_Router_Database_Del_E(d, e); }, {word(e)}},
      {"Add_Label_To_Endpoint", 3,
       [=](DB d) { return ZU_Router_Database_Add_Label_To_Endpoint(d, 5, 0x1234, e); },
       {5, 0x1234, word(e)}},
      {"Del_Label_From_Endpoint", 4,
       [=](DB d) { return ZU_Router_Database_Del_Label_From_Endpoint(d, 6, 0xFFFFFFFF, e); },
       {6, 0xFFFFFFFF, word(e)}},
      {"Reg_P", 5, [=](DB d) { return ZU_Router_Database_Reg_P(d, p, 3); }, {word(p), 3}},
      {"Del_P", 6, [=](DB d) { return ZU_Router_Database_Del_P(d, p); }, {word(p)}},
      {"Add_Label_To_Protocol", 7,
       [=](DB d) { return ZU_Router_Database_Add_Label_To_Protocol(d, 1, 2, p, 9); },
       {1, 2, word(p), 9}},
      {"Del_Label_From_Protocol", 8,
       [=](DB d) { return ZU_Router_Database_Del_Label_From_Protocol(d, 3, 4, p, 10); },
       {3, 4, word(p), 10}},
      {"Del_All_Labels_From_Protocol", 9,
       [=](DB d) { return ZU_Router_Database_Del_All_Labels_From_Protocol(d, p, 11); },
       {word(p), 11}},
      {"Print", 10, [=](DB d) { return ZU_Router_Database_Print(d, &request); }, {word(&request)}},
      {"Label_Configure", 13,
       [=](DB d) { return ZU_Router_Database_Label_Configure(d, 21, 22, description, 0x80, 1); },
       {21, 22, word(description), 0x80, 1}},
      {"Register_Endpoint", 14,
       [=](DB d) { return ZU_Router_Database_Register_Endpoint(d, e, 31, 32, 33, 1); },
       {word(e), 31, 32, 33, 1}},
      {"Deregister_Endpoint", 15,
       [=](DB d) { return ZU_Router_Database_Deregister_Endpoint(d, e, 41, 42, 0); },
       {word(e), 41, 42, 0}},
      {"Delete_Endpoint", 16, [=](DB d) { return ZU_Router_Database_Delete_Endpoint(d, e); },
       {word(e)}},
      {"Add_Protocol", 17, [=](DB d) { return ZU_Router_Database_Add_Protocol(d, p, 2); },
       {word(p), 2}},
      {"Remove_Protocol", 18, [=](DB d) { return ZU_Router_Database_Remove_Protocol(d, p); },
       {word(p)}},
      {"Register_Protocol", 19,
       [=](DB d) { return ZU_Router_Database_Register_Protocol(d, p, 51, 52, 53, 54, 1, 2); },
       {word(p), 51, 52, 53, 54, 1, 2}},
      {"Deregister_Protocol", 20,
       [=](DB d) { return ZU_Router_Database_Deregister_Protocol(d, p, 61, 62, 63, 0, 1); },
       {word(p), 61, 62, 63, 0, 1}},
      {"Delete_Protocol", 21, [=](DB d) { return ZU_Router_Database_Delete_Protocol(d, p, 71); },
       {word(p), 71}},
      {"Register_Bridge", 22,
       [=](DB d) { return ZU_Router_Database_Register_Bridge(d, p, 81, 82, 83, 84); },
       {word(p), 81, 82, 83, 84}},
      {"Deregister_Bridge", 23,
       [=](DB d) { return ZU_Router_Database_Deregister_Bridge(d, p, 91, 92, 93); },
       {word(p), 91, 92, 93}},
      {"Query_Registration", 27,
       [=](DB d) {
         // Four output pointers of one type sit side by side. Taking them from consecutive
         // elements gives each its own address and exposes any change of order.
         return ZU_Router_Database_Query_Registration(d, &out[0], &out[1], &out[2], &out[3], flag,
                                                      5, 250);
       },
       {word(&out[0]), word(&out[1]), word(&out[2]), word(&out[3]), word(flag), 5, 250}},
      {"Extended_Routine", 28,
       [=](DB d) { return ZU_Router_Database_Extended_Routine(d, big, 0xFFFFFFFFu); },
       {big, 0xFFFFFFFFu}},
  };
}

TEST_F(DatabaseInterfaceTest, EveryWrapperPassesItsArgumentsToItsSlotAndReturnsItsResult) {
  for (const WrapperCase &c : wrapper_cases()) {
    SCOPED_TRACE(c.name);
    // Clears the previous call, so that a wrapper which reaches no slot fails instead of matching
    // stale data.
    recorder_.last = Call{};
    // The status must come back as the slot gave it, such as 119 for Register_Protocol in slot 19.
    EXPECT_EQ(c.call(database_), 100u + static_cast<ZU_Status>(c.slot));
    EXPECT_EQ(recorder_.last.slot, c.slot);
    EXPECT_EQ(recorder_.last.area, area_);
    EXPECT_EQ(recorder_.last.arguments, c.arguments);
  }
}

TEST_F(DatabaseInterfaceTest, BadHandlesReachNoSlot) {
  // A deleted database of the same table: its block keeps a cleared magic.
  ZU_Status status = 99;
  // Shares the fixture's Recorder, so its create and delete also raise the call count. The counts
  // compared below are read afterwards for that reason.
  ZU_Router_Database_Type deleted = ZU_Router_Database_Create(&kFakeTable, &configuration_, &status);
  ASSERT_NE(deleted, nullptr);
  ASSERT_EQ(ZU_Router_Database_Delete(deleted), 0u);
  // Each wrapper gets the null handle first and then the deleted one; both must give the same
  // status.
  for (ZU_Router_Database_Type bad : {static_cast<ZU_Router_Database_Type>(nullptr), deleted}) {
    for (const WrapperCase &c : wrapper_cases()) {
      SCOPED_TRACE(c.name);
      // Read again for each case, so an unexpected slot call is reported under the wrapper that
      // made it.
      const int before = recorder_.calls;
      EXPECT_EQ(c.call(bad), ZU_Status_INVALID_HANDLE);
      EXPECT_EQ(recorder_.calls, before);
    }
    // Starts non-null to show that the wrapper itself clears the output when it refuses the
    // handle.
    ZU_Router_Database_Query_Type query = &recorder_.query;
    const int before = recorder_.calls;
    EXPECT_EQ(ZU_Router_Database_Query_Open(bad, nullptr, 2, &query), ZU_Status_INVALID_HANDLE);
    EXPECT_EQ(query, nullptr);
    EXPECT_EQ(ZU_Router_Database_Delete(bad), ZU_Status_INVALID_HANDLE);
    EXPECT_EQ(recorder_.calls, before);
  }
}

// Follows one handle through its life: open stamps it, next needs the stamp, close removes it.
// Afterwards the same pointer must be refused like a null one.
TEST_F(DatabaseInterfaceTest, QueryHandlesCarryTheMagicAndTableFromOpenUntilClose) {
  const uint32_t key[2] = {0x10, 3};
  ZU_Router_Database_Query_Type query = nullptr;
  ASSERT_EQ(ZU_Router_Database_Query_Open(database_, key, 4, &query), 0u);
  EXPECT_EQ(recorder_.last.slot, 24);
  EXPECT_EQ(recorder_.last.area, area_);
  EXPECT_EQ(recorder_.last.arguments, (std::vector<uintptr_t>{word(key), 4}));
  ASSERT_EQ(query, &recorder_.query);
  EXPECT_EQ(query->magic, ZU_Object_MAGIC);
  // The table travels in the handle because next and close are given nothing else from which to
  // find their slots.
  EXPECT_EQ(query->operations, &kFakeTable);

  EXPECT_EQ(ZU_Router_Database_Query_Next(query), &recorder_.result);
  EXPECT_EQ(recorder_.last.slot, 25);
  EXPECT_EQ(recorder_.last.arguments, std::vector<uintptr_t>{word(query)});

  // 126 is 100 plus slot 26, so the slot's own result is passed back.
  EXPECT_EQ(ZU_Router_Database_Query_Close(query), 126u);
  EXPECT_EQ(recorder_.last.slot, 26);
  // The slot may hand the record to someone else, so the handle has to be dead before it runs.
  EXPECT_EQ(recorder_.magic_seen_by_close, 0u) << "the magic is cleared before the slot runs";
  EXPECT_EQ(query->magic, 0u);

  // Closed and null handles follow. Next has no status to return and answers null, close answers
  // with an error, and the count shows that no slot ran.
  const int before = recorder_.calls;
  EXPECT_EQ(ZU_Router_Database_Query_Next(query), nullptr);
  EXPECT_EQ(ZU_Router_Database_Query_Close(query), ZU_Status_INVALID_HANDLE);
  EXPECT_EQ(ZU_Router_Database_Query_Next(nullptr), nullptr);
  EXPECT_EQ(ZU_Router_Database_Query_Close(nullptr), ZU_Status_INVALID_HANDLE);
  EXPECT_EQ(recorder_.calls, before);
}

TEST_F(DatabaseInterfaceTest, AFailedOpenLeavesNoHandle) {
  for (ZU_Status failure : {ZU_Status_NOT_FOUND, ZU_Status_INVALID_PARAMETER, ZU_Status_NO_MEMORY}) {
    recorder_.open_result = failure;
    // Zeroed in each round so that a magic stamped on the record in spite of the failure would be
    // seen.
    recorder_.query.magic = 0;
    // Non-null before the call. The fake also writes the record's address, so only a deliberate
    // clearing in the wrapper leaves null.
    ZU_Router_Database_Query_Type query = &recorder_.query;
    EXPECT_EQ(ZU_Router_Database_Query_Open(database_, nullptr, 3, &query), failure);
    EXPECT_EQ(query, nullptr);
    EXPECT_EQ(recorder_.query.magic, 0u) << "nothing was made live";
  }
  // With the fake willing to succeed again, the refusal of a null output pointer can come only
  // from the wrapper.
  recorder_.open_result = 0;
  const int before = recorder_.calls;
  EXPECT_EQ(ZU_Router_Database_Query_Open(database_, nullptr, 3, nullptr),
            ZU_Status_NULL_ARGUMENT);
  EXPECT_EQ(recorder_.calls, before) << "a query nobody could close is never opened";
}

TEST_F(DatabaseInterfaceTest, DeleteReturnsZeroWhateverTheImplementationReports) {
  // The implementation fails its destroy, yet the object goes all the same. The caller gets 0 and
  // has nothing left to retry.
  recorder_.destroy_result = ZU_Status_PORT_ERROR;
  EXPECT_EQ(ZU_Router_Database_Delete(database_), 0u);
  EXPECT_EQ(recorder_.last.slot, 12);
  EXPECT_EQ(recorder_.last.area, area_);
  // The first delete ended the handle despite the reported error, so a second one is refused.
  EXPECT_EQ(ZU_Router_Database_Delete(database_), ZU_Status_INVALID_HANDLE);
  // Keeps TearDown from deleting the handle again.
  database_ = nullptr;
}

TEST(DatabaseCreate, AFailedCreateFreesTheObjectAndReportsTheImplementationsStatus) {
  Recorder local;
  // There is no fixture here, so the test supplies the recorder itself.
  recorder = &local;
  local.create_result = ZU_Status_PORT_ERROR;
  // Taken before the create. An equal count afterwards shows that the object's block was given
  // back on the failure path.
  const size_t blocks = qor_internal::live_object_blocks();
  zu_router_database_configuration_structure configuration{2, 4, 4, 128, 32, 0, 0, 0};
  ZU_Status status = 0;
  EXPECT_EQ(ZU_Router_Database_Create(&kFakeTable, &configuration, &status), nullptr);
  EXPECT_EQ(status, ZU_Status_PORT_ERROR);
  EXPECT_EQ(qor_internal::live_object_blocks(), blocks);

  // Reset to 0 so that the next check cannot pass or fail on the status left by the first create.
  status = 0;
  EXPECT_EQ(ZU_Router_Database_Create(nullptr, &configuration, &status), nullptr);
  EXPECT_EQ(status, ZU_Status_NULL_ARGUMENT);
  // The local Recorder is about to go out of scope and would leave the global dangling.
  recorder = nullptr;
}

TEST(DatabaseCreate, MissingSlotsAreNotSupportedInsteadOfCalled) {
  // Value initialization makes each of the 29 pointers null, including size, create and destroy.
  // The database must still be created and deleted with status 0, and it accepts a null
  // configuration.
  zu_router_database_operations_structure sparse{};  // no slot at all
  ZU_Status status = 99;
  ZU_Router_Database_Type database = ZU_Router_Database_Create(&sparse, nullptr, &status);
  ASSERT_NE(database, nullptr);
  EXPECT_EQ(status, 0u);
  for (const WrapperCase &c : wrapper_cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.call(database), ZU_Status_NOT_SUPPORTED);
  }
  // Opening a query is not among the wrapper cases, so it is checked here with its output pointer.
  ZU_Router_Database_Query_Type query = nullptr;
  EXPECT_EQ(ZU_Router_Database_Query_Open(database, nullptr, 2, &query), ZU_Status_NOT_SUPPORTED);
  EXPECT_EQ(query, nullptr);
  EXPECT_EQ(ZU_Router_Database_Delete(database), 0u);
}

// The empty table above accepts a null configuration, so this refusal belongs to the reference
// implementation and reaches the caller through the create status.
TEST(DatabaseCreate, ReferenceDatabaseRefusesAMissingConfiguration) {
  ZU_Status status = 0;
  EXPECT_EQ(ZU_Router_Database_Create(zu_get_router_reference_database(), nullptr, &status),
            nullptr);
  EXPECT_EQ(status, ZU_Status_NULL_ARGUMENT);
}

TEST(DatabaseCreate, AnImpossibleSizeIsOutOfMemory) {
  // Only a 32-bit build can ask for more than its address space without
  // the heap being asked.
  if (sizeof(size_t) > 4) GTEST_SKIP() << "needs a 32-bit size_t";
  // Two fields at the 32-bit maximum push the size past what a 32-bit size_t can hold. Arithmetic
  // that wrapped round would ask for a small block and appear to succeed.
  zu_router_database_configuration_structure configuration{2, 0xFFFFFFFFu, 4, 0xFFFFFFFFu, 32, 0, 0, 0};
  ZU_Status status = 0;
  EXPECT_EQ(ZU_Router_Database_Create(zu_get_router_reference_database(), &configuration, &status),
            nullptr);
  EXPECT_EQ(status, ZU_Status_NO_MEMORY);
}

}  // namespace
