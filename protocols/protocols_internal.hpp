// Internals of the protocol modules that the library's own code and tests
// reach: the decoupling header codec and the refusal counters.
#pragma once

#include <cstdint>

#include "qor/zu_protocols.h"

namespace qor_internal {

// Writes the 16 big-endian header bytes.
void encode_decoupling_header(const decoupling_header &header,
                              uint8_t bytes[ZU_DECOUPLING_HEADER_SIZE]);
// Reads them back.
decoupling_header decode_decoupling_header(const uint8_t bytes[ZU_DECOUPLING_HEADER_SIZE]);

// Buffers a layer refused because their sizes did not hold together (frames
// from below, buffers from above); 0 for anything but a live layer of that
// module.
uint64_t decoupling_refused_buffers(ZU_Router_Protocol_Type layer);
uint64_t adaptation_refused_buffers(ZU_Router_Protocol_Type layer);

}  // namespace qor_internal
