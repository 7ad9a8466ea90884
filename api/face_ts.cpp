// FACE Transport Services connections: each is an anonymous endpoint on the
// default router with one message for sending and one for receiving, made by
// name from the connection table of FACE_QOR_Initialize.
//
// The table is a name tree of copies of the application's entries, so the
// application's array is only read, never linked into (its first words stay
// as the application set them, and the same array can be passed again).
// Names are compared over at most FACE_CONNECTION_NAME_LENGTH bytes.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "api/face_internal.hpp"
#include "core/objects/object.hpp"
#include "qor/avl_tree.h"
#include "qor/face_ts.h"
#include "qor/zu_endpoint.h"
#include "qor/zu_message.h"

namespace qor_internal {
namespace {

// Used both to cut names into keys and to compare them. The two limits must stay the same, or a
// stored key and a looked-up name could differ in length.
constexpr size_t kNameLength = FACE_CONNECTION_NAME_LENGTH;

// A name as a key: at most kNameLength bytes, always NUL-terminated.
struct NameKey {
  // One byte longer than the limit and zeroed, because strncpy adds no terminator when the name
  // fills all kNameLength bytes. The last byte is never written and so ends the text.
  char text[kNameLength + 1] = {};
  // strncpy needs a non-null name; FACE_TS_Create_Connection rejects a null one before it builds a
  // key.
  explicit NameKey(const char *name) { std::strncpy(text, name, kNameLength); }
};

// Byte by byte as signed characters, up to the first NUL or kNameLength.
int32_t compare_names(const void *a, const void *b) {
  // The signedness of plain char depends on the platform; the explicit type keeps the order the
  // same everywhere. Byte 0xE9 counts as -23 and so sorts before 'A', which is 65.
  const auto *x = static_cast<const signed char *>(a);
  const auto *y = static_cast<const signed char *>(b);
  for (size_t i = 0; i < kNameLength; ++i) {
    // The terminator takes part in the comparison, so a shorter name sorts before a longer one
    // with the same start: for "AB" and "ABC" the third bytes are 0 and 67, which gives -1.
    if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
    // Both bytes are equal here, so testing one of them finds the end of both names.
    if (x[i] == 0) return 0;
  }
  return 0;
}

struct TableEntry {
  // Must stay the first member: the lookup in FACE_TS_Create_Connection casts the node pointer
  // straight to a TableEntry.
  avl_tree_node node;
  // The tree's key points into this text, so an entry must not move or change its name while it is
  // in the tree.
  NameKey name;
  FACE_CONNECTION_DIRECTION_TYPE direction;
  uint32_t label;
  uint32_t domain;
  uint32_t maximum_message_size;
  uint32_t sizing_word;
  uint32_t queue_depth;

  explicit TableEntry(const faceConnectionConfiguration &entry)
      : node{},
        name(entry.name),
        direction(entry.direction),
        label(entry.label),
        domain(entry.domain),
        maximum_message_size(entry.maximum_message_size),
        sizing_word(entry.sizing_word),
        queue_depth(entry.queue_depth) {}
};

// The mutex guards the other members. reset and add do not lock; their callers hold it already.
struct ConnectionTable {
  std::mutex mutex;
  // Tells a missing configuration, answered with FACE_INVALID_CONFIG, from a configured table that
  // lacks the name, answered with FACE_NOT_AVAILABLE.
  bool present = false;  // after FACE_QOR_Initialize
  avl_tree tree{};
  // Held by pointer so that growth of the vector does not move the entries, whose nodes and names
  // the tree points at.
  std::vector<std::unique_ptr<TableEntry>> entries;  // owns the tree's nodes

  void reset(bool now_present) {
    // The tree is set up anew before the entries are freed, so it is not left linking to nodes
    // that are gone. This also installs the comparison that add relies on.
    avl_tree_Init(&tree, compare_names);
    entries.clear();
    present = now_present;
  }
  // Called with the mutex held; a name already present is not added again.
  void add(const faceConnectionConfiguration &entry) {
    // The copy is made before the lookup so that the search uses the name as it would be stored,
    // cut to the limit. On either early return the unique_ptr frees it, so the first of two equal
    // names wins.
    auto copy = std::make_unique<TableEntry>(entry);
    if (avl_tree_Find(&tree, copy->name.text) != nullptr) return;
    if (avl_tree_Insert(&tree, &copy->node, copy->name.text) == nullptr) return;
    // Moves only the pointer. The entry stays at the address the tree has just linked.
    entries.push_back(std::move(copy));
  }
};

ConnectionTable &table() {
  // Built on the first call, and the language makes that safe between threads. Its tree has no
  // comparison yet, but present is false until reset(true) has run, which keeps add and the lookup
  // away from it.
  static ConnectionTable instance;
  return instance;
}

// Makes the return code optional for callers of the functions below.
void set_code(FACE_RETURN_CODE_TYPE *return_code, FACE_RETURN_CODE_TYPE code) {
  if (return_code != nullptr) *return_code = code;
}

// Turns an id that is not live into null, so that each caller needs one test, answered with
// FACE_CONNECTION_CLOSED.
faceConnection *live_connection(FACE_CONNECTION_ID_TYPE id) {
  return is_live(id) ? id : nullptr;
}

// A message with no buffer of its own, able to point at caller buffers of
// up to `capacity` bytes. It points at nothing between calls.
ZU_Message_Type make_pointing_message(faceConnection *connection, uint32_t capacity,
                                      ZU_Status *status) {
  ZU_Message_Type message =
      ZU_Message_Create_Ex(connection, capacity, nullptr, nullptr, 0, 0, 0, status);
  // The create may fail, in which case null goes back to the caller with the reason in status.
  if (message != nullptr) ZU_Message_set_Buffer_Address(message, nullptr, 0);
  return message;
}

// Also used for a connection that was only partly made, so each part is tested before it is
// released. The endpoint goes before the messages, since it may still have callback_message
// registered with it.
void free_connection(faceConnection *connection) {
  if (connection->endpoint != nullptr) {
    // Matches the creation, where a FACE_SOURCE connection registers no label.
    if (connection->direction != FACE_SOURCE)
      ZU_Endpoint_Deregister(connection->endpoint, connection->label);
    ZU_Endpoint_Delete(connection->endpoint);
  }
  for (ZU_Message_Type message :
       {connection->message, connection->receive_message, connection->callback_message})
    if (message != nullptr) ZU_Message_Delete(message);
  // The record was built by placement new in a block from allocate_object_block, so the destructor
  // is called by hand and the block is given back separately.
  connection->~faceConnection();
  free_object_block(connection, kBlockFaceConnection, sizeof(faceConnection));
}

// Milliseconds for the endpoint from signed nanoseconds: all ones is without
// limit; anything below 1 ms does not wait; long waits are capped just short
// of the endless one.
uint32_t timeout_milliseconds(FACE_TIMEOUT_TYPE timeout) {
  // Has to come before the next test: all ones is -1 as a signed value and would otherwise count
  // as no wait.
  if (timeout == FACE_INFINITE_TIME_VALUE) return QOR_WAIT_FOREVER;
  if (timeout <= 0) return 0;
  // Division drops the remainder: 2500000 ns becomes 2 ms and 999999 ns becomes 0.
  const int64_t milliseconds = timeout / 1000000;
  // The limit is applied in 64 bits before the cast. Otherwise 4294967296 ms would wrap to 0 and a
  // very long wait would not wait at all.
  return static_cast<uint32_t>(std::min<int64_t>(milliseconds, QOR_WAIT_FOREVER - 1));
}

FACE_TRANSACTION_ID_TYPE transaction_of(ZU_Message_Type message) {
  // Held in 64 bits because shifting a 32-bit value by 32 is undefined. The domain takes the upper
  // half and the label the lower: domain 2 with label 5 gives 0x200000005.
  const uint64_t domain = ZU_Message_get_Domain(message, nullptr);
  return (domain << 32) | ZU_Message_get_Label(message, nullptr);
}

// The endpoint's callback: it gets the connection back as its argument and translates the native
// message into the parameters of the application's callback.
ZU_Status deliver_to_callback(ZU_Message_Type message, void *argument) {
  auto *connection = static_cast<faceConnection *>(argument);
  // Loaded once into a local, so an unregistration between the test and the call cannot turn the
  // pointer into null. The acquire pairs with the release stores in the register and unregister
  // calls.
  FACE_TS_CALLBACK_TYPE callback = connection->callback.load(std::memory_order_acquire);
  if (callback == nullptr) return ZU_Status_SUCCESS;
  // The callback gets somewhere to write a code, but its value is dropped and the endpoint is told
  // success in any case.
  FACE_RETURN_CODE_TYPE ignored = FACE_NO_ERROR;
  callback(ZU_Message_get_Label(message, nullptr), ZU_Message_get_Buffer_Address(message, nullptr),
           transaction_of(message), ZU_Message_get_Data_Size(message, nullptr), nullptr, &ignored);
  return ZU_Status_SUCCESS;
}

}  // namespace

void face_forget_configuration() {
  ConnectionTable &t = table();
  std::lock_guard guard(t.mutex);
  // Open connections are not affected, since each took its settings from the table when it was
  // made.
  t.reset(false);
}

}  // namespace qor_internal

using namespace qor_internal;

extern "C" {

QOR_API FACE_RETURN_CODE_TYPE FACE_QOR_Initialize(const faceConnectionConfiguration *configuration,
                                                  uint32_t /*reserved*/,
                                                  FACE_RETURN_CODE_TYPE *return_code) {
  // A null configuration is refused before the table is touched, so an earlier one stays in force.
  if (configuration == nullptr) {
    set_code(return_code, FACE_INVALID_CONFIG);
    return FACE_INVALID_CONFIG;
  }
  ConnectionTable &t = table();
  {
    std::lock_guard guard(t.mutex);
    // A new configuration replaces the old one completely; the two are not merged.
    t.reset(true);
    // The array carries no count. It ends at the first entry whose tree_link.parent is not null,
    // and that entry is not added. If it is the very first one, the table is present but empty and
    // every lookup gives FACE_NOT_AVAILABLE.
    for (const faceConnectionConfiguration *entry = configuration;
         entry->tree_link.parent == nullptr; ++entry)
      t.add(*entry);
  }
  set_code(return_code, FACE_NO_ERROR);
  return FACE_NO_ERROR;
}

QOR_API void FACE_QOR_Add_Connection(const faceConnectionConfiguration *entry) {
  if (entry == nullptr) return;
  ConnectionTable &t = table();
  std::lock_guard guard(t.mutex);
  // Before FACE_QOR_Initialize the entry is ignored, and so is one whose name is already there.
  // The caller is not told in either case.
  if (t.present) t.add(*entry);
}

QOR_API void FACE_TS_Create_Connection(const char *connection_name,
                                       FACE_MESSAGING_PATTERN_TYPE pattern,
                                       FACE_CONNECTION_ID_TYPE *connection_id,
                                       FACE_CONNECTION_DIRECTION_TYPE *connection_direction,
                                       FACE_MESSAGE_SIZE_TYPE *maximum_message_size,
                                       FACE_TIMEOUT_TYPE /*timeout*/,
                                       FACE_RETURN_CODE_TYPE *return_code) {
  // Cleared before the other checks, so the size reads 0 after any failure.
  if (maximum_message_size != nullptr) *maximum_message_size = 0;
  if (pattern != FACE_PUB_SUB || connection_name == nullptr || connection_id == nullptr ||
      connection_direction == nullptr || maximum_message_size == nullptr) {
    set_code(return_code, FACE_INVALID_PARAM);
    return;
  }
  *connection_id = nullptr;
  const faceConnectionConfiguration blank{};
  // A local copy of the settings, filled under the lock and used after it. Once the lock is
  // released another thread may reset the table and free the configured entry.
  TableEntry entry(blank);
  {
    ConnectionTable &t = table();
    std::lock_guard guard(t.mutex);
    if (!t.present) {
      set_code(return_code, FACE_INVALID_CONFIG);
      return;
    }
    // Cuts the requested name just as the stored ones were cut, so a name beyond the limit still
    // finds its entry.
    const NameKey key(connection_name);
    avl_tree_node *found = avl_tree_Find(&t.tree, key.text);
    if (found == nullptr) {
      set_code(return_code, FACE_NOT_AVAILABLE);
      return;
    }
    // Valid because node is the first member of TableEntry and the tree links only such nodes.
    const TableEntry &configured = *reinterpret_cast<const TableEntry *>(found);
    entry.direction = configured.direction;
    entry.label = configured.label;
    entry.domain = configured.domain;
    entry.maximum_message_size = configured.maximum_message_size;
    entry.sizing_word = configured.sizing_word;
    entry.queue_depth = configured.queue_depth;
  }
  // The table takes the application's direction without a check, so a value out of range is caught
  // here, before anything is allocated.
  if (entry.direction > FACE_BI_DIRECTIONAL) {
    set_code(return_code, FACE_INVALID_CONFIG);
    return;
  }

  void *block = allocate_object_block(kBlockFaceConnection, sizeof(faceConnection));
  if (block == nullptr) {
    set_code(return_code, FACE_NOT_AVAILABLE);
    return;
  }
  // The braces zero the record. free_connection relies on this: a part not yet made is null and is
  // skipped.
  auto *connection = new (block) faceConnection{};
  connection->label = entry.label;
  connection->domain = entry.domain;
  connection->maximum_message_size = entry.maximum_message_size;
  connection->direction = entry.direction;
  connection->queue_depth = entry.queue_depth;
  ZU_Status status = ZU_Status_SUCCESS;
  // The && stops at the first failure, so receive_message stays null when the send message could
  // not be made.
  bool made = (connection->message = make_pointing_message(
                   connection, entry.maximum_message_size, &status)) != nullptr &&
              (connection->receive_message = make_pointing_message(
                   connection, entry.maximum_message_size, &status)) != nullptr;
  if (made) {
    connection->endpoint = ZU_Endpoint_Create_Dynamic_With_Domain(
        nullptr, 0, nullptr, entry.domain, entry.sizing_word, entry.queue_depth,
        entry.maximum_message_size, entry.maximum_message_size, 0, &status);
    made = connection->endpoint != nullptr;
  }
  // A FACE_SOURCE connection only sends and needs no label registered; the other directions
  // receive under theirs.
  if (made && entry.direction != FACE_SOURCE) {
    made = ZU_Endpoint_Register_Ex2(connection->endpoint, entry.label, nullptr) ==
           ZU_Status_SUCCESS;
    if (!made) {
      // Nothing was registered: delete the endpoint without a deregistration.
      ZU_Endpoint_Delete(connection->endpoint);
      // With a null endpoint free_connection skips its whole endpoint branch, which would
      // otherwise deregister the label and delete the endpoint a second time.
      connection->endpoint = nullptr;
    }
  }
  if (!made) {
    free_connection(connection);
    set_code(return_code, FACE_NOT_AVAILABLE);
    return;
  }
  // Done last, when every part exists and just before the id is handed out.
  mark_live(connection);
  *connection_id = connection;
  *connection_direction = entry.direction;
  *maximum_message_size = entry.maximum_message_size;
  set_code(return_code, FACE_NO_ERROR);
}

QOR_API void FACE_TS_Destroy_Connection(FACE_CONNECTION_ID_TYPE connection_id,
                                        FACE_RETURN_CODE_TYPE *return_code) {
  // Only the caller that clears the magic word frees the connection.
  uint32_t magic = ZU_Object_MAGIC;
  // magic is a plain integer, so atomic_ref supplies the atomic exchange. Of two callers at once,
  // one changes it to 0 and goes on; the other finds 0 and gets FACE_CONNECTION_CLOSED.
  if (connection_id == nullptr ||
      !std::atomic_ref<uint32_t>(connection_id->magic)
           .compare_exchange_strong(magic, 0, std::memory_order_acq_rel)) {
    set_code(return_code, FACE_CONNECTION_CLOSED);
    return;
  }
  free_connection(connection_id);
  set_code(return_code, FACE_NO_ERROR);
}

QOR_API void FACE_TS_Send_Message(FACE_CONNECTION_ID_TYPE connection_id,
                                  FACE_TIMEOUT_TYPE /*timeout*/,
                                  FACE_TRANSACTION_ID_TYPE /*transaction_id*/,
                                  FACE_MESSAGE_ADDRESS_TYPE message,
                                  FACE_MESSAGE_TYPE_GUID /*message_type_id*/,
                                  FACE_MESSAGE_SIZE_TYPE message_size,
                                  FACE_RETURN_CODE_TYPE *return_code) {
  faceConnection *connection = live_connection(connection_id);
  if (connection == nullptr) {
    set_code(return_code, FACE_CONNECTION_CLOSED);
    return;
  }
  // Exactly the caller's bytes go out: the buffer need not hold the
  // connection's maximum.
  if (message_size > connection->maximum_message_size ||
      (message == nullptr && message_size != 0)) {
    set_code(return_code, FACE_INVALID_PARAM);
    return;
  }
  // There is a single send message per connection, so two sends on one connection must not
  // overlap: the second would redirect the message to its own buffer.
  ZU_Message_Type outgoing = connection->message;
  // The message points at the caller's buffer instead of copying it. Each following step runs only
  // if the one before succeeded.
  ZU_Status status = ZU_Message_set_Buffer_Address(outgoing, message, message_size);
  if (status == ZU_Status_SUCCESS) status = ZU_Message_set_Data_Size(outgoing, message_size);
  if (status == ZU_Status_SUCCESS) {
    ZU_Message_Invalidate_Data(outgoing);
    // Label and domain come from the connection; the transaction id passed in is ignored.
    ZU_Message_set_Label(outgoing, connection->label);
    ZU_Message_set_Domain(outgoing, connection->domain);
#if QOR_OLDER_EDITION
    status = ZU_Endpoint_Send_Labeled_Exclusive(connection->endpoint, outgoing, 0, 0);
#else
    status = ZU_Endpoint_Send_Labeled_Exclusive(connection->endpoint, outgoing, 0);
#endif
  }
  // Runs after a failure too, so the message does not keep pointing at a buffer that the caller
  // may free after the return.
  ZU_Message_set_Buffer_Address(outgoing, nullptr, 0);
  set_code(return_code, status == ZU_Status_SUCCESS ? FACE_NO_ERROR : FACE_NOT_AVAILABLE);
}

QOR_API void FACE_TS_Receive_Message(FACE_CONNECTION_ID_TYPE connection_id,
                                     FACE_TIMEOUT_TYPE timeout,
                                     FACE_TRANSACTION_ID_TYPE *transaction_id,
                                     FACE_MESSAGE_ADDRESS_TYPE message,
                                     FACE_MESSAGE_TYPE_GUID /*message_type_id*/,
                                     FACE_MESSAGE_SIZE_TYPE *message_size,
                                     FACE_RETURN_CODE_TYPE *return_code) {
  faceConnection *connection = live_connection(connection_id);
  if (connection == nullptr) {
    set_code(return_code, FACE_CONNECTION_CLOSED);
    return;
  }
  if (message == nullptr || message_size == nullptr) {
    set_code(return_code, FACE_INVALID_PARAM);
    return;
  }
  // Measured against the largest message the connection allows, not the one waiting. With a
  // maximum of 256 a buffer of 128 is refused even if the next message has 10 bytes, and nothing
  // is taken from the queue.
  if (*message_size < connection->maximum_message_size) {
    set_code(return_code, FACE_DATA_BUFFER_TOO_SMALL);
    return;
  }
  // Separate from the send message, but shared by all receives, so two receives on one connection
  // must not overlap.
  ZU_Message_Type incoming = connection->receive_message;
  ZU_Status status =
      ZU_Message_set_Buffer_Address(incoming, message, connection->maximum_message_size);
  if (status == ZU_Status_SUCCESS) {
#if QOR_OLDER_EDITION
    status = ZU_Endpoint_Receive(connection->endpoint, &incoming, 0, timeout_milliseconds(timeout));
#else
    status = ZU_Endpoint_Receive(connection->endpoint, &incoming, timeout_milliseconds(timeout));
#endif
  }
  if (status == ZU_Status_SUCCESS) {
    *message_size = ZU_Message_get_Data_Size(incoming, nullptr);
    // The transaction id is optional, unlike the buffer and the size.
    if (transaction_id != nullptr) *transaction_id = transaction_of(incoming);
    set_code(return_code, FACE_NO_ERROR);
  } else {
    *message_size = 0;
    // Only a timeout has a code of its own. Any other failure is reported as FACE_NOT_AVAILABLE.
    set_code(return_code, status == ZU_Status_TIMEOUT ? FACE_TIMED_OUT : FACE_NOT_AVAILABLE);
  }
  // The caller's buffer is let go on success and failure alike.
  ZU_Message_set_Buffer_Address(incoming, nullptr, 0);
}

QOR_API void FACE_TS_Register_Callback(FACE_CONNECTION_ID_TYPE connection_id,
                                       FACE_WAITSET_TYPE /*waitset*/,
                                       FACE_TS_CALLBACK_TYPE callback,
                                       FACE_MESSAGE_SIZE_TYPE maximum_message_size,
                                       FACE_RETURN_CODE_TYPE *return_code) {
  faceConnection *connection = live_connection(connection_id);
  if (connection == nullptr) {
    set_code(return_code, FACE_CONNECTION_CLOSED);
    return;
  }
  // The caller states the largest message it can take, which must cover the connection's maximum.
  // The buffer made below follows the connection's value, not this one.
  if (maximum_message_size < connection->maximum_message_size) {
    set_code(return_code, FACE_DATA_BUFFER_TOO_SMALL);
    return;
  }
  // Made once and kept, so registering again reuses it; free_connection deletes it.
  if (connection->callback_message == nullptr) {
    ZU_Status status = ZU_Status_SUCCESS;
    connection->callback_message = ZU_Message_Create_Ex_With_Buffer(
        connection->maximum_message_size, nullptr, nullptr, 0, 0, 0, &status);
    if (connection->callback_message == nullptr) {
      set_code(return_code, FACE_NOT_AVAILABLE);
      return;
    }
  }
  // Stored before the endpoint is hooked up. In the other order deliver_to_callback could find
  // null for messages already queued and drop them.
  connection->callback.store(callback, std::memory_order_release);
  // Messages already queued are handed to the callback before this returns.
  ZU_Endpoint_Set_Callback(connection->endpoint, &deliver_to_callback,
                           connection->callback_message, connection, 1);
  set_code(return_code, FACE_NO_ERROR);
}

QOR_API void FACE_TS_Unregister_Callback(FACE_CONNECTION_ID_TYPE connection_id,
                                         FACE_RETURN_CODE_TYPE *return_code) {
  faceConnection *connection = live_connection(connection_id);
  if (connection == nullptr) {
    set_code(return_code, FACE_CONNECTION_CLOSED);
    return;
  }
  // The endpoint is unhooked before the pointer is cleared; the other way round, messages arriving
  // in between would be taken and dropped. callback_message is kept for a later registration.
  ZU_Endpoint_Set_Callback(connection->endpoint, nullptr, nullptr, nullptr, 0);
  connection->callback.store(nullptr, std::memory_order_release);
  set_code(return_code, FACE_NO_ERROR);
}

QOR_API FACE_RETURN_CODE_TYPE FACE_TS_Get_Connection_Parameters(
    const char * /*connection_name*/, FACE_CONNECTION_ID_TYPE connection_id,
    void * /*parameters*/, FACE_RETURN_CODE_TYPE *return_code) {
  // Only tells whether the connection is live; the name and the parameters argument are not used.
  const FACE_RETURN_CODE_TYPE code =
      live_connection(connection_id) != nullptr ? FACE_NO_ERROR : FACE_CONNECTION_CLOSED;
  set_code(return_code, code);
  return code;
}

}  // extern "C"
