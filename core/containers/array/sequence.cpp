// ZU_Sequence and ZU_String: bounded arrays in caller memory, without a magic
// word (a null record gives 0). A string's characters start at the record's
// reserved word, two bytes before the sequence's item area, so that the
// maximum size and the NUL fit; its size is the sequence's count.
#include <algorithm>
#include <cstring>

#include "qor/zu_array_containers.h"

namespace {

// Keeps items in a block directly behind the record and moves the count as items are added, put
// past the end or cleared. Initialize must come first, because slot addresses and limits come from
// the sizes it stores. The string calls reuse the record with one-byte items but reach their text
// through characters(), not items().
uint8_t *items(ZU_Sequence *sequence) {
  return reinterpret_cast<uint8_t *>(sequence) + sizeof(ZU_Sequence);
}

uint8_t *slot(ZU_Sequence *sequence, uint32_t index) {
  return items(sequence) + size_t{index} * sequence->item_size;
}

char *characters(ZU_String *string) {
  return reinterpret_cast<char *>(string) + offsetof(ZU_Sequence, reserved);
}

// A full sequence gives 0; without the test, a count above the maximum would go negative and the
// cast would turn it into a large room.
uint16_t room(const ZU_Sequence *sequence) {
  return sequence->count < sequence->maximum_count
             ? static_cast<uint16_t>(sequence->maximum_count - sequence->count)
             : 0;
}

}  // namespace

extern "C" {

QOR_API void ZU_Sequence_Initialize(ZU_Sequence *sequence, uint16_t item_size,
                                    uint16_t maximum_count) {
  if (sequence == nullptr) return;
  sequence->item_size = item_size;
  sequence->maximum_count = maximum_count;
  // Comes last because the clear works out the bytes to zero from the two sizes just stored; the
  // caller's memory must hold all of them behind the record.
  ZU_Sequence_Clear(sequence);
}

QOR_API void ZU_Sequence_Clear(ZU_Sequence *sequence) {
  if (sequence == nullptr) return;
  sequence->count = 0;
  sequence->reserved = 0;
  // Widened first, since two uint16_t values would multiply as int, where 65535 * 65535 does not
  // fit.
  std::memset(items(sequence), 0, size_t{sequence->maximum_count} * sequence->item_size);
}

QOR_API uint16_t ZU_Sequence_Add_Item(ZU_Sequence *sequence, const void *item) {
  return ZU_Sequence_Add_Items(sequence, item, 1);
}

QOR_API uint16_t ZU_Sequence_Add_Items(ZU_Sequence *sequence, const void *new_items, uint16_t n) {
  if (sequence == nullptr || new_items == nullptr) return 0;
  // Clips instead of refusing: with maximum 10, count 8 and n 5, two items are copied and 2 is
  // returned.
  const uint16_t added = std::min(n, room(sequence));
  std::memcpy(slot(sequence, sequence->count), new_items, size_t{added} * sequence->item_size);
  sequence->count = static_cast<uint16_t>(sequence->count + added);
  return added;
}

QOR_API void *ZU_Sequence_Get(ZU_Sequence *sequence, uint16_t index) {
  if (sequence == nullptr || index >= sequence->count) return nullptr;
  return slot(sequence, index);
}

QOR_API uint16_t ZU_Sequence_Put(ZU_Sequence *sequence, const void *item, uint16_t index) {
  if (sequence == nullptr || item == nullptr || index >= sequence->maximum_count) return 0;
  std::memcpy(slot(sequence, index), item, sequence->item_size);
  if (index < sequence->count) return 1;
  // A put past the end also counts the gap: with count 2 and index 5 it returns 4 and leaves count
  // 6, while items 2 to 4 keep the bytes they had.
  const auto growth = static_cast<uint16_t>(index + 1 - sequence->count);
  sequence->count = static_cast<uint16_t>(index + 1);
  return growth;
}

QOR_API uint16_t ZU_Sequence_Count(ZU_Sequence *sequence) {
  return sequence == nullptr ? 0 : sequence->count;
}

QOR_API uint16_t ZU_Sequence_Maximum_Count(ZU_Sequence *sequence) {
  return sequence == nullptr ? 0 : sequence->maximum_count;
}

QOR_API uint16_t ZU_Sequence_Item_Size(ZU_Sequence *sequence) {
  return sequence == nullptr ? 0 : sequence->item_size;
}

QOR_API void ZU_String_Initialize(ZU_String *string, uint16_t maximum_size) {
  ZU_Sequence_Initialize(string, 1, maximum_size);
}

QOR_API uint16_t ZU_String_Add_String(ZU_String *string, const char *text) {
  if (string == nullptr || text == nullptr) return 0;
  // Measured before the move, because appending a string to itself overwrites the NUL that strlen
  // looks for.
  const size_t added = std::min<size_t>(std::strlen(text), room(string));
  if (added == 0) return 0;
  char *end = characters(string) + string->count;
  std::memmove(end, text, added);  // the text may be part of the string itself
  end[added] = '\0';
  string->count = static_cast<uint16_t>(string->count + added);
  return static_cast<uint16_t>(added);
}

QOR_API char *ZU_String_Get(ZU_String *string) {
  return string == nullptr ? nullptr : characters(string);
}

QOR_API void ZU_String_Clear(ZU_String *string) { ZU_Sequence_Clear(string); }

QOR_API uint16_t ZU_String_Size(ZU_String *string) { return ZU_Sequence_Count(string); }

QOR_API uint16_t ZU_String_Maximum_Size(ZU_String *string) {
  return ZU_Sequence_Maximum_Count(string);
}

}  // extern "C"
