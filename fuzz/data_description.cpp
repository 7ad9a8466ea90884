// Fuzz target: the serialized payload-description reader, and conversion of
// a payload with whatever it read.
//
// Input: byte 0 holds the sender's (bits 0-1) and receiver's (bits 2-3) data
// formats, byte 1 the payload length, the rest the description followed by
// the payload. Description and payload are copied into heap blocks of exactly
// their size, so a read or write past either is caught by the sanitizer.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "qor/data_interchange.h"
#include "router/data_interchange_internal.hpp"

namespace {

std::unique_ptr<uint8_t[]> copy_of(const uint8_t *data, size_t size) {
  std::unique_ptr<uint8_t[]> block(new uint8_t[size == 0 ? 1 : size]);
  if (size != 0) std::memcpy(block.get(), data, size);
  return block;
}

void require(bool condition) {
  if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  using namespace qor_internal;
  if (size < 3) return 0;
  const auto sender = static_cast<uint8_t>(data[0] & 3);
  const auto receiver = static_cast<uint8_t>((data[0] >> 2) & 3);
  const size_t rest = size - 2;
  const size_t payload_size = data[1] < rest ? data[1] : rest - 1;
  const size_t description_size = rest - payload_size;

  auto description = copy_of(data + 2, description_size);
  description[0] = DATA_INTERCHANGE_STREAM_MARKER;
  auto payload = copy_of(data + 2 + description_size, payload_size);

  const DescriptionReader reader = DescriptionReader::from_stream(description.get(),
                                                                  description_size);
  uint32_t covered = 0;
  const bool measured = covered_size(reader, &covered);
  const bool complete = reader.check_records();
  const int32_t result = process_payload(reader, payload.get(),
                                         static_cast<uint32_t>(payload_size), sender, receiver);
  require(result == 1 || result == -1);

  // A description that passes the gate is read the same by the exported
  // calls, which know no bound of their own.
  const bool gate = data_interchange_Test_Stream(description.get(),
                                                 static_cast<uint32_t>(description_size)) == 1;
  require(gate == complete);
  if (gate) {
    require(data_interchange_Get_Size(description.get()) == (measured ? covered : 0xFFFFFFFFu));
    const int32_t declared_match = data_interchange_Test_Size(description.get());
    require(declared_match == (measured && covered == reader.declared_size() ? 1 : 0));
    auto again = copy_of(data + 2 + description_size, payload_size);
    require(data_interchange_Process_Packet(description.get(), again.get(),
                                            static_cast<uint32_t>(payload_size), sender,
                                            receiver) == result);
    require(payload_size == 0 || std::memcmp(again.get(), payload.get(), payload_size) == 0);
  }
  if (sender == receiver)
    require(payload_size == 0 ||
            std::memcmp(payload.get(), data + 2 + description_size, payload_size) == 0);
  return 0;
}
