// libFuzzer target: raw frames checked as the fragmentation layer's receive
// checks them and placed into reassembly slots as its receive thread places
// them, in a geometry the input chooses. Buffers come from the allocate-per-
// buffer pool, exactly as large as asked, so a byte written past a message
// is seen; every message completed must be as long as its header said, and
// every buffer must be back in the pool at the end.
//
// Input: byte 0 chooses the header form (bit 0), the MTU (bits 1-3) and the
// largest message (bits 4-5); byte 1 the number of slots. Then frames, each
// a length byte and that many bytes; a length of 0 is a receive period
// passing.
#include <cstdint>
#include <cstdlib>

#include "protocols/fragmentation/fragment_format.hpp"
#include "protocols/fragmentation/reassembly.hpp"
#include "qor/port.h"
#include "qor/zu_router_buffer.h"

namespace {

using qor_internal::fragmentation::check_fragment;
using qor_internal::fragmentation::derive_geometry;
using qor_internal::fragmentation::Geometry;
using qor_internal::fragmentation::GeometryResult;
using qor_internal::fragmentation::Placement;
using qor_internal::fragmentation::ReceivedFragment;
using qor_internal::fragmentation::Reassembly;

ZU_Router_Buffer_Type exact_pool() {
  static ZU_Router_Buffer_Type pool = [] {
    port_Configure();
    ZU_Status status = 0;
    return ZU_Router_Buffer_Create(zu_get_router_buffer_malloc(), nullptr, &status);
  }();
  return pool;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return 0;
  ZU_Router_Buffer_Type pool = exact_pool();
  if (pool == nullptr) abort();
  static const uint32_t kMtus[] = {9, 16, 17, 24, 64, 263, 300, 1472};
  static const uint32_t kLargest[] = {1, 100, 1000, 65535};
  const uint32_t form = (data[0] & 1u) != 0 ? 1u : 2u;
  const uint32_t mtu = kMtus[(data[0] >> 1) & 7u];
  const uint32_t largest = kLargest[(data[0] >> 4) & 3u];
  const GeometryResult derived = derive_geometry(form, mtu, largest);
  if (derived.status != ZU_Status_SUCCESS) return 0;
  const Geometry &geometry = derived.geometry;
  Reassembly slots;
  if (slots.allocate(1u + data[1] % 8u, geometry.max_fragments) != ZU_Status_SUCCESS) abort();

  size_t at = 2;
  while (at < size) {
    const size_t length = data[at++];
    if (length == 0) {
      slots.period_passed();
      continue;
    }
    if (length > size - at) break;
    // The frame in a buffer of its own length, as a binding hands it up.
    routerProtocolHeaderStructure *frame =
        ZU_Router_Buffer_Obtain(pool, static_cast<uint32_t>(length));
    if (frame == nullptr) abort();
    uint8_t *bytes = ZU_Router_Buffer_Get_Buffer(frame);
    for (size_t i = 0; i < length; ++i) bytes[i] = data[at + i];
    at += length;
    ReceivedFragment fragment;
    if (check_fragment(geometry, bytes, frame->data_size, &fragment)) {
      const Placement placement =
          slots.place(pool, geometry, fragment, bytes + geometry.header_size);
      if (placement.outcome == Placement::Outcome::kCompleted) {
        routerProtocolHeaderStructure *message = slots.take_complete(placement.slot);
        if (message == nullptr || message->data_size != fragment.header.message_size) abort();
        ZU_Router_Buffer_Release(message);
      }
    }
    ZU_Router_Buffer_Release(frame);
  }
  slots.release_all();
  slots.free_storage();
  if (ZU_Router_Buffer_Get_Allocations(pool) != 0) abort();
  return 0;
}
