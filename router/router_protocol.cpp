// The protocol stack framework: layers made from module tables, their links,
// enabling and disabling whole stacks, and passing buffers between layers.
//
// The framework takes a layer's mutex only to read or change its enabled
// flag, and never holds it while a module operation runs. Links are changed
// (bind, unbind, delete) under one framework lock and read without it by the
// sending threads; every walk along the links stops at a layer that is not
// live, so a deleted neighbour is never read beyond its magic word.
#include <atomic>
#include <mutex>
#include <new>
#include <vector>

#include "core/objects/object.hpp"
#include "core/objects/zu_mutex_internal.hpp"
#include "qor/zu_log.h"
#include "qor/zu_router_protocol.h"

namespace qor_internal {
namespace {

using Layer = ZU_Router_Protocol_Record;

static_assert(ZU_ROUTER_PROTOCOL_PRIVATE_OFFSET >= sizeof(Layer));
#if QOR_OLDER_EDITION
static_assert(sizeof(zu_router_protocol_operations_structure) == 7 * sizeof(void *));
#else
static_assert(sizeof(zu_router_protocol_operations_structure) == 9 * sizeof(void *));
#endif

std::mutex link_guard;
// Every layer made and not yet deleted (link_guard). A layer can be named by
// a link that it does not name back (a one-sided bind, a rebind, an unbind
// of the layer below it), so a delete searches them all for links to the
// dying layer: its block is reused by the next layer of its size. Never
// destroyed, so that a layer deleted from a static destructor finds it.
std::vector<Layer *> &known_layers() {
  static std::vector<Layer *> *layers = new std::vector<Layer *>;
  return *layers;
}

template <class T>
T load(T &field) {
  return std::atomic_ref<T>(field).load(std::memory_order_acquire);
}
template <class T>
void store(T &field, T value) {
  std::atomic_ref<T>(field).store(value, std::memory_order_release);
}

Layer *live_or_null(Layer *layer) { return is_live(layer) ? layer : nullptr; }
Layer *lower_of(Layer *layer) { return live_or_null(load(layer->lower)); }
Layer *upper_of(Layer *layer) { return live_or_null(load(layer->upper)); }

// The enabled flag is read on every hop without a lock; its writers take
// turns under the layer's mutex, and a hop that starts after a write returned
// sees it.
ZU_Status read_enabled(Layer *layer, bool *enabled) {
  *enabled = false;
  if (!is_live(layer->mutex)) return ZU_Status_INVALID_HANDLE;
  *enabled = std::atomic_ref<uint32_t>(layer->enabled).load(std::memory_order_seq_cst) == 1;
  return ZU_Status_SUCCESS;
}

ZU_Status write_enabled(Layer *layer, uint32_t value) {
  ZU_Mutex_Record *mutex = layer->mutex;
  if (!is_live(mutex)) return ZU_Status_INVALID_HANDLE;
  const ZU_Status locked = mutex_lock(mutex, QOR_WAIT_FOREVER);
  if (locked != ZU_Status_SUCCESS) return locked;
  std::atomic_ref<uint32_t>(layer->enabled).store(value, std::memory_order_seq_cst);
  mutex_unlock(mutex);
  return ZU_Status_SUCCESS;
}

// Runs once the registry entry is released for good (with the registry lock
// held): only the layer's own mutex goes here.
struct LayerTeardown {
  ZU_Status operator()(Layer *layer) const {
    ZU_Mutex_Type mutex = layer->mutex;
    layer->mutex = nullptr;
    return is_live(mutex) ? ZU_Mutex_Delete(mutex) : ZU_Status_SUCCESS;
  }
};

struct CreateContext {
  const zu_router_protocol_operations_structure *module;
  bool initialised;
};

// The registry's initialiser for a new layer; the module's own initialize
// runs afterwards, outside the registry lock, since it may open media and
// start threads.
ZU_Status initialise_layer(void *object, void *context) {
  auto *create = static_cast<CreateContext *>(context);
  create->initialised = true;
  auto *layer = new (object) Layer{};
  layer->operations = create->module;
  ZU_Status mutex_status = ZU_Status_SUCCESS;
  layer->mutex = ZU_Mutex_Create_Dynamic(nullptr, 0, ZU_MUTEX_UNLOCKED, ZU_MUTEX_PRIORITY_NONE,
                                         0, &mutex_status);
  if (layer->mutex == nullptr)
    return mutex_status != ZU_Status_SUCCESS ? mutex_status : ZU_Status_NO_MEMORY;
  return ZU_Status_SUCCESS;
}

// Clears every link that names this layer, and its own, and forgets it.
void unlink_layer(Layer *layer) {
  std::lock_guard guard(link_guard);
  std::vector<Layer *> &layers = known_layers();
  for (Layer *other : layers) {
    if (load(other->lower) == layer) store(other->lower, static_cast<Layer *>(nullptr));
    if (load(other->upper) == layer) store(other->upper, static_cast<Layer *>(nullptr));
  }
  store(layer->upper, static_cast<Layer *>(nullptr));
  store(layer->lower, static_cast<Layer *>(nullptr));
  std::erase(layers, layer);
}

bool remember_layer(Layer *layer) {
  std::lock_guard guard(link_guard);
  try {
    known_layers().push_back(layer);
  } catch (const std::bad_alloc &) {
    return false;
  }
  return true;
}

// Deletes one live layer: its module's destroy, its links, its registry
// entry. `module_result` receives the destroy operation's result.
ZU_Status delete_layer(Layer *layer, ZU_Status *module_result) {
  *module_result = ZU_Status_SUCCESS;
  if (layer->operations->destroy != nullptr) *module_result = layer->operations->destroy(layer);
  unlink_layer(layer);
  return release_object(layer, LayerTeardown{});
}

// True when following `next` from `start` reaches `target`.
template <class Next>
bool reaches(Layer *start, Layer *target, Next next) {
  for (Layer *layer = live_or_null(start); layer != nullptr; layer = next(layer))
    if (layer == target) return true;
  return false;
}

ZU_Router_Protocol_Type create_layer(const char *name,
                                     const zu_router_protocol_operations_structure *module,
                                     const void *configuration, ZU_Status *status) {
  set_status(status, ZU_Status_SUCCESS);
  if (module == nullptr) {
    set_status(status, ZU_Status_NULL_ARGUMENT);
    return nullptr;
  }
  const bool named = name != nullptr && name[0] != '\0';
  if (named) {
    // A layer name belongs to one layer: an existing one is refused, and the
    // caller is given no reference to it.
    void *found = nullptr;
    ZU_Status find_status = ZU_Status_SUCCESS;
    if (name_server_Find(name, ZU_Object_ROUTER_PROTOCOL, &found, &find_status) ==
            ZU_Status_SUCCESS &&
        found != nullptr) {
      set_status(status, ZU_Status_NO_MEMORY);
      return nullptr;
    }
  }
  const uint64_t size = uint64_t{ZU_ROUTER_PROTOCOL_PRIVATE_OFFSET} +
                        (module->size != nullptr ? module->size(configuration) : 0);
  if (size > UINT32_MAX / 2) {
    set_status(status, ZU_Status_NO_MEMORY);
    return nullptr;
  }
  CreateContext context{module, false};
  ZU_Status made = ZU_Status_SUCCESS;
  void *object = create_registry_object(named ? name : nullptr, ZU_Object_ROUTER_PROTOCOL,
                                        static_cast<size_t>(size), 0, &initialise_layer, &context,
                                        nullptr, &made);
  if (object == nullptr) {
    // A refusal by the registry (a name too long, no registry) is status 1.
    set_status(status, context.initialised && made != ZU_Status_SUCCESS ? made
                                                                         : ZU_Status_NO_MEMORY);
    return nullptr;
  }
  auto *layer = static_cast<Layer *>(object);
  if (!context.initialised) {
    // Another thread made a layer of this name meanwhile: drop the reference.
    release_object(layer, LayerTeardown{});
    set_status(status, ZU_Status_NO_MEMORY);
    return nullptr;
  }
  if (!remember_layer(layer)) {
    release_object(layer, LayerTeardown{});
    set_status(status, ZU_Status_NO_MEMORY);
    return nullptr;
  }
  if (module->initialize != nullptr) {
    const ZU_Status initialised = module->initialize(layer, configuration);
    if (initialised != ZU_Status_SUCCESS) {
      // A half-made layer is never handed out: its module undoes what it
      // made and the layer goes.
      ZU_Status ignored;
      delete_layer(layer, &ignored);
      set_status(status, initialised);
      return nullptr;
    }
  }
  return layer;
}

ZU_Status pass_to(Layer *target, routerProtocolHeaderStructure *buffer, bool down) {
  auto operation = down ? target->operations->transmit : target->operations->receive;
  if (operation == nullptr) return ZU_Status_WRONG_DIRECTION;
  return operation(target, buffer);
}

// Transmit and Receive check the layer being called.
ZU_Status call_layer(Layer *layer, routerProtocolHeaderStructure *buffer, bool down) {
  if (!is_live(layer)) return ZU_Status_INVALID_HANDLE;
  bool enabled = false;
  const ZU_Status read = read_enabled(layer, &enabled);
  if (read != ZU_Status_SUCCESS) return read;
  if (!enabled) return ZU_Status_DISABLED;
  return pass_to(layer, buffer, down);
}

// The sends check the calling layer: a layer passes traffic on only while it
// is enabled itself, whatever the state of its neighbour.
ZU_Status send_from(Layer *layer, routerProtocolHeaderStructure *buffer, bool down) {
  if (!is_live(layer)) return ZU_Status_INVALID_HANDLE;
  Layer *target = down ? lower_of(layer) : upper_of(layer);
  if (target == nullptr) return ZU_Status_NOT_FOUND;
  bool enabled = false;
  const ZU_Status read = read_enabled(layer, &enabled);
  if (read != ZU_Status_SUCCESS) return read;
  if (!enabled) return ZU_Status_DISABLED;
  return pass_to(target, buffer, down);
}

uint32_t report_enabled(Layer *layer, const char *caller, bool want_enabled) {
  if (!is_live(layer)) return 0;
  bool enabled = false;
  const ZU_Status read = read_enabled(layer, &enabled);
  if (read != ZU_Status_SUCCESS) {
    ZU_Log(1, "%s ZU_Mutex_Lock error Status = %d\n", caller, static_cast<int>(read));
    return 0;
  }
  return enabled == want_enabled ? 1 : 0;
}

Layer *bottom_of(Layer *layer) {
  while (Layer *down = lower_of(layer)) layer = down;
  return layer;
}

}  // namespace
}  // namespace qor_internal

using namespace qor_internal;

extern "C" {

QOR_API ZU_Router_Protocol_Type ZU_Router_Protocol_Create_Named(
    const char *name, const zu_router_protocol_operations_structure *module,
    const void *configuration, ZU_Status *status) {
  return create_layer(name, module, configuration, status);
}

QOR_API ZU_Router_Protocol_Type ZU_Router_Protocol_Create(
    const zu_router_protocol_operations_structure *module, const void *configuration,
    ZU_Status *status) {
  return create_layer("", module, configuration, status);
}

QOR_API ZU_Status ZU_Router_Protocol_Bind(ZU_Router_Protocol_Type layer,
                                          ZU_Router_Protocol_Type upper,
                                          ZU_Router_Protocol_Type lower,
                                          ZU_Router_Buffer_Type pool) {
  if (!is_live(layer) || !is_live(pool)) return ZU_Status_INVALID_HANDLE;
  if ((upper != nullptr && !is_live(upper)) || (lower != nullptr && !is_live(lower)))
    return ZU_Status_INVALID_HANDLE;
  std::lock_guard guard(link_guard);
  // A loop in the links would make every walk along the stack endless.
  if (lower != nullptr && reaches(lower, layer, lower_of)) return ZU_Status_INVALID_PARAMETER;
  if (upper != nullptr && reaches(upper, layer, upper_of)) return ZU_Status_INVALID_PARAMETER;
  store(layer->upper, upper);
  store(layer->lower, lower);
  store(layer->buffer_pool, pool);
  return ZU_Status_SUCCESS;
}

QOR_API ZU_Status ZU_Router_Protocol_Unbind(ZU_Router_Protocol_Type layer) {
  if (!is_live(layer)) return ZU_Status_INVALID_HANDLE;
  std::lock_guard guard(link_guard);
  for (Layer *current = layer; current != nullptr;) {
    Layer *next = lower_of(current);
    store(current->upper, static_cast<Layer *>(nullptr));
    store(current->lower, static_cast<Layer *>(nullptr));
    store(current->buffer_pool, static_cast<ZU_Router_Buffer_Type>(nullptr));
    current = next;
  }
  return ZU_Status_SUCCESS;
}

QOR_API ZU_Status ZU_Router_Protocol_Stack_Register_Router(ZU_Router_Type router,
                                                           ZU_Router_Protocol_Type top) {
  if (top == nullptr) return ZU_Status_NULL_ARGUMENT;
  if (!is_live(top)) return ZU_Status_INVALID_HANDLE;
  for (Layer *layer = top; layer != nullptr; layer = lower_of(layer)) store(layer->router, router);
  return ZU_Status_SUCCESS;
}

QOR_API ZU_Status ZU_Router_Protocol_Enable_Stack(ZU_Router_Protocol_Type layer) {
  if (!is_live(layer)) return ZU_Status_INVALID_HANDLE;
  for (Layer *current = bottom_of(layer); current != nullptr; current = upper_of(current)) {
    bool enabled = false;
    ZU_Status result = read_enabled(current, &enabled);
    if (result != ZU_Status_SUCCESS) return result;
    if (enabled) continue;
    if (current->operations->enable != nullptr) {
      result = current->operations->enable(current);
      if (result != ZU_Status_SUCCESS) return result;
    }
    result = write_enabled(current, 1);
    if (result != ZU_Status_SUCCESS) return result;
  }
  return ZU_Status_SUCCESS;
}

QOR_API ZU_Status ZU_Router_Protocol_Disable_Stack(ZU_Router_Protocol_Type layer) {
  if (!is_live(layer)) return ZU_Status_INVALID_HANDLE;
  for (Layer *current = layer; current != nullptr; current = lower_of(current)) {
    bool enabled = false;
    ZU_Status result = read_enabled(current, &enabled);
    if (result != ZU_Status_SUCCESS) return result;
    if (!enabled) continue;
    if (current->operations->disable != nullptr) {
      result = current->operations->disable(current);
      if (result != ZU_Status_SUCCESS) return result;
    }
    result = write_enabled(current, 0);
    if (result != ZU_Status_SUCCESS) return result;
  }
  return ZU_Status_SUCCESS;
}

QOR_API ZU_Status ZU_Router_Protocol_Delete_Stack(ZU_Router_Protocol_Type layer) {
  if (!is_live(layer)) return ZU_Status_INVALID_HANDLE;
  ZU_Status last_failure = ZU_Status_SUCCESS;
  for (Layer *current = layer; current != nullptr;) {
    Layer *next = lower_of(current);
    ZU_Status module_result = ZU_Status_SUCCESS;
    const ZU_Status released = delete_layer(current, &module_result);
    if (module_result != ZU_Status_SUCCESS) last_failure = module_result;
    if (released != ZU_Status_SUCCESS) last_failure = released;
    current = next;
  }
  return last_failure;
}

QOR_API ZU_Status ZU_Router_Protocol_Delete(ZU_Router_Protocol_Type layer) {
  if (!is_live(layer)) return ZU_Status_INVALID_HANDLE;
  ZU_Status module_result = ZU_Status_SUCCESS;
  return delete_layer(layer, &module_result);
}

QOR_API ZU_Status ZU_Router_Protocol_Enable_Protocol(ZU_Router_Protocol_Type layer) {
  if (!is_live(layer)) return ZU_Status_INVALID_HANDLE;
  return write_enabled(layer, 1);
}

QOR_API ZU_Status ZU_Router_Protocol_Disable_Protocol(ZU_Router_Protocol_Type layer) {
  if (!is_live(layer)) return ZU_Status_INVALID_HANDLE;
  return write_enabled(layer, 0);
}

QOR_API uint32_t ZU_Router_Protocol_Enabled(ZU_Router_Protocol_Type layer) {
  return report_enabled(layer, "ZU_Router_Protocol_Enabled", true);
}

QOR_API uint32_t ZU_Router_Protocol_Disabled(ZU_Router_Protocol_Type layer) {
  return report_enabled(layer, "ZU_Router_Protocol_Disabled", false);
}

QOR_API ZU_Status ZU_Router_Protocol_Transmit(ZU_Router_Protocol_Type layer,
                                              routerProtocolHeaderStructure *buffer) {
  return call_layer(layer, buffer, true);
}

QOR_API ZU_Status ZU_Router_Protocol_Receive(ZU_Router_Protocol_Type layer,
                                             routerProtocolHeaderStructure *buffer) {
  return call_layer(layer, buffer, false);
}

QOR_API ZU_Status ZU_Router_Protocol_Send_Down_Stack(ZU_Router_Protocol_Type layer,
                                                     routerProtocolHeaderStructure *buffer) {
  return send_from(layer, buffer, true);
}

QOR_API ZU_Status ZU_Router_Protocol_Send_Up_Stack(ZU_Router_Protocol_Type layer,
                                                   routerProtocolHeaderStructure *buffer) {
  return send_from(layer, buffer, false);
}

QOR_API ZU_Router_Protocol_Type ZU_Router_Protocol_Get_Top_Of_Stack(ZU_Router_Protocol_Type layer) {
  if (!is_live(layer)) return nullptr;
  while (Layer *up = upper_of(layer)) layer = up;
  return layer;
}

QOR_API ZU_Router_Protocol_Type ZU_Router_Protocol_Get_Bottom_Of_Stack(
    ZU_Router_Protocol_Type layer) {
  if (!is_live(layer)) return nullptr;
  return bottom_of(layer);
}

QOR_API ZU_Router_Type ZU_Router_Protocol_Get_Router(ZU_Router_Protocol_Type layer) {
  if (!is_live(layer)) return nullptr;
  return load(layer->router);
}

}  // extern "C"
