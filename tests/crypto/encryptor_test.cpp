// Encryptors: creation and its failures, handle checks, the order of steps,
// size queries, argument and status pass-through, and locking.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "core/objects/object.hpp"
#include "core/objects/zu_mutex_internal.hpp"
#include "core/port/port_internal.hpp"
#include "qor/zu_encryptor.h"
#include "qor/zu_mutex.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace {

// What the recording table's functions saw and what they return.
struct Context {
  uint32_t init_calls;
  void *init_parameter;
  uint32_t set_key_calls;
  // The pointers handed in are stored as they are, without copying what they point to. Tests
  // compare them as addresses; reading through them is valid only while the caller's buffer still
  // lives.
  const uint8_t *key;
  uint32_t key_length;
  const uint8_t *iv;
  uint32_t iv_length;
  uint32_t calls;
  uint32_t last_operation;
  uint32_t last_sequence;
  const uint8_t *input;
  uint32_t input_length;
  uint8_t *output;
  uint32_t output_size;
  uint32_t *output_length;
  // recording_set_key returns this value too. The memset in recording_init leaves it at 0, which
  // is success, until a test stores another status here.
  ZU_Status result;      // returned by every execute slot
  bool lock_was_held;    // the encryptor's mutex was held by the calling thread
  uint8_t secret[64];
};

// Passed by address to ZU_Encryptor_Create and read by recording_init, so a test chooses both the
// block size and whether init succeeds.
struct InitParameter {
  uint32_t block_size;
  ZU_Status result;
};

// Counts init calls outside any context, because after a failed creation there is no encryptor
// left whose context could be read. SetUp puts it back to 0 for each test.
std::atomic<uint32_t> init_calls_without_context{0};

Context *context_of(ZU_Encryptor_Type encryptor) {
  return static_cast<Context *>(encryptor->context);
}

// True only when the calling thread itself owns the mutex; a lock held by another thread does not
// count. An encryptor without a mutex gives false before the port function is reached.
bool caller_holds(ZU_Encryptor_Type encryptor) {
  return encryptor->mutex != nullptr &&
         qor_internal::port_mutex_held_by_caller(encryptor->mutex->port_mutex);
}

// Sets init_calls to 1 instead of adding to it, since the memset has just cleared the context. A
// second init would therefore still read 1 there; only init_calls_without_context shows repeated
// runs.
ZU_Status recording_init(ZU_Encryptor_Type encryptor, void *parameter) {
  init_calls_without_context.fetch_add(1);
  Context *context = context_of(encryptor);
  std::memset(context, 0, sizeof *context);
  context->init_calls = 1;
  context->init_parameter = parameter;
  const auto *init = static_cast<const InitParameter *>(parameter);
  // Without a parameter the block size falls back to 16 and init succeeds, which the tests
  // creating an encryptor with a null parameter rely on.
  encryptor->block_size = init != nullptr ? init->block_size : 16;
  return init != nullptr ? init->result : ZU_Status_SUCCESS;
}

// Overwrites the last recorded key and IV on each call, while set_key_calls keeps adding up. A
// call that never reached the table is therefore seen in the count.
ZU_Status recording_set_key(ZU_Encryptor_Type encryptor, const uint8_t *key, uint32_t key_length,
                            const uint8_t *iv, uint32_t iv_length) {
  Context *context = context_of(encryptor);
  ++context->set_key_calls;
  context->key = key;
  context->key_length = key_length;
  context->iv = iv;
  context->iv_length = iv_length;
  context->lock_was_held = caller_holds(encryptor);
  return context->result;
}

// One function is generated per table slot. The slot signature carries neither operation nor
// sequence, so the recorded numbers come from the template arguments and prove which slot the
// encryptor picked.
template <uint32_t Operation, uint32_t Sequence>
ZU_Status recording_execute(ZU_Encryptor_Type encryptor, const uint8_t *input,
                            uint32_t input_length, uint8_t *output, uint32_t output_size,
                            uint32_t *output_length) {
  Context *context = context_of(encryptor);
  // Both buffers null marks a size query. It returns before anything is recorded, so queries leave
  // calls and the last seen arguments as they were.
  if (input == nullptr && output == nullptr) {
    // Size query: a size that tells the slot and the input length apart.
    *output_length = input_length * 2 + Operation * 10 + Sequence;
    return ZU_Status_SUCCESS;
  }
  ++context->calls;
  context->last_operation = Operation;
  context->last_sequence = Sequence;
  context->input = input;
  context->input_length = input_length;
  context->output = output;
  context->output_size = output_size;
  context->output_length = output_length;
  context->lock_was_held = caller_holds(encryptor);
  return context->result;
}

// Leaves the output length untouched, so the 0 that the size query test expects for a digest has
// to come from the encryptor and not from this function.
ZU_Status not_supported(ZU_Encryptor_Type, const uint8_t *, uint32_t, uint8_t *, uint32_t,
                        uint32_t *) {
  return ZU_Status_NOT_SUPPORTED;
}

// The sequence is a template argument and must be a constant, hence four lines and no loop. Slot
// index and template argument have to stay equal, or the tests would blame the encryptor for
// calling the wrong slot.
template <uint32_t Operation>
void fill_row(encryptor_algorithm_configuration_structure &table) {
  table.execute[Operation][0] = &recording_execute<Operation, 0>;
  table.execute[Operation][1] = &recording_execute<Operation, 1>;
  table.execute[Operation][2] = &recording_execute<Operation, 2>;
  table.execute[Operation][3] = &recording_execute<Operation, 3>;
}

// Every operation is offered except the digest, whose slots are the
// not-supported function.
encryptor_algorithm_configuration_structure make_table() {
  // Value initialisation makes every pointer null that is not assigned below.
  encryptor_algorithm_configuration_structure table{};
  table.contextSize = sizeof(Context);
  table.init = &recording_init;
  table.setKey = &recording_set_key;
  fill_row<OPERATION_ENCRYPT>(table);
  fill_row<OPERATION_DECRYPT>(table);
  fill_row<OPERATION_SIGN>(table);
  fill_row<OPERATION_VERIFY>(table);
  for (auto &slot : table.execute[OPERATION_DIGEST]) slot = &not_supported;
  return table;
}

// An encryptor keeps the address of its table, so this one lives for the whole run. Tests that
// need other slots change their own copy from make_table and leave this one alone.
const encryptor_algorithm_configuration_structure kTable = make_table();

// Encryptors in made_ belong to the fixture and are deleted in TearDown. A test that deletes one
// of them itself must also take it out of made_, or the second delete returns
// ZU_Status_INVALID_HANDLE and fails the test.
class EncryptorTest : public testing::Test {
 protected:
  void SetUp() override { init_calls_without_context = 0; }
  void TearDown() override {
    for (ZU_Encryptor_Type e : made_) EXPECT_EQ(ZU_Encryptor_Delete(e), ZU_Status_SUCCESS);
  }
  // Creates an encryptor with block size 16 and hands its deletion to the fixture. The parameter
  // is a local, so the init_parameter recorded in the context dangles once this returns.
  ZU_Encryptor_Type make(const encryptor_algorithm_configuration_structure *table = &kTable,
                         ZU_Mutex_Type mutex = nullptr) {
    // Starts at a value that is not success, so the check below passes only if the creation really
    // wrote the status.
    ZU_Status status = 99;
    InitParameter init{16, ZU_Status_SUCCESS};
    ZU_Encryptor_Type e = ZU_Encryptor_Create(table, mutex, &init, sizeof init, 0, &status);
    EXPECT_EQ(status, ZU_Status_SUCCESS);
    EXPECT_NE(e, nullptr);
    if (e != nullptr) made_.push_back(e);
    return e;
  }
  // Runs one small step with valid buffers, so that its status depends only on order, operation,
  // lock and slot result. The buffers are gone on return; the addresses recorded in the context
  // must not be followed.
  static ZU_Status step(ZU_Encryptor_Type e, uint32_t sequence,
                        uint32_t operation = OPERATION_ENCRYPT) {
    uint8_t in[4] = {1, 2, 3, 4};
    uint8_t out[8] = {};
    uint32_t length = 0;
    return ZU_Encryptor_Execute(e, operation, sequence, in, sizeof in, out, sizeof out, &length);
  }
  std::vector<ZU_Encryptor_Type> made_;
};

TEST_F(EncryptorTest, CreateRunsInitOnceAndLaysTheContextOutBehindTheHeader) {
  ZU_Status status = 99;
  // A block size of 32 differs from the fallback of 16 in recording_init, which shows that the
  // parameter reached init.
  InitParameter init{32, ZU_Status_SUCCESS};
  ZU_Encryptor_Type e = ZU_Encryptor_Create(&kTable, nullptr, &init, sizeof init, 7, &status);
  ASSERT_NE(e, nullptr);
  // Handed to the fixture before the checks, so the encryptor is deleted even when one of them
  // fails.
  made_.push_back(e);
  EXPECT_EQ(status, ZU_Status_SUCCESS);
  EXPECT_EQ(e->magic, ZU_Object_MAGIC);
  EXPECT_EQ(e->table, &kTable);
  EXPECT_EQ(e->mutex, nullptr);
  EXPECT_EQ(e->last_sequence, uint32_t{SEQUENCE_SINGLE});
  EXPECT_EQ(ZU_Encryptor_Get_Block_Size(e), 32u);
  auto *base = reinterpret_cast<uint8_t *>(e);
  auto *context = static_cast<uint8_t *>(e->context);
  // The context starts at or after the end of the record and on a 16-byte boundary; there may be
  // padding between the two.
  EXPECT_GE(context, base + sizeof(*e));
  EXPECT_EQ(reinterpret_cast<uintptr_t>(context) % 16, 0u);
  EXPECT_EQ(context_of(e)->init_calls, 1u);
  EXPECT_EQ(context_of(e)->init_parameter, &init);
  EXPECT_EQ(init_calls_without_context.load(), 1u);
}

TEST_F(EncryptorTest, CreateFailsWithTheInitStatusWhenTheAlgorithmCannotStart) {
  // The second status has no name in the tests, which shows that init's own number comes back and
  // is not mapped to a general failure.
  for (ZU_Status failure : {ZU_Status_INVALID_PARAMETER, static_cast<ZU_Status>(-3)}) {
    SCOPED_TRACE(failure);
    ZU_Status status = 0;
    InitParameter init{16, failure};
    EXPECT_EQ(ZU_Encryptor_Create(&kTable, nullptr, &init, sizeof init, 0, &status), nullptr);
    EXPECT_EQ(status, failure);
  }
  // The leak check after the test proves the records went back.
}

// Any header added to 0xFFFFFFFF overflows 32 bits. With a header of 64 bytes a wrapped sum would
// be 63, and init would then clear a context far beyond that block. The creation has to fail
// before init runs.
TEST_F(EncryptorTest, CreateWithoutMemoryReportsOneAndNeverCallsInit) {
  encryptor_algorithm_configuration_structure huge = make_table();
  huge.contextSize = 0xFFFFFFFFu;  // header plus context does not fit 32 bits
  ZU_Status status = 0;
  EXPECT_EQ(ZU_Encryptor_Create(&huge, nullptr, nullptr, 0, 0, &status), nullptr);
  EXPECT_EQ(status, ZU_Status_NO_MEMORY);
  EXPECT_EQ(init_calls_without_context.load(), 0u);
}

// The status pointer is optional on both paths: with a null table the null return is the only sign
// of failure, and with a valid table the creation still succeeds.
TEST_F(EncryptorTest, CreateRefusesANullTableAndToleratesANullStatus) {
  ZU_Status status = 0;
  EXPECT_EQ(ZU_Encryptor_Create(nullptr, nullptr, nullptr, 0, 0, &status), nullptr);
  EXPECT_EQ(status, ZU_Status_NULL_ARGUMENT);
  EXPECT_EQ(ZU_Encryptor_Create(nullptr, nullptr, nullptr, 0, 0, nullptr), nullptr);
  ZU_Encryptor_Type e = ZU_Encryptor_Create(&kTable, nullptr, nullptr, 0, 0, nullptr);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(ZU_Encryptor_Delete(e), ZU_Status_SUCCESS);
}

// Nothing but init sets a block size in these tables, so without it the encryptor keeps 0. That is
// also the answer for a bad handle, so callers cannot tell the two apart by this number.
TEST_F(EncryptorTest, TableWithoutInitStartsWithBlockSizeZero) {
  encryptor_algorithm_configuration_structure table = make_table();
  table.init = nullptr;
  table.contextSize = 0;
  ZU_Status status = 99;
  ZU_Encryptor_Type e = ZU_Encryptor_Create(&table, nullptr, nullptr, 0, 0, &status);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(status, ZU_Status_SUCCESS);
  EXPECT_EQ(ZU_Encryptor_Get_Block_Size(e), 0u);
  EXPECT_EQ(ZU_Encryptor_Delete(e), ZU_Status_SUCCESS);
}

TEST_F(EncryptorTest, BadHandlesAreRefusedByEveryCall) {
  // A deleted encryptor, a null handle and a record whose first word is not
  // the magic word.
  ZU_Status status = 0;
  // No object may be created between this delete and the loop below. Blocks are kept for reuse,
  // and a new object in the same block could turn the stale handle into a live one.
  ZU_Encryptor_Type deleted = ZU_Encryptor_Create(&kTable, nullptr, nullptr, 0, 0, &status);
  ASSERT_NE(deleted, nullptr);
  ASSERT_EQ(ZU_Encryptor_Delete(deleted), ZU_Status_SUCCESS);
  ZU_Encryptor_Record fake{};
  // Everything except the magic word looks usable. Without the handle check the block size query
  // would return 8 and Execute would reach a real table.
  fake.magic = 0x12345678u;
  fake.table = &kTable;
  fake.block_size = 8;
  for (ZU_Encryptor_Type e : {static_cast<ZU_Encryptor_Type>(nullptr), deleted, &fake}) {
    uint8_t buffer[4] = {};
    uint32_t length = 0;
    EXPECT_EQ(ZU_Encryptor_Delete(e), ZU_Status_INVALID_HANDLE);
    EXPECT_EQ(ZU_Encryptor_Set_Key(e, buffer, 4, buffer, 4), ZU_Status_INVALID_HANDLE);
    EXPECT_EQ(ZU_Encryptor_Execute(e, OPERATION_ENCRYPT, SEQUENCE_SINGLE, buffer, 4, buffer, 4,
                                   &length),
              ZU_Status_INVALID_HANDLE);
    EXPECT_EQ(ZU_Encryptor_Get_Data_Size(e, OPERATION_ENCRYPT, SEQUENCE_SINGLE, 4), 0u);
    EXPECT_EQ(ZU_Encryptor_Get_Block_Size(e), 0u);
  }
}

TEST_F(EncryptorTest, DeleteWipesTheContext) {
  ZU_Encryptor_Type e = ZU_Encryptor_Create(&kTable, nullptr, nullptr, 0, 0, nullptr);
  ASSERT_NE(e, nullptr);
  // Taken while the handle is valid, because the record may not be used to find the context after
  // the delete.
  Context *context = context_of(e);
  std::memset(context->secret, 0xA5, sizeof context->secret);
  ASSERT_EQ(ZU_Encryptor_Delete(e), ZU_Status_SUCCESS);
  // The block stays mapped (object blocks are kept for reuse); sanitizer
  // builds poison it, so lift that for the look.
#if defined(__SANITIZE_ADDRESS__)
  ASAN_UNPOISON_MEMORY_REGION(context, sizeof *context);
#endif
  // The result is stored first and checked only after the memory is poisoned again, so the region
  // is open just for this one read.
  const bool wiped = std::all_of(std::begin(context->secret), std::end(context->secret),
                                 [](uint8_t b) { return b == 0; });
#if defined(__SANITIZE_ADDRESS__)
  ASAN_POISON_MEMORY_REGION(context, sizeof *context);
#endif
  EXPECT_TRUE(wiped);
}

// After SINGLE or LAST only SINGLE or FIRST may follow; after FIRST or CONTINUE only CONTINUE or
// LAST. A new encryptor behaves as if a SINGLE had just run. Order violations give 34, while
// sequence numbers above 3 give 35 whether or not a sequence is open.
TEST_F(EncryptorTest, StepsFollowTheOrderRule) {
  struct Case {
    const char *name;
    std::vector<std::pair<uint32_t, ZU_Status>> steps;  // requested sequence, expected status
  };
  const Case cases[] = {
      {"new encryptor", {{SEQUENCE_CONTINUE, 34}, {SEQUENCE_LAST, 34}, {SEQUENCE_SINGLE, 0},
                         {SEQUENCE_SINGLE, 0}, {SEQUENCE_FIRST, 0}}},
      {"open sequence", {{SEQUENCE_FIRST, 0}, {SEQUENCE_SINGLE, 34}, {SEQUENCE_FIRST, 34},
                         {SEQUENCE_CONTINUE, 0}, {SEQUENCE_CONTINUE, 0}, {SEQUENCE_SINGLE, 34},
                         {SEQUENCE_LAST, 0}, {SEQUENCE_SINGLE, 0}, {SEQUENCE_FIRST, 0},
                         {SEQUENCE_LAST, 0}, {SEQUENCE_FIRST, 0}}},
      {"closed after last", {{SEQUENCE_FIRST, 0}, {SEQUENCE_LAST, 0}, {SEQUENCE_CONTINUE, 34},
                             {SEQUENCE_LAST, 34}}},
      {"sequence above 3", {{4, 35}, {SEQUENCE_CONTINUE, 34}, {SEQUENCE_FIRST, 0}, {4, 35},
                            {0xFFFFFFFFu, 35}, {SEQUENCE_SINGLE, 34}, {SEQUENCE_LAST, 0}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a new encryptor, because its first expected status assumes the closed
    // starting state.
    ZU_Encryptor_Type e = make();
    uint32_t expected_calls = 0;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(i);
      const uint32_t before = e->last_sequence;
      EXPECT_EQ(step(e, c.steps[i].first), c.steps[i].second);
      if (c.steps[i].second == ZU_Status_SUCCESS) {
        ++expected_calls;
        // The encryptor's own field shows what the next order check will use; the context's field
        // shows which slot ran. Both have to agree with the request.
        EXPECT_EQ(e->last_sequence, c.steps[i].first);
        EXPECT_EQ(context_of(e)->last_sequence, c.steps[i].first);
      } else {
        EXPECT_EQ(e->last_sequence, before) << "a refused step records nothing";
      }
      EXPECT_EQ(context_of(e)->calls, expected_calls) << "a refused step runs nothing";
    }
  }
}

// A sequence opened with encrypt may go on with sign and end with decrypt. The encryptor keeps no
// operation for the order check, so keeping to one operation is up to the caller.
TEST_F(EncryptorTest, OrderCheckLooksAtTheStepKindOnly) {
  ZU_Encryptor_Type e = make();
  EXPECT_EQ(step(e, SEQUENCE_FIRST, OPERATION_ENCRYPT), ZU_Status_SUCCESS);
  EXPECT_EQ(step(e, SEQUENCE_CONTINUE, OPERATION_SIGN), ZU_Status_SUCCESS);
  EXPECT_EQ(context_of(e)->last_operation, uint32_t{OPERATION_SIGN});
  EXPECT_EQ(step(e, SEQUENCE_LAST, OPERATION_DECRYPT), ZU_Status_SUCCESS);
  EXPECT_EQ(context_of(e)->last_operation, uint32_t{OPERATION_DECRYPT});
}

// The step is recorded whatever the slot returns. After a failed FIRST the caller still has to
// close the sequence with LAST before a SINGLE is accepted again.
TEST_F(EncryptorTest, FailingFirstStepStillOpensTheSequence) {
  ZU_Encryptor_Type e = make();
  context_of(e)->result = ZU_Status_VERIFY_FAILED;
  EXPECT_EQ(step(e, SEQUENCE_FIRST), ZU_Status_VERIFY_FAILED);
  context_of(e)->result = ZU_Status_SUCCESS;
  EXPECT_EQ(step(e, SEQUENCE_SINGLE), ZU_Status_NOT_ALLOWED);
  EXPECT_EQ(step(e, SEQUENCE_LAST), ZU_Status_SUCCESS);
}

TEST_F(EncryptorTest, OperationOutsideTheTableRunsNothing) {
  ZU_Encryptor_Type e = make();
  for (uint32_t operation : {5u, 6u, 1000u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(operation);
    EXPECT_EQ(step(e, SEQUENCE_SINGLE, operation), ZU_Status_INVALID_OBJECT);
    // A FIRST would leave the sequence open if it were recorded, so the check of last_sequence at
    // the end depends on this call being refused without a trace.
    EXPECT_EQ(step(e, SEQUENCE_FIRST, operation), ZU_Status_INVALID_OBJECT);
    EXPECT_EQ(ZU_Encryptor_Get_Data_Size(e, operation, SEQUENCE_SINGLE, 10), 0u);
  }
  EXPECT_EQ(ZU_Encryptor_Get_Data_Size(e, OPERATION_ENCRYPT, 4, 10), 0u);
  EXPECT_EQ(context_of(e)->calls, 0u);
  EXPECT_EQ(e->last_sequence, uint32_t{SEQUENCE_SINGLE}) << "nothing was recorded";
}

TEST_F(EncryptorTest, ExecutePassesArgumentsAndStatusThroughUnchanged) {
  ZU_Encryptor_Type e = make();
  uint8_t in[5] = {9, 8, 7, 6, 5};
  uint8_t out[12] = {};
  uint32_t length = 77;
  // Negative and very large values are included, so any narrowing or mapping of the slot's status
  // would show.
  for (ZU_Status result : {ZU_Status_SUCCESS, ZU_Status_VERIFY_FAILED,
                           static_cast<ZU_Status>(-2), static_cast<ZU_Status>(0x7FFFFFFF)}) {
    SCOPED_TRACE(result);
    context_of(e)->result = result;
    EXPECT_EQ(ZU_Encryptor_Execute(e, OPERATION_VERIFY, SEQUENCE_SINGLE, in, sizeof in, out,
                                   sizeof out, &length),
              result);
    const Context *c = context_of(e);
    EXPECT_EQ(c->last_operation, uint32_t{OPERATION_VERIFY});
    EXPECT_EQ(c->input, in);
    EXPECT_EQ(c->input_length, sizeof in);
    EXPECT_EQ(c->output, out);
    EXPECT_EQ(c->output_size, sizeof out);
    EXPECT_EQ(c->output_length, &length);
    // This encryptor was made without a mutex, so its slots run unlocked.
    EXPECT_FALSE(c->lock_was_held);
  }
  // A null output length still gives the function somewhere to write.
  context_of(e)->result = ZU_Status_SUCCESS;
  EXPECT_EQ(ZU_Encryptor_Execute(e, OPERATION_ENCRYPT, SEQUENCE_SINGLE, in, sizeof in, out,
                                 sizeof out, nullptr),
            ZU_Status_SUCCESS);
  // The slot may write the length without checking for null, because the encryptor puts in a
  // pointer of its own when the caller gives none.
  EXPECT_NE(context_of(e)->output_length, nullptr);
}

TEST_F(EncryptorTest, SetKeyPassesKeyAndIvToTheTable) {
  ZU_Encryptor_Type e = make();
  const uint8_t key[16] = {1};
  const uint8_t iv[8] = {2};
  // The context shares one result between the set-key and execute functions, so this status is
  // what Set_Key has to return.
  context_of(e)->result = static_cast<ZU_Status>(-4);
  EXPECT_EQ(ZU_Encryptor_Set_Key(e, key, sizeof key, iv, sizeof iv), static_cast<ZU_Status>(-4));
  const Context *c = context_of(e);
  EXPECT_EQ(c->set_key_calls, 1u);
  EXPECT_EQ(c->key, key);
  EXPECT_EQ(c->key_length, sizeof key);
  EXPECT_EQ(c->iv, iv);
  EXPECT_EQ(c->iv_length, sizeof iv);
}

TEST_F(EncryptorTest, SizeQueriesAskTheSlotAndLeaveTheSequenceOpen) {
  ZU_Encryptor_Type e = make();
  // The slot answers input length * 2 + operation * 10 + sequence. Here that is 100 * 2 + 0 + 0 =
  // 200; the verify query below gives 1 * 2 + 4 * 10 + 3 = 45.
  EXPECT_EQ(ZU_Encryptor_Get_Data_Size(e, OPERATION_ENCRYPT, SEQUENCE_SINGLE, 100), 200u);
  EXPECT_EQ(ZU_Encryptor_Get_Data_Size(e, OPERATION_VERIFY, SEQUENCE_LAST, 1), 2u + 40 + 3);
  EXPECT_EQ(ZU_Encryptor_Get_Data_Size(e, OPERATION_DIGEST, SEQUENCE_SINGLE, 100), 0u)
      << "the not-supported slot reports nothing";
  ASSERT_EQ(step(e, SEQUENCE_FIRST), ZU_Status_SUCCESS);
  // A query for SINGLE is answered while a sequence is open, although a SINGLE step is refused at
  // that point. Queries skip the order check and record nothing: 3 * 2 + 1 * 10 + 0 = 16.
  EXPECT_EQ(ZU_Encryptor_Get_Data_Size(e, OPERATION_DECRYPT, SEQUENCE_SINGLE, 3), 6u + 10);
  EXPECT_EQ(ZU_Encryptor_Get_Data_Size(e, OPERATION_DIGEST, SEQUENCE_CONTINUE, 3), 0u);
  EXPECT_EQ(e->last_sequence, uint32_t{SEQUENCE_FIRST});
  EXPECT_EQ(step(e, SEQUENCE_SINGLE), ZU_Status_NOT_ALLOWED);
  EXPECT_EQ(step(e, SEQUENCE_LAST), ZU_Status_SUCCESS);
  // The two calls are the FIRST and the LAST; the refused SINGLE adds none.
  EXPECT_EQ(context_of(e)->calls, 2u) << "size queries are not executions";
}

TEST_F(EncryptorTest, EmptySlotsAreNeverCalled) {
  encryptor_algorithm_configuration_structure table = make_table();
  table.setKey = nullptr;
  table.execute[OPERATION_SIGN][SEQUENCE_SINGLE] = nullptr;
  ZU_Encryptor_Type e = make(&table);
  const uint8_t key[4] = {};
  EXPECT_EQ(ZU_Encryptor_Set_Key(e, key, 4, nullptr, 0), ZU_Status_NOT_SUPPORTED);
  // A marker value: it must still be 5 after the refused call.
  uint32_t length = 5;
  uint8_t out[4] = {};
  EXPECT_EQ(ZU_Encryptor_Execute(e, OPERATION_SIGN, SEQUENCE_SINGLE, key, 4, out, 4, &length),
            ZU_Status_NOT_SUPPORTED);
  EXPECT_EQ(length, 5u) << "the output length is left alone";
  EXPECT_EQ(ZU_Encryptor_Get_Data_Size(e, OPERATION_SIGN, SEQUENCE_SINGLE, 4), 0u);
  EXPECT_EQ(context_of(e)->calls, 0u);
}

TEST_F(EncryptorTest, MutexIsHeldAroundEveryTableFunction) {
  ZU_Status status = 99;
  ZU_Mutex_Type mutex = ZU_Mutex_Create_Dynamic(nullptr, 0, 0, 0, 0, &status);
  ASSERT_NE(mutex, nullptr);
  ZU_Encryptor_Type e = make(&kTable, mutex);
  EXPECT_EQ(step(e, SEQUENCE_SINGLE), ZU_Status_SUCCESS);
  // Every recording function writes this flag anew, so the check after Set_Key below tests the
  // lock of that call and not of this step.
  EXPECT_TRUE(context_of(e)->lock_was_held);
  const uint8_t key[4] = {};
  EXPECT_EQ(ZU_Encryptor_Set_Key(e, key, 4, nullptr, 0), ZU_Status_SUCCESS);
  EXPECT_TRUE(context_of(e)->lock_was_held);
  EXPECT_EQ(ZU_Mutex_get_State(mutex, &status), ZU_MUTEX_UNLOCKED) << "released afterwards";
  // Deleting the encryptor leaves the mutex to its owner.
  ASSERT_EQ(ZU_Encryptor_Delete(e), ZU_Status_SUCCESS);
  // The test has deleted its only encryptor itself, so TearDown must not see the handle again.
  made_.clear();
  EXPECT_EQ(ZU_Mutex_get_State(mutex, &status), ZU_MUTEX_UNLOCKED);
  EXPECT_EQ(status, ZU_Status_SUCCESS);
  EXPECT_EQ(ZU_Mutex_Delete(mutex), ZU_Status_SUCCESS);
}

TEST_F(EncryptorTest, LockFailureIsTheResultAndTheFunctionDoesNotRun) {
  ZU_Status status = 99;
  ZU_Mutex_Type mutex = ZU_Mutex_Create_Dynamic(nullptr, 0, 0, 0, 0, &status);
  ASSERT_NE(mutex, nullptr);
  ZU_Encryptor_Type e = make(&kTable, mutex);
  // Deleting the mutex under the encryptor is how the test makes locking fail. TearDown still
  // expects the encryptor's own delete to succeed with the mutex gone.
  ASSERT_EQ(ZU_Mutex_Delete(mutex), ZU_Status_SUCCESS);
  const uint8_t key[4] = {};
  EXPECT_EQ(ZU_Encryptor_Set_Key(e, key, 4, nullptr, 0), ZU_Status_INVALID_HANDLE);
  EXPECT_EQ(context_of(e)->set_key_calls, 0u);
  EXPECT_EQ(step(e, SEQUENCE_FIRST), ZU_Status_INVALID_HANDLE);
  EXPECT_EQ(context_of(e)->calls, 0u);
  EXPECT_EQ(e->last_sequence, uint32_t{SEQUENCE_FIRST}) << "the step was recorded before the lock";
  // The failed FIRST left the sequence open, so this step is refused by the order check, which
  // comes before the lock; otherwise the status would be that of the dead mutex.
  EXPECT_EQ(step(e, SEQUENCE_SINGLE), ZU_Status_NOT_ALLOWED);
}

// With a mutex, single steps from several threads never overlap inside the
// table.
std::atomic<int> inside{0};
// Counts entries that found another thread already inside exclusive_execute. Any value above 0
// means the lock did not work.
std::atomic<int> overlaps{0};

ZU_Status exclusive_execute(ZU_Encryptor_Type encryptor, const uint8_t *, uint32_t,
                            uint8_t *output, uint32_t, uint32_t *output_length) {
  // fetch_add returns the value before the addition, so a result other than 0 means another thread
  // has entered and not yet left.
  if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
  auto *counter = static_cast<uint64_t *>(encryptor->context);
  for (int i = 0; i < 50; ++i) *counter = *counter + 1;  // unguarded: races show under TSan
  if (output != nullptr) *output_length = 1;
  inside.fetch_sub(1);
  return ZU_Status_SUCCESS;
}

TEST_F(EncryptorTest, LockedEncryptorSerialisesSingleStepsAcrossThreads) {
  // There is no init function in this table, so the test itself sets the counter in the context to
  // 0 before any thread starts.
  encryptor_algorithm_configuration_structure table{};
  table.contextSize = sizeof(uint64_t);
  for (auto &row : table.execute) {
    for (auto &slot : row) slot = &exclusive_execute;
  }
  ZU_Status status = 99;
  ZU_Mutex_Type mutex = ZU_Mutex_Create_Dynamic(nullptr, 0, 0, 0, 0, &status);
  ASSERT_NE(mutex, nullptr);
  ZU_Encryptor_Type e = ZU_Encryptor_Create(&table, mutex, nullptr, 0, 0, &status);
  ASSERT_NE(e, nullptr);
  *static_cast<uint64_t *>(e->context) = 0;
  inside = 0;
  overlaps = 0;
  constexpr int kThreads = 4;
  constexpr int kCalls = 500;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    // Only SINGLE steps are used, since each may follow another in any interleaving. With FIRST
    // steps the threads would refuse one another. The buffers are local to each thread, so the
    // context is the only data they contend for.
    threads.emplace_back([&] {
      uint8_t in = 0;
      uint8_t out = 0;
      uint32_t length = 0;
      for (int i = 0; i < kCalls; ++i) {
        if (ZU_Encryptor_Execute(e, OPERATION_ENCRYPT, SEQUENCE_SINGLE, &in, 1, &out, 1,
                                 &length) != ZU_Status_SUCCESS) {
          failures.fetch_add(1);
        }
      }
    });
  }
  // The counter is a plain integer, so it may be read only after all threads have ended.
  for (auto &thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(overlaps.load(), 0);
  // 4 threads * 500 calls * 50 additions = 100000. A lost update between unlocked threads would
  // leave the counter lower.
  EXPECT_EQ(*static_cast<uint64_t *>(e->context), uint64_t{kThreads} * kCalls * 50);
  EXPECT_EQ(ZU_Encryptor_Delete(e), ZU_Status_SUCCESS);
  EXPECT_EQ(ZU_Mutex_Delete(mutex), ZU_Status_SUCCESS);
}

}  // namespace
