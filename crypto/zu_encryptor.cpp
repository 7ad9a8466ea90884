// Encryptor objects over an application's table of algorithm functions.
#include <string.h>  // explicit_bzero

#include <atomic>
#include <cstdint>

#include "core/objects/object.hpp"
#include "qor/zu_encryptor.h"
#include "qor/zu_mutex.h"

namespace qor_internal {
namespace {

// The context starts on a 16-byte boundary behind the header, so that an
// algorithm may keep 64-bit or vector words there on every target.
constexpr size_t kContextOffset = (sizeof(ZU_Encryptor_Record) + 15) & ~size_t{15};

size_t block_bytes(uint32_t context_size) { return kContextOffset + context_size; }

// Sizes handed to the table functions are 32-bit, and so is every record.
bool record_fits(uint32_t context_size) {
  return uint64_t{kContextOffset} + context_size <= UINT32_MAX &&
         uint64_t{kContextOffset} + context_size <= SIZE_MAX;
}

// The last sequence is written before the lock is taken (the order check is
// not guarded), so it is a shared word.
uint32_t load_last_sequence(ZU_Encryptor_Record *encryptor) {
  return std::atomic_ref<uint32_t>(encryptor->last_sequence).load(std::memory_order_relaxed);
}
void store_last_sequence(ZU_Encryptor_Record *encryptor, uint32_t sequence) {
  std::atomic_ref<uint32_t>(encryptor->last_sequence).store(sequence, std::memory_order_relaxed);
}

bool sequence_is_open(uint32_t last) { return last == SEQUENCE_FIRST || last == SEQUENCE_CONTINUE; }

// 0 when the requested step may follow the last one.
ZU_Status check_step_order(uint32_t last, uint32_t requested) {
  switch (requested) {
    case SEQUENCE_SINGLE:
    case SEQUENCE_FIRST:
      return sequence_is_open(last) ? ZU_Status_NOT_ALLOWED : ZU_Status_SUCCESS;
    case SEQUENCE_CONTINUE:
    case SEQUENCE_LAST:
      return sequence_is_open(last) ? ZU_Status_SUCCESS : ZU_Status_NOT_ALLOWED;
    default:
      return ZU_Status_INVALID_OBJECT;
  }
}

encryptor_execute_function select_function(const ZU_Encryptor_Record *encryptor,
                                           uint32_t operation, uint32_t sequence) {
  if (encryptor->table == nullptr || operation >= ZU_ENCRYPTOR_OPERATION_COUNT ||
      sequence >= ZU_ENCRYPTOR_SEQUENCE_COUNT) {
    return nullptr;
  }
  return encryptor->table->execute[operation][sequence];
}

// Takes the encryptor's mutex, when it has one, for the life of the guard.
class TableLock {
 public:
  explicit TableLock(ZU_Mutex_Type mutex) : mutex_(mutex) {
    if (mutex_ != nullptr) status_ = ZU_Mutex_Lock(mutex_, 1, QOR_WAIT_FOREVER);
  }
  ~TableLock() {
    if (mutex_ != nullptr && status_ == ZU_Status_SUCCESS) (void)ZU_Mutex_Unlock(mutex_);
  }
  TableLock(const TableLock &) = delete;
  TableLock &operator=(const TableLock &) = delete;
  ZU_Status status() const { return status_; }

 private:
  ZU_Mutex_Type mutex_;
  ZU_Status status_ = ZU_Status_SUCCESS;
};

void release_record(ZU_Encryptor_Record *encryptor) {
  const uint32_t context_size = encryptor->context_size;
  // Keys and chaining values must not outlive the object in reusable memory.
  explicit_bzero(encryptor->context, context_size);
  free_object_block(encryptor, kBlockEncryptor, block_bytes(context_size));
}

}  // namespace
}  // namespace qor_internal

using namespace qor_internal;

extern "C" {

QOR_API ZU_Encryptor_Type ZU_Encryptor_Create(
    const encryptor_algorithm_configuration_structure *table, ZU_Mutex_Type mutex,
    void *init_parameter, uint32_t /*init_parameter_size*/, uint32_t /*memory_attribute*/,
    ZU_Status *status) {
  set_status(status, ZU_Status_SUCCESS);
  if (table == nullptr) {
    set_status(status, ZU_Status_NULL_ARGUMENT);
    return nullptr;
  }
  const uint32_t context_size = table->contextSize;
  if (!record_fits(context_size)) {
    set_status(status, ZU_Status_NO_MEMORY);
    return nullptr;
  }
  auto *encryptor = static_cast<ZU_Encryptor_Record *>(
      allocate_object_block(kBlockEncryptor, block_bytes(context_size)));
  if (encryptor == nullptr) {
    set_status(status, ZU_Status_NO_MEMORY);
    return nullptr;
  }
  encryptor->mutex = mutex;
  encryptor->table = table;
  encryptor->last_sequence = SEQUENCE_SINGLE;
  encryptor->context = reinterpret_cast<unsigned char *>(encryptor) + kContextOffset;
  encryptor->block_size = 0;
  encryptor->context_size = context_size;
  if (table->init != nullptr) {
    const ZU_Status result = table->init(encryptor, init_parameter);
    if (result != ZU_Status_SUCCESS) {
      // An algorithm that could not set its defaults must not be used.
      release_record(encryptor);
      set_status(status, result);
      return nullptr;
    }
  }
  mark_live(encryptor);
  return encryptor;
}

QOR_API ZU_Status ZU_Encryptor_Delete(ZU_Encryptor_Type encryptor) {
  if (!is_live(encryptor)) return ZU_Status_INVALID_HANDLE;
  mark_dead(encryptor);
  release_record(encryptor);
  return ZU_Status_SUCCESS;
}

QOR_API ZU_Status ZU_Encryptor_Set_Key(ZU_Encryptor_Type encryptor, const uint8_t *key,
                                       uint32_t key_length, const uint8_t *iv,
                                       uint32_t iv_length) {
  if (!is_live(encryptor)) return ZU_Status_INVALID_HANDLE;
  const encryptor_set_key_function set_key =
      encryptor->table != nullptr ? encryptor->table->setKey : nullptr;
  if (set_key == nullptr) return ZU_Status_NOT_SUPPORTED;
  TableLock lock(encryptor->mutex);
  if (lock.status() != ZU_Status_SUCCESS) return lock.status();
  return set_key(encryptor, key, key_length, iv, iv_length);
}

QOR_API ZU_Status ZU_Encryptor_Execute(ZU_Encryptor_Type encryptor, uint32_t operation,
                                       uint32_t sequence, const uint8_t *input,
                                       uint32_t input_length, uint8_t *output,
                                       uint32_t output_size, uint32_t *output_length) {
  if (!is_live(encryptor)) return ZU_Status_INVALID_HANDLE;
  // An operation outside the table selects nothing; like a sequence outside
  // it, nothing runs and nothing is recorded.
  if (operation >= ZU_ENCRYPTOR_OPERATION_COUNT) return ZU_Status_INVALID_OBJECT;
  const ZU_Status order = check_step_order(load_last_sequence(encryptor), sequence);
  if (order != ZU_Status_SUCCESS) return order;
  store_last_sequence(encryptor, sequence);

  const encryptor_execute_function function = select_function(encryptor, operation, sequence);
  if (function == nullptr) return ZU_Status_NOT_SUPPORTED;
  uint32_t unused_length = 0;
  if (output_length == nullptr) output_length = &unused_length;
  TableLock lock(encryptor->mutex);
  if (lock.status() != ZU_Status_SUCCESS) return lock.status();
  return function(encryptor, input, input_length, output, output_size, output_length);
}

QOR_API uint32_t ZU_Encryptor_Get_Data_Size(ZU_Encryptor_Type encryptor, uint32_t operation,
                                            uint32_t sequence, uint32_t input_length) {
  if (!is_live(encryptor)) return 0;
  const encryptor_execute_function function = select_function(encryptor, operation, sequence);
  if (function == nullptr) return 0;
  uint32_t output_length = 0;
  (void)function(encryptor, nullptr, input_length, nullptr, 0, &output_length);
  return output_length;
}

QOR_API uint32_t ZU_Encryptor_Get_Block_Size(ZU_Encryptor_Type encryptor) {
  if (!is_live(encryptor)) return 0;
  return encryptor->block_size;
}

}  // extern "C"
