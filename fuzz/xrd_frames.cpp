// libFuzzer target (older edition): device bytes through the raw-device
// frame codec, under message definitions that the input partly chooses.
// Every buffer handed to the codec is a heap block of exactly the size it is
// told, so a byte read or written past one is seen; every frame reported
// must lie inside the bytes searched, and the bytes consumed never exceed
// them.
//
// Input: byte 0 the number of definitions (1 to 3) and the largest frame;
// then per definition a block of settings bytes and, per entry, field
// bytes; the rest is the device stream, searched in two reads split where
// the input says, and also offered as payloads to build frames from.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <vector>

#include "edition64/raw_device/xrd_codec.hpp"

namespace {

class Input {
 public:
  Input(const uint8_t *data, size_t size) : data_(data), size_(size) {}
  uint8_t byte() { return offset_ < size_ ? data_[offset_++] : 0; }
  uint32_t word() {
    const uint8_t kind = byte();
    // Mostly small values, sometimes ones that wrap or reach far.
    switch (kind & 7u) {
      case 6: return 0xFFFFFFFFu - byte();
      case 7: return static_cast<uint32_t>(byte()) << 24 | byte();
      default: return byte();
    }
  }
  std::vector<uint8_t> rest() { return {data_ + std::min(offset_, size_), data_ + size_}; }

 private:
  const uint8_t *data_;
  size_t size_;
  size_t offset_ = 0;
};

constexpr uint64_t kPolynomials[] = {0x07, 0x1021, 0x04C11DB7, 0x42F0E1EBA9EA3693ull, 0, 0x31};
constexpr const char *kParameterNames[] = {"MSG_ID", "MSG_ID_START_BYTE", "MSG_ID_SIZE",
                                           "MSG_IDX"};

// Storage for one input's definitions, linked as the binding reads them.
struct Definitions {
  std::deque<std::vector<xrd_field_definition>> fields;
  std::deque<std::vector<xrd_message_parameter>> parameters;
  std::deque<std::vector<xrd_message_entry>> entries;
  std::deque<std::vector<xrd_message_group>> groups;
  std::vector<xrd_frame_definition> records;
  xrd_message_definition_set set{};
};

void read_entry(Input &in, Definitions &all, xrd_message_entry &entry) {
  entry.label = in.byte() % 8;
  entry.domain = in.byte();
  auto &fields = all.fields.emplace_back(in.byte() % 7);
  for (uint32_t i = 0; i < fields.size(); ++i) {
    xrd_field_definition &f = fields[i];
    f.number = in.byte() % 8;
    f.type = in.byte() % 10;
    f.size = in.byte() % 20;
    f.start_byte = in.word();
    f.end_byte = in.word();
    f.flags = static_cast<uint32_t>(in.byte()) << 8 | in.byte();
    f.fixed_value.u64 = 0x0102030405060708ull * in.byte();
  }
  entry.field_count = static_cast<uint32_t>(fields.size());
  entry.fields = fields.empty() ? nullptr : fields.data();
  auto &parameters = all.parameters.emplace_back(in.byte() % 4);
  for (xrd_message_parameter &p : parameters) {
    std::strcpy(p.name, kParameterNames[in.byte() % 4]);
    p.value = in.word();
  }
  entry.parameter_count = static_cast<uint32_t>(parameters.size());
  entry.parameters = parameters.empty() ? nullptr : parameters.data();
}

void read_definition(Input &in, Definitions &all, xrd_frame_definition &d) {
  d.frame_size = in.byte() % 40;
  d.minimum_length = in.byte() % 40;
  const uint8_t switches = in.byte();
  d.byte_swap = switches & 1u;
  d.fixed_layout = (switches >> 1) & 1u;
  d.copy_fields = (switches >> 2) & 1u;
  d.device_kind = (switches & 8u) != 0 ? 13 : 0;
  d.delimiter = in.byte();
  d.start_byte_count = in.byte() % 4;
  d.start_byte_1 = in.byte();
  d.start_byte_2 = in.byte();
  d.length_field_size = in.byte() % 6;
  d.length_field_offset = in.word();
  d.length_multiplier = in.word();
  d.fixed_length_byte_count = in.byte() % 4;
  d.fixed_length_value[0] = in.word();
  d.fixed_length_value[1] = in.byte();
  d.end_byte_count = in.byte() % 4;
  d.end_byte_1 = in.byte();
  d.end_byte_2 = in.byte();
  d.crc_size = in.byte() % 10;
  d.crc_field_offset = in.word();
  d.crc_mode = in.byte() % 6;
  d.crc_initial_value = in.byte();
  d.crc_polynomial = kPolynomials[in.byte() % 6];
  auto &groups = all.groups.emplace_back(in.byte() % 3);
  for (xrd_message_group &group : groups) {
    auto &entries = all.entries.emplace_back(in.byte() % 4);
    for (xrd_message_entry &entry : entries) read_entry(in, all, entry);
    group.entry_count = static_cast<uint32_t>(entries.size());
    group.entries = entries.empty() ? nullptr : entries.data();
  }
  d.message_group_count = static_cast<uint32_t>(groups.size());
  d.message_groups = groups.empty() ? nullptr : groups.data();
}

struct Search {
  const xrd_message_definition_set *set;
  const uint8_t *begin;
  const uint8_t *end;
  uint32_t payload_room;
  uint32_t max_frame;
};

void on_frame(void *context, uint32_t definition, const uint8_t *frame, uint32_t length) {
  auto *search = static_cast<Search *>(context);
  if (definition >= search->set->definition_count) abort();
  if (frame == nullptr) {
    if (length != XRD_DROP_BAD_LENGTH && length != XRD_DROP_BAD_CRC) abort();
    return;
  }
  if (frame < search->begin || frame + length > search->end || length == 0 ||
      length > search->max_frame)
    abort();
  // The frame and the payload in blocks of their own exact sizes.
  std::vector<uint8_t> copy(frame, frame + length);
  std::vector<uint8_t> payload(search->payload_room);
  uint32_t payload_length = 0, label = 0, domain = 0;
  const int result = xrd_frame_to_payload(search->set, definition, copy.data(), length,
                                          payload.data(), search->payload_room, &payload_length,
                                          &label, &domain);
  if (result != 0 && result != -1 && result != 8) abort();
  if (result == 0 && payload_length > search->payload_room) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  Input in(data, size);
  const uint8_t header = in.byte();
  Definitions all;
  all.records.resize(1 + header % 3);
  for (xrd_frame_definition &d : all.records) read_definition(in, all, d);
  all.set.definition_count = static_cast<uint32_t>(all.records.size());
  all.set.read_size = 64;
  all.set.definitions = all.records.data();
  const uint32_t max_frame = 1 + (header >> 2) % 64;
  const uint32_t payload_room = in.byte() % 64;
  const uint32_t frame_room = in.byte() % 64;
  const uint8_t split = in.byte();

  const std::vector<uint8_t> stream = in.rest();
  const size_t first = stream.empty() ? 0 : split % (stream.size() + 1);
  // Two reads: the bytes left waiting after the first are searched again
  // with the second read behind them.
  std::vector<uint8_t> held(stream.begin(), stream.begin() + static_cast<long>(first));
  for (int read = 0; read < 2; ++read) {
    if (read == 1) held.insert(held.end(), stream.begin() + static_cast<long>(first), stream.end());
    std::vector<uint8_t> exact(held);
    Search search{&all.set, exact.data(), exact.data() + exact.size(), payload_room, max_frame};
    const uint32_t consumed = xrd_find_frames(&all.set, exact.data(),
                                              static_cast<uint32_t>(exact.size()), max_frame,
                                              on_frame, &search);
    if (consumed > exact.size()) abort();
    held.erase(held.begin(), held.begin() + consumed);
  }

  // Frames built from the stream's bytes as payloads, for every label.
  std::vector<uint8_t> payload(stream);
  for (uint32_t label = 0; label < 8; ++label) {
    std::vector<uint8_t> frame(frame_room);
    uint32_t frame_length = 0;
    const int result = xrd_build_frame(&all.set, label, payload.data(),
                                       static_cast<uint32_t>(payload.size()), frame.data(),
                                       frame_room, &frame_length);
    if (result != 0 && result != 1 && result != 8) abort();
    if (result == 0 && frame_length > frame_room) abort();
  }
  (void)qor_internal::xrd_largest_frame(all.set);
  return 0;
}
