// The shared empty table slot and the run-time default keys.
#include "crypto/crypto_common.hpp"

#include <atomic>
#include <mutex>

#include "qor/port.h"

namespace qor_internal {

ZU_Status encryptor_not_supported(ZU_Encryptor_Type, const uint8_t *, uint32_t, uint8_t *,
                                  uint32_t, uint32_t *) {
  return ZU_Status_NOT_SUPPORTED;
}

namespace {

DefaultKeys keys;
std::atomic<bool> keys_ready{false};
std::mutex keys_guard;

}  // namespace

const DefaultKeys *default_keys() {
  // Acquire pairs with the release store below, so a thread that sees true also sees the finished
  // keys.
  if (keys_ready.load(std::memory_order_acquire)) return &keys;
  std::lock_guard guard(keys_guard);
  // Another thread may have filled the keys while this one waited for the lock.
  if (!keys_ready.load(std::memory_order_relaxed)) {
    DefaultKeys made;
    // Anything but the full 36 bytes fails and leaves the shared keys and the flag unchanged.
    if (port_Random_Gather(&made, sizeof made) != sizeof made) {
      wipe(&made, sizeof made);
      return nullptr;
    }
    keys = made;
    wipe(&made, sizeof made);
    keys_ready.store(true, std::memory_order_release);
  }
  return &keys;
}

}  // namespace qor_internal
