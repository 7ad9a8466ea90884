// The raw-device frame codec: three functions without state or I/O that the
// binding and its tests and fuzz target share. They read the definition set
// only (the CRC width comes from each definition's polynomial) and write only
// into the buffers they are given.
//
// Every position and the frame size count from a frame's first start byte,
// both ways; a text frame's tokens lie between its start and end bytes.
#pragma once

#include <cstdint>

#include "qor/zu_raw_device.h"

extern "C" {

// Why xrd_find_frames dropped bytes it had taken for a frame. The handler
// sees a drop as a call with a null frame and the reason as the length.
enum xrd_drop_reason : uint32_t {
  // A frame length of 0, shorter than the frame's own header, or beyond the
  // largest frame the caller can take: its first byte is dropped.
  XRD_DROP_BAD_LENGTH = 1,
  // A frame whose CRC does not match: all its bytes are dropped.
  XRD_DROP_BAD_CRC = 2,
};

// Called once per frame found, with the index of the definition that found
// it and the frame from its first start byte; or once per drop (frame null,
// length an xrd_drop_reason).
typedef void (*xrd_frame_handler)(void *context, uint32_t definition, const uint8_t *frame,
                                  uint32_t length);

// Builds the frame of the message `label` whose payload is `payload`
// (`length` bytes) into `frame` (room for `size` bytes); *frame_length is the
// frame's length. 0 built; 1 no frame (no entry has the label, the payload
// is shorter than its fields, the fixed length exceeds the field part, a CRC
// field outside the frame, an unusable definition); 8 the frame needs more
// than `size` bytes. Values are written as they stand in the payload: the
// byte-swap switch applies to receive only.
int xrd_build_frame(const xrd_message_definition_set *set, uint32_t label, const uint8_t *payload,
                    uint32_t length, uint8_t *frame, uint32_t size, uint32_t *frame_length);

// Finds the frames in `count` bytes (the oldest first) and hands each to
// `on_frame`. Returns the bytes consumed from the front: junk before a start
// byte, frames taken and frames dropped; the rest (a frame not yet complete)
// waits for more bytes. No frame longer than `max_frame` is taken.
uint32_t xrd_find_frames(const xrd_message_definition_set *set, const uint8_t *bytes,
                         uint32_t count, uint32_t max_frame, xrd_frame_handler on_frame,
                         void *context);

// Converts a frame found by definition `definition` into the payload of the
// message entry that matches it (sought from that definition onward):
// *payload_length bytes into `payload` (room for `size`), with the entry's
// label and domain. 0 converted (a payload of 0 bytes included); -1 no entry
// matches; 8 the payload needs more than `size` bytes (*payload_length, the
// label and the domain are those of the entry then, so that a caller can ask
// with a size of 0 first).
int xrd_frame_to_payload(const xrd_message_definition_set *set, uint32_t definition,
                         const uint8_t *frame, uint32_t length, uint8_t *payload, uint32_t size,
                         uint32_t *payload_length, uint32_t *label, uint32_t *domain);

}  // extern "C"

namespace qor_internal {

// The longest frame any entry of the set can be built into (at least 1), so
// that transmit can make its frame buffer once.
uint32_t xrd_largest_frame(const xrd_message_definition_set &set);

// Writes every definition's CRC width class from its polynomial, where it
// differs.
void xrd_store_crc_width_classes(const xrd_message_definition_set &set);

}  // namespace qor_internal
