// The one stack builder. A build runs its steps in order; when one fails,
// it and every step before it are undone in reverse (each undo also clears
// what its own step made before it failed), so a failed build leaves no
// pool, no layer and no registry name behind. Builders and shut-downs run
// on the application's set-up thread; the stack's threads start only when
// the router enables it, and a shut-down refuses a stack that is still
// enabled, so nothing here is freed under a running thread.
#include "config/stacks/stack_builder.hpp"

#include "qor/zu_router_buffer.h"

namespace qor_internal {
namespace {

struct Build {
  const StackRow &row;
  ZU_Router_Type router;
  BuiltStack made;
};

bool make_pool(Build &build) {
  ZU_Status status = ZU_Status_SUCCESS;
  build.made.pool = ZU_Router_Buffer_Create(zu_get_router_buffer_linkedlist(),
                                            &build.row.pools->configuration, &status);
  return build.made.pool != nullptr && status == ZU_Status_SUCCESS;
}

void delete_pool(Build &build) {
  if (build.made.pool != nullptr) ZU_Router_Buffer_Delete(build.made.pool);
  build.made.pool = nullptr;
}

bool make_layers(Build &build) {
  const StackRow &row = build.row;
  if (row.router != nullptr) row.router->router = build.router;
  for (uint32_t i = 0; i < row.layer_count; ++i) {
    const StackLayer &layer = row.layers[i];
    ZU_Status status = ZU_Status_SUCCESS;
    const bool named = i == 0 && row.router != nullptr && row.naming == RouterLayerName::from_record;
    build.made.layers[i] =
        named ? ZU_Router_Protocol_Create_Named(row.router->PROTOCOL_NAME, layer.module(),
                                                layer.record, &status)
              : ZU_Router_Protocol_Create(layer.module(), layer.record, &status);
    if (build.made.layers[i] == nullptr || status != ZU_Status_SUCCESS) return false;
    build.made.layer_count = i + 1;
  }
  return true;
}

// Bottom first.
void delete_layers(Build &build) {
  for (uint32_t i = kMaxStackLayers; i-- > 0;) {
    if (build.made.layers[i] != nullptr) ZU_Router_Protocol_Delete(build.made.layers[i]);
    build.made.layers[i] = nullptr;
  }
  build.made.layer_count = 0;
}

bool bind_layers(Build &build) {
  const uint32_t count = build.made.layer_count;
  auto &layers = build.made.layers;
  for (uint32_t i = 0; i < count; ++i) {
    if (ZU_Router_Protocol_Bind(layers[i], i > 0 ? layers[i - 1] : nullptr,
                                i + 1 < count ? layers[i + 1] : nullptr,
                                build.made.pool) != ZU_Status_SUCCESS)
      return false;
  }
  return true;
}

// Unbinding the top layer unbinds every layer below it.
void unbind_layers(Build &build) {
  if (build.made.layers[0] != nullptr) ZU_Router_Protocol_Unbind(build.made.layers[0]);
}

struct BuildStep {
  bool (*run)(Build &);
  void (*undo)(Build &);
};

constexpr BuildStep kBuildSteps[] = {
    {&make_pool, &delete_pool},
    {&make_layers, &delete_layers},
    {&bind_layers, &unbind_layers},
};

}  // namespace

bool stack_disabled(const BuiltStack &built) {
  for (uint32_t i = 0; i < built.layer_count; ++i)
    if (ZU_Router_Protocol_Enabled(built.layers[i]) != 0) return false;
  return true;
}

bool build_stack(const StackRow &row, ZU_Router_Type router) {
  // A second build would overwrite the first stack's handles, which could
  // then never be taken apart.
  if (row.built->built) return false;
  Build build{row, router, BuiltStack{}};
  constexpr size_t kSteps = sizeof kBuildSteps / sizeof kBuildSteps[0];
  for (size_t step = 0; step < kSteps; ++step) {
    if (kBuildSteps[step].run(build)) continue;
    for (size_t undo = step + 1; undo-- > 0;) kBuildSteps[undo].undo(build);
    row.pools->restore_defaults();
    return false;
  }
  build.made.built = true;
  *row.built = build.made;
  return true;
}

ShutdownResult shut_down_stack(const StackRow &row, ZU_Status *unbind_status) {
  BuiltStack &built = *row.built;
  if (!built.built) return ShutdownResult::not_built;
  // Deleting an enabled layer would free what its threads use while the
  // router still sends through it.
  if (!stack_disabled(built)) return ShutdownResult::busy;
  const ZU_Status unbound =
      built.layer_count > 0 ? ZU_Router_Protocol_Unbind(built.layers[0]) : ZU_Status_SUCCESS;
  if (unbind_status != nullptr) *unbind_status = unbound;
  for (uint32_t i = built.layer_count; i-- > 0;) ZU_Router_Protocol_Delete(built.layers[i]);
  row.pools->restore_defaults();
  ZU_Router_Buffer_Delete(built.pool);
  built = BuiltStack{};
  return ShutdownResult::done;
}

}  // namespace qor_internal
