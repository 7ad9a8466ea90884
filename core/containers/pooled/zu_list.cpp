// ZU_List: up to 1024 doubly linked lists over one item pool, each with an
// iteration cursor and its direction. No lock: the caller serialises.
#include "core/containers/pooled/pooled_internal.hpp"

using namespace qor_internal;

namespace {

using Pool = ItemPool<ListItem>;

ListItem *as_item(zu_dlist_node *node) { return Pool::from_link(node); }

// The common gate for a handle and index: a dead handle or an index at or past list_count gives
// null, which the callers turn into their own failure result.
ListHeader *list_at(ZU_List_Record *list, uint32_t index) {
  if (!is_live(list) || index >= list->list_count) return nullptr;
  return &list->lists[index];
}

// Demanding kItemAllocated keeps an item in at most one list, and passing the handle refuses items
// of another pool.
ListItem *allocated_item_of(ZU_List_Record *list, void *item) {
  return item_in_state<ListItem>(item, kItemAllocated, list);
}

// The stored list pointer is what lets ZU_List_Get, ZU_List_Free and add_beside work from an item
// alone, without handle or index.
void mark_linked(ListItem *item, ListHeader *list) {
  item->list = list;
  item->state = kItemLinked;
}

// Unlinks a linked item; a cursor standing on it steps back against its
// direction, so that the next step in that direction reaches the item that
// followed.
void unlink_item(ListItem *item) {
  ListHeader *list = item->list;
  if (list->cursor == item) {
    // The neighbour is read before the removal, while the node's links still hold. With A, B, C
    // and a forward cursor on B, removing B leaves the cursor on A, so the next step gives C. If A
    // is removed under the cursor there is nothing behind it; the cursor becomes none and a
    // forward step starts at the new first item, B.
    zu_dlist_node *back = list->direction == kListForward ? zu_dlist_previous(&item->node)
                                                          : zu_dlist_next(&item->node);
    list->cursor = back == nullptr ? nullptr : as_item(back);
  }
  zu_dlist_remove(&list->items, &item->node);
  item->list = nullptr;
  item->state = kItemAllocated;
}

// Takes the first or last item off the list; a cursor standing on it becomes none.
void *take_end(ZU_List_Record *handle, uint32_t index, bool first) {
  ListHeader *list = list_at(handle, index);
  if (list == nullptr) return nullptr;
  zu_dlist_node *node = first ? list->items.first : list->items.last;
  if (node == nullptr) return nullptr;
  ListItem *item = as_item(node);
  // This differs from unlink_item. With A, B, C and a forward cursor on C, taking C from the end
  // makes ZU_List_Next start over at A, while ZU_List_Get on C leaves the cursor on B and
  // ZU_List_Next then gives null.
  if (list->cursor == item) list->cursor = nullptr;
  zu_dlist_remove(&list->items, node);
  item->list = nullptr;
  item->state = kItemAllocated;
  return Pool::item_of(item);
}

// The direction is stored with the cursor because unlink_item needs it to choose the side to step
// back to.
ListItem *set_cursor(ListHeader *list, zu_dlist_node *node, uint32_t direction) {
  list->cursor = node == nullptr ? nullptr : as_item(node);
  list->direction = direction;
  return list->cursor;
}

// With no cursor the step enters the list at its first or last item. Running off an end returns
// null and leaves no cursor, so one more call in the same direction starts a new round.
ListItem *step(ListHeader *list, bool forward) {
  zu_dlist_node *node;
  if (list->cursor == nullptr)
    node = forward ? list->items.first : list->items.last;
  else
    node = forward ? zu_dlist_next(&list->cursor->node) : zu_dlist_previous(&list->cursor->node);
  return set_cursor(list, node, forward ? kListForward : kListBackward);
}

// Serves both ends of the list, chosen by at_end. The item's priority is neither looked at nor
// changed, and a refused item is left as it was.
void *add_at_end_of(ZU_List_Record *handle, uint32_t index, void *item, bool at_end) {
  ListHeader *list = list_at(handle, index);
  ListItem *header = list == nullptr ? nullptr : allocated_item_of(handle, item);
  if (header == nullptr) return nullptr;
  if (at_end)
    zu_dlist_add_at_end(&list->items, &header->node);
  else
    zu_dlist_add_at_beginning(&list->items, &header->node);
  mark_linked(header, list);
  return item;
}

// List and owner are taken from the existing item, so the new one must come from the same pool.
// Passing one item as both arguments fails, because it cannot be linked and allocated at once.
void *add_beside(void *existing_item, void *new_item, bool after) {
  ListItem *existing = item_in_state<ListItem>(existing_item, kItemLinked);
  if (existing == nullptr) return nullptr;
  ListItem *fresh = allocated_item_of(existing->owner, new_item);
  if (fresh == nullptr) return nullptr;
  ListHeader *list = existing->list;
  if (after)
    zu_dlist_insert_after(&list->items, &fresh->node, &existing->node);
  else
    zu_dlist_insert_before(&list->items, &fresh->node, &existing->node);
  mark_linked(fresh, list);
  return new_item;
}

// Items added without a priority thus count as lowest, and a later ZU_List_Add_By_Priority with
// any other value goes in front of them.
void fresh_item(ListItem *item) { item->priority = ZU_LIST_LOWEST_PRIORITY; }

}  // namespace

extern "C" {

QOR_API ZU_List_Type ZU_List_Create(uint32_t list_count, uint32_t item_size,
                                    uint32_t initial_items, uint32_t grow_items,
                                    ZU_Status *status) {
  if (list_count == 0 || list_count > ZU_LIST_MAXIMUM_LISTS || item_size == 0 ||
      (initial_items == 0 && grow_items == 0)) {
    set_status(status, ZU_Status_INVALID_PARAMETER);
    return nullptr;
  }
  return create_pooled<ZU_List_Record>(
      kBlockList, uint64_t{list_count} * sizeof(ListHeader), item_size, initial_items,
      grow_items, status, fresh_item, [list_count](ZU_List_Record *list, char *structure) {
        list->list_count = list_count;
        list->lists = reinterpret_cast<ListHeader *>(structure);
        for (uint32_t i = 0; i < list_count; ++i) {
          // Value initialisation leaves no cursor and the direction kListForward, which is 0.
          new (&list->lists[i]) ListHeader{};
          zu_dlist_init(&list->lists[i].items);
        }
      });
}

QOR_API ZU_Status ZU_List_Delete(ZU_List_Type list) { return delete_pooled(list, kBlockList); }

QOR_API void *ZU_List_Allocate(ZU_List_Type list) {
  if (!is_live(list)) return nullptr;
  ListItem *item = list->pool.allocate(list, fresh_item);
  // Keeps the rule that an unlinked item has no list. The pool can fail to deliver an item, hence
  // the test.
  if (item != nullptr) item->list = nullptr;
  return Pool::item_of(item);
}

// Unlinking goes through unlink_item, so a loop may free the item ZU_List_Next just returned and
// carry on with the one after it.
QOR_API void *ZU_List_Free(void *item) { return free_item<ListItem>(item, unlink_item); }

QOR_API void *ZU_List_Add_At_Beginning(ZU_List_Type list, uint32_t index, void *item) {
  return add_at_end_of(list, index, item, false);
}

QOR_API void *ZU_List_Add_At_End(ZU_List_Type list, uint32_t index, void *item) {
  return add_at_end_of(list, index, item, true);
}

QOR_API void *ZU_List_Add_Before(void *existing_item, void *new_item) {
  return add_beside(existing_item, new_item, false);
}

QOR_API void *ZU_List_Add_After(void *existing_item, void *new_item) {
  return add_beside(existing_item, new_item, true);
}

QOR_API void *ZU_List_Add_By_Priority(ZU_List_Type handle, uint32_t index, void *item,
                                      uint32_t priority) {
  ListHeader *list = list_at(handle, index);
  ListItem *header = list == nullptr ? nullptr : allocated_item_of(handle, item);
  if (header == nullptr) return nullptr;
  header->priority = priority;
  // No priority can exceed the lowest one, so such an item is appended without a walk and the
  // list's cursor stays where it is.
  if (priority != ZU_LIST_LOWEST_PRIORITY) {
    // The walk moves the list's cursor, which is left on the item the new
    // one goes in front of (none when it is appended).
    set_cursor(list, nullptr, kListForward);
    for (ListItem *at = step(list, true); at != nullptr; at = step(list, true)) {
      // Strictly greater, so equal priorities keep their order of arrival: adding 3 to 1, 3, 5
      // puts it between the old 3 and the 5. The place found is in front of the first larger
      // value, which keeps a list sorted only if it was sorted before.
      if (at->priority > priority) {
        zu_dlist_insert_before(&list->items, &header->node, &at->node);
        mark_linked(header, list);
        return item;
      }
    }
  }
  zu_dlist_add_at_end(&list->items, &header->node);
  mark_linked(header, list);
  return item;
}

// Takes the item out of its list but not back to the pool; it stays allocated and can be added
// again.
QOR_API void *ZU_List_Get(void *item) {
  ListItem *header = item_in_state<ListItem>(item, kItemLinked);
  if (header == nullptr) return nullptr;
  unlink_item(header);
  return item;
}

QOR_API void *ZU_List_Get_First(ZU_List_Type list, uint32_t index) {
  return take_end(list, index, true);
}

QOR_API void *ZU_List_Get_Last(ZU_List_Type list, uint32_t index) {
  return take_end(list, index, false);
}

QOR_API void *ZU_List_First(ZU_List_Type handle, uint32_t index) {
  ListHeader *list = list_at(handle, index);
  if (list == nullptr) return nullptr;
  return Pool::item_of(set_cursor(list, list->items.first, kListForward));
}

QOR_API void *ZU_List_Last(ZU_List_Type handle, uint32_t index) {
  ListHeader *list = list_at(handle, index);
  if (list == nullptr) return nullptr;
  return Pool::item_of(set_cursor(list, list->items.last, kListBackward));
}

// Works without a preceding ZU_List_First: with no cursor it returns the first item.
QOR_API void *ZU_List_Next(ZU_List_Type handle, uint32_t index) {
  ListHeader *list = list_at(handle, index);
  return list == nullptr ? nullptr : Pool::item_of(step(list, true));
}

QOR_API void *ZU_List_Previous(ZU_List_Type handle, uint32_t index) {
  ListHeader *list = list_at(handle, index);
  return list == nullptr ? nullptr : Pool::item_of(step(list, false));
}

QOR_API ZU_Status ZU_List_Clear(ZU_List_Type handle, uint32_t index) {
  // Checked apart from list_at, which gives null for both causes, so that a dead handle and a bad
  // index get different statuses.
  if (!is_live(handle)) return ZU_Status_INVALID_HANDLE;
  ListHeader *list = list_at(handle, index);
  if (list == nullptr) return ZU_Status_INVALID_PARAMETER;
  // Each item goes straight back to the pool, unlike in ZU_HashTable_Clear, so the caller must not
  // use or free its old item pointers afterwards.
  while (zu_dlist_node *node = zu_dlist_remove_first(&list->items)) {
    ListItem *item = as_item(node);
    item->list = nullptr;
    handle->pool.release(item);
  }
  list->cursor = nullptr;
  return ZU_Status_SUCCESS;
}

QOR_API uint32_t ZU_List_Count(ZU_List_Type list, uint32_t index) {
  if (!is_live(list)) return 0;
  // This special index asks for the pool's free count and must be tested before the range check,
  // which applies to real lists.
  if (index == ZU_LIST_FREE_ITEMS) return list->pool.free_count();
  return index < list->list_count ? list->lists[index].items.number_of_items : 0;
}

}  // extern "C"
