// The test stacks of the binding tests (a top layer over an optional run of
// middle layers over a binding, on one buffer pool): sending from the top
// and taking the stack down.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

#include "qor/zu_router_buffer.h"
#include "qor/zu_router_protocol.h"

namespace qor_test {

// Transmits the buffer from the top of the stack and releases it when the
// stack refuses it; NO_MEMORY for a buffer the pool did not give (null).
inline ZU_Status send_from_top(ZU_Router_Protocol_Type top, routerProtocolHeaderStructure *buffer) {
  if (buffer == nullptr) return ZU_Status_NO_MEMORY;
  const ZU_Status result = ZU_Router_Protocol_Transmit(top, buffer);
  if (result != ZU_Status_SUCCESS) ZU_Router_Buffer_Release(buffer);
  return result;
}

// Deletes the pool, which must have every buffer back first.
inline void delete_pool_with_every_buffer_back(ZU_Router_Buffer_Type pool) {
  EXPECT_EQ(ZU_Router_Buffer_Get_Allocations(pool), 0u) << "a buffer was left out";
  EXPECT_EQ(ZU_Router_Buffer_Delete(pool), ZU_Status_SUCCESS);
}

// Disables the stack from its top, unbinds and deletes the top, deletes the
// binding and then the middle layers (the lowest first), and last the pool.
// A top or binding that was never made (null) is passed over.
inline void take_down_stack(ZU_Router_Protocol_Type top, ZU_Router_Protocol_Type binding,
                            ZU_Router_Buffer_Type pool,
                            const std::vector<ZU_Router_Protocol_Type> &middle = {}) {
  if (top != nullptr) {
    EXPECT_EQ(ZU_Router_Protocol_Disable_Stack(top), ZU_Status_SUCCESS);
    EXPECT_EQ(ZU_Router_Protocol_Unbind(top), ZU_Status_SUCCESS);
    EXPECT_EQ(ZU_Router_Protocol_Delete(top), ZU_Status_SUCCESS);
  }
  if (binding != nullptr) {
    EXPECT_EQ(ZU_Router_Protocol_Delete(binding), ZU_Status_SUCCESS);
  }
  for (size_t i = middle.size(); i-- > 0;)
    EXPECT_EQ(ZU_Router_Protocol_Delete(middle[i]), ZU_Status_SUCCESS);
  delete_pool_with_every_buffer_back(pool);
}

}  // namespace qor_test
