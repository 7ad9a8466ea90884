/* Message queue (mailslot) media binding: up to N routers of one host,
 * each with a mailslot of its own, exchange frames by node index. It is a
 * building block for stacks an application assembles itself (no stack
 * builder uses it): a router layer (zu_get_router_protocol_module) directly
 * over this binding, registered with ZU_ROUTER_PROTOCOL_FLAG_MULTIPLE_ADDRESSES
 * so that registrations go to every node.
 *
 * Every layer of one group has the same base name and node count. At
 * enable a layer takes the lowest free node index, whose mailslot is the
 * local datagram socket "qor.mailslot." + the base name (its first 17
 * characters) + the character '0' + index, and greets every other node whose
 * mailslot exists with a hello. A node answers a newcomer's hello with its
 * own, and every hello goes up as a registration query (once the whole
 * stack is enabled), so the routers exchange their registrations. A second hello from a node already heard is
 * its restart: its disconnect goes up first, then its mailslot is opened
 * again and greeted. A node whose mailslot is found gone is reported up as a
 * disconnect. Media address = node index; 0xFFFFFFFF sends to every node
 * that this layer has greeted and whose hello it has taken.
 *
 * One datagram is a u32 sender index, then the router frame (the router
 * message header, the header extension and the data), in host byte order. A
 * hello is the index, the header 06 00 08 00 00 00 00 00 and a u32 1. */
#ifndef QOR_ZU_MESSAGE_QUEUE_BINDING_H
#define QOR_ZU_MESSAGE_QUEUE_BINDING_H

#include "qor_base.h"
#include "zu_router_protocol.h"
#include "zu_thread.h"

QOR_EXTERN_C_BEGIN

/* Most nodes of one group: the node character '0' + index stays one byte. */
#define ZU_MESSAGE_QUEUE_MAX_NODES 208u
/* Smallest maximum message size: a hello (16 bytes). */
#define ZU_MESSAGE_QUEUE_MIN_MESSAGE_SIZE 16u

/* Configuration of one layer; the layer copies what it needs. */
typedef struct zu_media_binding_message_queue_configuration_structure {
  uint16_t node_count; /* N: node indices 0 .. N - 1, 1 to 208 */
  uint16_t reserved;   /* not used */
  /* Largest datagram (sender index plus frame) in bytes, at least 16; the
   * stack's pool must hold buffers of this size less 12. */
  uint32_t maximum_message_size;
  /* Milliseconds one wait of the receive thread lasts; 0 means 1000. */
  uint32_t read_timeout;
  /* The part of the mailslot name before the node character; read up to
   * its terminator or its 32nd character, and its first 17 used. */
  char base_name[32];
  thread_spec receive_thread;
} zu_media_binding_message_queue_configuration_structure;

/* The operations table (zu_router_protocol.h).
 *
 * Initialize starts the receive thread, which lives until delete: 0; 3 for
 * no record; 5 for a node count of 0 or above 208 or a maximum message size
 * below 16; 8 for a size no local datagram can carry; 2 when the thread
 * cannot start.
 * Enable: 0; 16 when every node index is taken (nothing is held then); 8
 * when the stack's pool holds no buffer of the maximum size less 12; 33
 * without a live pool; 2 when no socket can be made.
 * Disable stops the thread's work (it waits for the thread to leave its
 * mailslot), closes the mailslot and every peer: 0. Delete disables a layer
 * still enabled and joins the thread without limit: 0.
 * Transmit: 0 when written (the layer released the buffer); 2 for no
 * buffer, a frame that does not fit the maximum size with its index, a
 * media address that names no node or the own one, a node without a
 * mailslot, a node whose mailslot stays full for the read timeout, or, for
 * a broadcast, any write that failed (the caller keeps the buffer); 5 for a
 * frame beyond the buffer. Receive refuses every buffer: 55 (the older
 * edition: 2).
 *
 * Received datagrams are taken only whole and consistent: at least 12
 * bytes, a header length of at least 8, the frame within what arrived (a
 * hello 4 bytes more), from a sender index in range and not the own one, by
 * a process of this user or root; the rest are dropped and counted. The
 * receive thread takes its buffers without waiting: a datagram or a
 * disconnect that finds none is dropped (the disconnect is tried again). */
QOR_API const zu_router_protocol_operations_structure *zu_get_media_binding_message_queue(void);

QOR_EXTERN_C_END

#endif
