// The one stack builder: a row says what a transport's stack is made of (its
// layers top to bottom, each a module getter and a record; how its router
// layer is named; its pool list; where the built state is kept), and the
// same steps build and take apart every row.
#pragma once

#include <array>
#include <cstdint>

#include "config/readers/section_reader.hpp"
#include "qor/zu_router.h"
#include "qor/zu_router_protocol.h"

namespace qor_internal {

inline constexpr uint32_t kMaxStackLayers = 5;

// What a build made. Rows that share one (the two serial stacks) cannot
// stand together.
struct BuiltStack {
  bool built = false;
  ZU_Router_Buffer_Type pool = nullptr;
  std::array<ZU_Router_Protocol_Type, kMaxStackLayers> layers{};  // index 0 at the top
  uint32_t layer_count = 0;
};

struct StackLayer {
  const zu_router_protocol_operations_structure *(*module)();
  const void *record;
};

enum class RouterLayerName : uint8_t {
  from_record,  // the router record's PROTOCOL_NAME (empty or null: unnamed)
  unnamed,
};

struct StackRow {
  PoolList *pools;
  // The router layer's record; null for a stack without layers (local).
  zu_router_protocol_configuration_structure *router;
  RouterLayerName naming;
  // Top to bottom, the router layer first.
  std::array<StackLayer, kMaxStackLayers> layers;
  uint32_t layer_count;
  BuiltStack *built;
};

// Builds the row's stack: the pool from its pool list, the router handle
// written into the router record, every layer created in order and bound.
// True with the layers in row.built; false when the row is built already
// (nothing is touched) or a step failed: what was made is undone, and the
// pool list is the compiled-in one again.
bool build_stack(const StackRow &row, ZU_Router_Type router);

enum class ShutdownResult : uint8_t {
  done,       // taken apart; the compiled-in pool list is back
  not_built,  // nothing to take apart
  busy,       // a layer is still enabled (the stack was not deregistered): untouched
};

// Unbinds the stack, deletes its layers bottom first, puts the compiled-in
// pool list back and deletes the pool. `unbind_status` (may be null) gets
// the status of the unbind.
ShutdownResult shut_down_stack(const StackRow &row, ZU_Status *unbind_status = nullptr);

// A stack whose layers are all disabled (as deregistering leaves it).
bool stack_disabled(const BuiltStack &built);

}  // namespace qor_internal
