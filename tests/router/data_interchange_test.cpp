// Payload descriptions: the number codec, the serialized form and its size,
// the covered-size rules, conversion in both description forms, and bounded
// random inputs (descriptions and payloads in exact-size heap buffers, so a
// read or write past either end is caught by AddressSanitizer).
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "qor/data_interchange.h"
#include "router/data_interchange_internal.hpp"

namespace {

using namespace qor_internal;
using Bytes = std::vector<uint8_t>;

// The 40-byte name, two 32-bit numbers and the type byte add up to 49 bytes, which 4-byte
// alignment rounds up to 52. Packet records hand an array of these elements to the library, so a
// different packing would shift each element after the first.
static_assert(sizeof(data_interchange_Format_Element) == 52, "element records are 52 bytes");

// Builds one element record. Value-initialization zeroes the whole record and the copy stops one
// byte before the end of the name, so the name is NUL-terminated even when a longer one gets cut.
// Tests that need an unterminated name have to overwrite it afterwards.
data_interchange_Format_Element element(const char *name, uint32_t count, uint32_t size,
                                        uint8_t type) {
  data_interchange_Format_Element e{};
  std::strncpy(e.name, name, sizeof e.name - 1);
  e.count = count;
  e.size = size;
  e.type = type;
  return e;
}

// A description in both forms.
struct Description {
  // The packet record does not own its elements: it points into the vector held beside it. The
  // declared size is stored exactly as given and is not derived from the elements, so a test can
  // make it agree or disagree with what they cover.
  Description(std::vector<data_interchange_Format_Element> list, uint32_t declared,
              const char *name = "packet")
      : elements(std::move(list)) {
    std::strncpy(packet.name, name, sizeof packet.name - 1);
    packet.count = static_cast<uint32_t>(elements.size());
    packet.size = declared;
    packet.elements = elements.data();
  }
  // Numbers from 0x40000000 on have no serialized form.
  bool serializable() const {
    // Checks just the numbers. Names need no check here because the helpers that fill them leave a
    // terminating NUL; a test that overwrites a name must not rely on this result.
    if (packet.count > kMaxStreamNumber || packet.size > kMaxStreamNumber) return false;
    for (const auto &e : elements)
      if (e.count > kMaxStreamNumber || e.size > kMaxStreamNumber) return false;
    return true;
  }
  // Sizes the buffer with one library call and fills it with another, so a disagreement between
  // the two shows up as a failed expectation. Call it only when serializable() holds: the size
  // call still reports a length for numbers that are too large, but the conversion then refuses
  // them.
  Bytes stream(bool names = true) const {
    Bytes out(data_interchange_Get_Stream_Size(&packet, names));
    EXPECT_TRUE(data_interchange_Convert_Packet_To_Stream(&packet, out.data(),
                                                          static_cast<uint32_t>(out.size()), names));
    return out;
  }
  // The packet points at this vector's storage. Changing an element in place is visible through
  // the packet, while adding elements may move the storage and leave the pointer dangling. A
  // copied Description would still point at the source's elements.
  std::vector<data_interchange_Format_Element> elements;
  data_interchange_Format_Packet packet{};
};

// Bytes in a heap block of exactly their size.
struct ExactBlock {
  // An empty input still gets a one-byte allocation, while size stays 0 so that callers pass the
  // true length. The copy is skipped in that case because data() of an empty vector may be null,
  // which memcpy does not accept.
  explicit ExactBlock(const Bytes &bytes)
      : size(bytes.size()), data(new uint8_t[bytes.empty() ? 1 : bytes.size()]) {
    if (!bytes.empty()) std::memcpy(data.get(), bytes.data(), bytes.size());
  }
  Bytes contents() const { return Bytes(data.get(), data.get() + size); }
  size_t size;
  std::unique_ptr<uint8_t[]> data;
};

// ---- numbers ----------------------------------------------------------------

TEST(DataInterchangeNumbers, EncodeDecodeTable) {
  struct Case {
    uint32_t value;
    Bytes bytes;
  };
  // The rows sit on both sides of each length change. The top two bits of the first byte hold the
  // number of further bytes, and the remaining bits hold the value, high byte first: 300 is 0x12C,
  // so one further byte gives 0x40 | 0x01 = 0x41, then 0x2C. That leaves 6, 14, 22 or 30 bits for
  // the value.
  const Case cases[] = {
      {0, {0x00}},
      {63, {0x3F}},
      {64, {0x40, 0x40}},
      {300, {0x41, 0x2C}},
      {256, {0x41, 0x00}},
      {16383, {0x7F, 0xFF}},
      {16384, {0x80, 0x40, 0x00}},
      {0x3FFFFF, {0xBF, 0xFF, 0xFF}},
      {0x400000, {0xC0, 0x40, 0x00, 0x00}},
      {0x3FFFFFFF, {0xFF, 0xFF, 0xFF, 0xFF}},
  };
  for (const Case &c : cases) {
    uint8_t out[4] = {};
    ASSERT_EQ(encode_stream_number(c.value, out), c.bytes.size()) << c.value;
    EXPECT_EQ(Bytes(out, out + c.bytes.size()), c.bytes) << c.value;
    EXPECT_EQ(stream_number_length(c.value), c.bytes.size()) << c.value;
    // Starts from a value that is in no row, so a decoder that reports the right length without
    // storing a result fails the next check.
    uint32_t back = 0xDEAD;
    EXPECT_EQ(decode_stream_number(c.bytes.data(), c.bytes.size(), &back), c.bytes.size());
    EXPECT_EQ(back, c.value);
    // One byte short of the number is refused, never read past.
    ExactBlock shorter(Bytes(c.bytes.begin(), c.bytes.end() - 1));
    // For the one-byte rows the shortened input is empty, so this also covers decoding from zero
    // bytes.
    EXPECT_EQ(decode_stream_number(shorter.data.get(), shorter.size, &back), 0u) << c.value;
  }
  uint8_t out[4];
  // 0x40000000 needs 31 bits and only 30 are available, so the encoder reports 0 bytes.
  EXPECT_EQ(encode_stream_number(0x40000000u, out), 0u);
  EXPECT_EQ(encode_stream_number(0xFFFFFFFFu, out), 0u);
  // The length function does not signal the overflow; it stays at 4. Size calculations therefore
  // give a plausible length for a number that cannot be written, and the refusal has to come from
  // the encoder.
  EXPECT_EQ(stream_number_length(0x40000000u), 4u);
}

// ---- serialized form ------------------------------------------------------

TEST(DataInterchangeStream, LayoutWithAndWithoutNames) {
  Description d({element("ab", 2, 4, 'L'), element("c", 64, 1, 'B')}, 72, "pk");
  // The declared 72 is 2 x 4 + 64 x 1. Both 72 and the count 64 exceed 63 and take two bytes each:
  // 0x40 0x48 and 0x40 0x40. The type follows the numbers as a plain byte.
  EXPECT_EQ(d.stream(true), (Bytes{0xFF, 'p', 'k', 0, 0x02, 0x40, 0x48,  // header
                                   'a', 'b', 0, 0x02, 0x04, 'L',          // element 1
                                   'c', 0, 0x40, 0x40, 0x01, 'B'}));      // element 2
  // Leaving names out keeps their terminating NUL, so the fields stay in the same order and a
  // reader needs no flag to tell the two variants apart.
  EXPECT_EQ(d.stream(false), (Bytes{0xFF, 0, 0x02, 0x40, 0x48, 0, 0x02, 0x04, 'L', 0, 0x40, 0x40,
                                    0x01, 'B'}));
}

TEST(DataInterchangeStream, StreamSizeIsWhatConversionWrites) {
  // The numbers are picked to need different lengths: 3 takes one byte, 70 two, and 20000 and the
  // declared 20152 three. The elements cover 12 + 140 + 20000 = 20152 bytes.
  Description d({element("first", 3, 4, 'L'), element("second_name", 70, 2, 'S'),
                 element("x", 20000, 1, 'B')},
                20152, "three elements");
  for (bool names : {true, false}) {
    const uint32_t size = data_interchange_Get_Stream_Size(&d.packet, names);
    const Bytes full = d.stream(names);
    EXPECT_EQ(full.size(), size);
    // With names the header takes 1 + 15 + 1 + 3 = 20 bytes and the elements 9, 16 and 7, together
    // 52. Without names each name shrinks to its NUL and the total is 6 + 3 + 3 + 4 + 5 = 21.
    EXPECT_EQ(size, names ? 1 + 15 + 1 + 3 + (6 + 1 + 1 + 1) + (12 + 2 + 1 + 1) + (2 + 3 + 1 + 1)
                          : 1 + 1 + 1 + 3 + 3 * 1 + 3 + 4 + 5);
    // Every output that is too small is refused, holding what fitted.
    for (uint32_t room = 0; room < size; ++room) {
      // One byte more than the converter is told about. It keeps its 0xEE fill unless the
      // converter writes beyond the room it was given, and it also makes the pointer non-null when
      // the room is 0.
      Bytes out(room + 1, 0xEE);
      EXPECT_FALSE(data_interchange_Convert_Packet_To_Stream(&d.packet, out.data(), room, names));
      EXPECT_EQ(Bytes(out.begin(), out.begin() + room), Bytes(full.begin(), full.begin() + room));
      EXPECT_EQ(out[room], 0xEE) << "wrote past the output";
    }
  }
}

TEST(DataInterchangeStream, RefusesWhatCannotBeSerialized) {
  Bytes out(256);
  Description big({element("a", 1, 0x40000000u, 'L')}, 0);
  EXPECT_FALSE(data_interchange_Convert_Packet_To_Stream(&big.packet, out.data(), 256, 1));
  // The size call does not refuse the oversized number but counts it as four bytes, giving 18 in
  // total. A nonzero stream size is thus no proof that the conversion will succeed.
  EXPECT_EQ(data_interchange_Get_Stream_Size(&big.packet, 1), 1u + 7 + 1 + 1 + 2 + 1 + 4 + 1);

  Description unterminated({element("a", 1, 4, 'L')}, 4);
  // Fills the whole name field, terminator included. The packet sees the change because it points
  // at this very element.
  std::memset(unterminated.elements[0].name, 'n', DATA_INTERCHANGE_NAME_SIZE);
  EXPECT_FALSE(data_interchange_Convert_Packet_To_Stream(&unterminated.packet, out.data(), 256, 1));
  EXPECT_EQ(data_interchange_Get_Stream_Size(&unterminated.packet, 1), 0u);
  // Names left out are never read.
  EXPECT_TRUE(data_interchange_Convert_Packet_To_Stream(&unterminated.packet, out.data(), 256, 0));
  // Marker, empty name, count and declared size make four bytes; the element's empty name, count,
  // size and type make the other four.
  EXPECT_EQ(data_interchange_Get_Stream_Size(&unterminated.packet, 0), 8u);

  data_interchange_Format_Packet no_array{};
  // The count promises two elements while the pointer is null, so both calls have to notice the
  // missing array before reading an element.
  no_array.count = 2;
  EXPECT_FALSE(data_interchange_Convert_Packet_To_Stream(&no_array, out.data(), 256, 1));
  EXPECT_EQ(data_interchange_Get_Stream_Size(&no_array, 1), 0u);
  EXPECT_FALSE(data_interchange_Convert_Packet_To_Stream(nullptr, out.data(), 256, 1));
  EXPECT_FALSE(data_interchange_Convert_Packet_To_Stream(&big.packet, nullptr, 256, 1));
  EXPECT_EQ(data_interchange_Get_Stream_Size(nullptr, 1), 0u);
}

TEST(DataInterchangeStream, TestStreamAcceptsOnlyCompleteStreams) {
  // The elements cover 12 + 2 x (2 + 1) = 18 bytes, not the declared 24. The stream is still
  // accepted below, which shows that Test_Stream judges whether the form is complete and leaves
  // the size comparison to Test_Size.
  Description d({element("alpha", 3, 4, 'L'), element("beta", 2, 2, 'R'), element("g", 1, 2, 'S'),
                 element("h", 1, 1, 'B')},
                24);
  for (bool names : {true, false}) {
    const Bytes full = d.stream(names);
    ExactBlock whole(full);
    EXPECT_EQ(data_interchange_Test_Stream(whole.data.get(), static_cast<uint32_t>(whole.size)), 1);
    // Tries each possible cut, from no bytes at all to a stream lacking only its last type byte.
    // Each part gets its own block, so reading on into the missing bytes would leave the
    // allocation.
    for (size_t cut = 0; cut < full.size(); ++cut) {
      ExactBlock part(Bytes(full.begin(), full.begin() + static_cast<ptrdiff_t>(cut)));
      EXPECT_EQ(data_interchange_Test_Stream(part.data.get(), static_cast<uint32_t>(cut)), 0)
          << cut;
      const DescriptionReader reader = DescriptionReader::from_stream(part.data.get(), cut);
      uint32_t bytes = 0;
      // The size walk has to notice the cut by itself, because a bounded reader can be built
      // without asking Test_Stream first.
      EXPECT_FALSE(covered_size(reader, &bytes)) << cut;
    }
  }
  // A name that runs past its 40 bytes is malformed even with bytes to spare.
  Bytes long_name{0xFF};
  long_name.insert(long_name.end(), 40, 'n');
  // The three zeros stand for the name's terminator, a count of 0 and a declared size of 0. With
  // 40 characters in front, the terminator is the 41st byte of the name and comes one too late;
  // dropping one character makes the same bytes a complete description without elements.
  long_name.insert(long_name.end(), {0, 0, 0});
  ExactBlock block(long_name);
  EXPECT_EQ(data_interchange_Test_Stream(block.data.get(), static_cast<uint32_t>(block.size)), 0);
  long_name.erase(long_name.begin() + 1);  // 39 characters and the NUL: fine
  ExactBlock fits(long_name);
  EXPECT_EQ(data_interchange_Test_Stream(fits.data.get(), static_cast<uint32_t>(fits.size)), 1);
  const uint8_t not_a_stream[] = {'p', 0, 0, 0};
  EXPECT_EQ(data_interchange_Test_Stream(not_a_stream, sizeof not_a_stream), 0);
  EXPECT_EQ(data_interchange_Test_Stream(nullptr, 10), 0);
}

// ---- covered size ------------------------------------------------------------

TEST(DataInterchangeSize, CoveredSizeTable) {
  // The exported size call reports failure through its return value, so a description covering
  // exactly 0xFFFFFFFF bytes could not be told apart from a malformed one. The bounded
  // covered_size returns a separate flag instead.
  constexpr uint32_t kInvalid = 0xFFFFFFFFu;
  struct Case {
    const char *name;
    std::vector<data_interchange_Format_Element> elements;
    uint32_t covered;
  };
  // For a group, count is the number of passes and size the number of following records it spans,
  // nested ones included: the outer group spans 3 records and covers 2 x (3 x 4 + 2) = 28. A
  // bit-field container counts its size once, whatever its count, and the field sizes are widths
  // in bits: 8 + 8 + 16 fill 4 bytes. In the overflow rows 0x10000 x 0x10000 and 2 x 0x80000000
  // both reach 2^32, one more than 32 bits can hold.
  const Case cases[] = {
      {"no elements", {}, 0},
      {"runs", {element("a", 3, 4, 'L'), element("b", 2, 2, 'S')}, 16},
      {"group of a 2-byte and a 4-byte item, twice",
       {element("g", 2, 2, 'R'), element("a", 1, 2, 'S'), element("b", 1, 4, 'L')}, 12},
      {"nested groups",
       {element("outer", 2, 3, 'R'), element("inner", 3, 1, 'r'), element("a", 1, 4, 'L'),
        element("b", 1, 2, 'S')},
       28},
      {"group of count 0 covers nothing, the walk goes on behind it",
       {element("g", 0, 1, 'R'), element("a", 5, 4, 'L'), element("b", 1, 2, 'S')}, 2},
      {"bit fields: the container's size; the fields cover nothing",
       {element("bits", 3, 4, 'T'), element("f1", 0, 8, 't'), element("f2", 0, 8, 't'),
        element("f3", 0, 16, 't')},
       4},
      {"pass-over: the next record is not counted",
       {element("p", 2, 4, 'P'), element("skipped", 100, 100, 'L'), element("b", 1, 1, 'B')}, 9},
      {"pass-over as the last record", {element("a", 1, 2, 'S'), element("p", 2, 4, 'p')}, 10},
      {"type 0 ends the description",
       {element("a", 1, 4, 'L'), element("end", 9, 9, 0), element("b", 1, 8, 'D')}, 4},
      {"types from 127 end the description",
       {element("a", 1, 4, 'L'), element("end", 9, 9, 200), element("b", 1, 8, 'D')}, 4},
      {"a group reaching past the last record is malformed",
       {element("g", 1, 5, 'R'), element("a", 1, 4, 'L'), element("b", 1, 2, 'S')}, kInvalid},
      {"count x size beyond 32 bits", {element("a", 0x10000, 0x10000, 'B')}, kInvalid},
      {"a sum beyond 32 bits",
       {element("a", 1, 0x80000000u, 'B'), element("b", 1, 0x80000000u, 'B')}, kInvalid},
      {"a group beyond 32 bits",
       {element("g", 0xFFFFFFFFu, 1, 'R'), element("a", 1, 2, 'S')}, kInvalid},
      {"a huge group of nothing", {element("g", 0xFFFFFFFFu, 1, 'R'), element("a", 0, 9, 'S')}, 0},
  };
  for (const Case &c : cases) {
    // The declared size of 0 is wrong for most rows on purpose: the covered size must come from
    // the elements alone.
    Description d(c.elements, 0);
    EXPECT_EQ(data_interchange_Get_Size(&d.packet), c.covered) << c.name;
    // Rows with numbers above the serialized limit, such as a count of 0xFFFFFFFF, are checked in
    // record form only. The 0x10000 row still fits and exercises the overflow in both forms.
    if (!d.serializable()) continue;
    const Bytes stream = d.stream();
    ExactBlock block(stream);
    // This call receives no length and finds the end from the counts in the stream itself, so it
    // may only be given complete streams. The bounded reader below does get the length.
    EXPECT_EQ(data_interchange_Get_Size(block.data.get()), c.covered) << c.name << " (stream)";
    uint32_t bytes = 0;
    const bool valid = covered_size(DescriptionReader::from_stream(block.data.get(), block.size),
                                    &bytes);
    EXPECT_EQ(valid ? bytes : kInvalid, c.covered) << c.name << " (bounded stream)";
  }
  EXPECT_EQ(data_interchange_Get_Size(nullptr), kInvalid);
}

TEST(DataInterchangeSize, TestSizeComparesWithTheDeclaredSize) {
  struct Case {
    const char *name;
    std::vector<data_interchange_Format_Element> elements;
    uint32_t declared;
    int32_t result;
  };
  // The group row that wraps computes 0x40000000 x 4 = 2^32, which is 0 in 32 bits and would equal
  // the declared 0. The malformed row declares the very value that the size call returns for
  // failure, so comparing the two numbers without checking for failure first would wrongly report
  // a match.
  const Case cases[] = {
      {"equal", {element("a", 3, 4, 'L')}, 12, 1},
      {"declared larger", {element("a", 3, 4, 'L')}, 13, 0},
      {"declared smaller", {element("a", 3, 4, 'L')}, 11, 0},
      // Summed in 32 bits this would wrap to exactly the declared 0.
      {"a covered size that wraps is not equal to a small one",
       {element("a", 0x10000, 0x10000, 'B')}, 0, 0},
      {"wraps to the declared size through a group",
       {element("g", 0x40000000u, 1, 'R'), element("a", 1, 4, 'L')}, 0, 0},
      {"malformed does not match 0xFFFFFFFF",
       {element("g", 1, 9, 'R'), element("a", 1, 4, 'L')}, 0xFFFFFFFFu, 0},
      {"declared 256", {element("g", 64, 1, 'R'), element("a", 1, 4, 'L')}, 256, 1},
  };
  for (const Case &c : cases) {
    Description d(c.elements, c.declared);
    EXPECT_EQ(data_interchange_Test_Size(&d.packet), c.result) << c.name;
    if (!d.serializable()) continue;
    ExactBlock block(d.stream());
    EXPECT_EQ(data_interchange_Test_Size(block.data.get()), c.result) << c.name << " (stream)";
  }
  EXPECT_EQ(data_interchange_Test_Size(nullptr), 0);
}

TEST(DataInterchangeSize, DeclaredSize256ReadsFromTheSerializedHeader) {
  // 256 encodes as 0x41 0x00. The zero second byte matters: a reader that dropped it, or took it
  // for the end of something, would get a wrong declared size.
  Description d({element("a", 64, 4, 'L')}, 256, "p");
  const Bytes stream = d.stream();
  // marker, "p\0", count 1, declared size 256 as 0x41 0x00
  ASSERT_GE(stream.size(), 6u);
  EXPECT_EQ(Bytes(stream.begin(), stream.begin() + 6), (Bytes{0xFF, 'p', 0, 0x01, 0x41, 0x00}));
  ExactBlock block(stream);
  EXPECT_EQ(data_interchange_Test_Size(block.data.get()), 1);

  Bytes payload(256);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i);
  Bytes by_record = payload;
  Bytes by_stream = payload;
  // Sender 1 and receiver 0 differ in byte order, so each 4-byte item is reversed: bytes 0 1 2 3
  // become 3 2 1 0. That is why the first byte ends up as 3 and the fourth as 0.
  EXPECT_EQ(data_interchange_Process_Packet(&d.packet, by_record.data(), 256, 1, 0), 1);
  EXPECT_EQ(data_interchange_Process_Packet(block.data.get(), by_stream.data(), 256, 1, 0), 1);
  EXPECT_EQ(by_record, by_stream);
  EXPECT_EQ(by_record[0], 3);
  EXPECT_EQ(by_record[3], 0);
}

// ---- conversion ------------------------------------------------------------

TEST(DataInterchangeSwap, SwapEndianTable) {
  struct Case {
    Bytes in;
    uint32_t item_size;
    Bytes out;
  };
  // Only items of 2, 4 and 8 bytes are reversed. Other nonzero sizes leave the data as it is and
  // still count as success, and so does a buffer too short for one whole item.
  const Case cases[] = {
      {{1, 2, 3, 4, 5}, 2, {2, 1, 4, 3, 5}},  // the trailing byte is no whole item
      {{1, 2, 3, 4, 5, 6, 7, 8}, 4, {4, 3, 2, 1, 8, 7, 6, 5}},
      {{1, 2, 3, 4, 5, 6, 7, 8, 9}, 8, {8, 7, 6, 5, 4, 3, 2, 1, 9}},
      {{1, 2, 3, 4, 5, 6}, 3, {1, 2, 3, 4, 5, 6}},
      {{1, 2, 3}, 4, {1, 2, 3}},
      {{1, 2}, 1, {1, 2}},
  };
  for (const Case &c : cases) {
    ExactBlock block(c.in);
    EXPECT_EQ(data_interchange_Swap_Endian(block.data.get(), static_cast<uint32_t>(block.size),
                                           c.item_size),
              1);
    EXPECT_EQ(block.contents(), c.out) << c.item_size;
  }
  uint8_t data[4] = {1, 2, 3, 4};
  // An item size of 0 is an error, unlike the unsupported size 3. A null pointer is an error only
  // when there are bytes to convert; with length 0 the call succeeds.
  EXPECT_EQ(data_interchange_Swap_Endian(data, 4, 0), -1);
  EXPECT_EQ(data_interchange_Swap_Endian(nullptr, 4, 2), -1);
  EXPECT_EQ(data_interchange_Swap_Endian(nullptr, 0, 2), 1);
}

// One payload with its expected bytes and result. Bit 0 of the sender and receiver values selects
// the byte order and bit 1 the bit-field order, so 1 to 0 swaps bytes, 2 to 0 mirrors fields and 3
// to 0 does both. The expected bytes matter for failing rows too, since a failure can leave the
// payload partly converted.
struct ConversionCase {
  const char *name;
  std::vector<data_interchange_Format_Element> elements;
  uint8_t sender;
  uint8_t receiver;
  Bytes in;
  Bytes out;
  int32_t result;
};

// Runs one case through three routes: the packet record, the exported call on a stream, and the
// internal call with a bounded reader. All must give the same bytes and result. The case must be
// serializable, because stream() is called without asking first.
void check_conversion(const ConversionCase &c) {
  Description d(c.elements, 0);
  // Packet record form.
  ExactBlock by_record(c.in);
  EXPECT_EQ(data_interchange_Process_Packet(&d.packet, by_record.data.get(),
                                            static_cast<uint32_t>(by_record.size), c.sender,
                                            c.receiver),
            c.result)
      << c.name;
  EXPECT_EQ(by_record.contents(), c.out) << c.name;
  // Serialized form, read through the exported call and bounded.
  for (bool names : {true, false}) {
    ExactBlock description(d.stream(names));
    // Conversion works in place, so each route starts from its own fresh copy of the input.
    ExactBlock by_stream(c.in);
    EXPECT_EQ(data_interchange_Process_Packet(description.data.get(), by_stream.data.get(),
                                              static_cast<uint32_t>(by_stream.size), c.sender,
                                              c.receiver),
              c.result)
        << c.name << " (stream)";
    EXPECT_EQ(by_stream.contents(), c.out) << c.name << " (stream)";
    ExactBlock bounded(c.in);
    EXPECT_EQ(process_payload(DescriptionReader::from_stream(description.data.get(),
                                                             description.size),
                              bounded.data.get(), static_cast<uint32_t>(bounded.size), c.sender,
                              c.receiver),
              c.result)
        << c.name << " (bounded stream)";
    EXPECT_EQ(bounded.contents(), c.out) << c.name << " (bounded stream)";
  }
}

TEST(DataInterchangeProcess, ConversionTable) {
  // Mirroring example: 0xB9 is 101 11001 in binary, so the fields read from the top are 5 (3 bits)
  // and 25 (5 bits). Placed from the bottom they give 5 + 25 x 8 = 205 = 0xCD. With both orders
  // different, bytes A1 23 form 0xA123 with fields 0xA and 0x123; placed from the bottom that is
  // 0x123A, stored low byte first as 3A 12. In the last row the -1 comes after the group's only
  // record was converted, so bytes 3 and 4 are already exchanged.
  const ConversionCase cases[] = {
      {"three 4-byte items between byte orders",
       {element("a", 3, 4, 'L')}, 1, 0,
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12},
       {4, 3, 2, 1, 8, 7, 6, 5, 12, 11, 10, 9}, 1},
      {"3-byte items are left unchanged",
       {element("a", 2, 3, 'X')}, 1, 0, {1, 2, 3, 4, 5, 6}, {1, 2, 3, 4, 5, 6}, 1},
      {"2- and 8-byte items",
       {element("s", 1, 2, 'S'), element("d", 1, 8, 'D')}, 0, 1,
       {1, 2, 1, 2, 3, 4, 5, 6, 7, 8}, {2, 1, 8, 7, 6, 5, 4, 3, 2, 1}, 1},
      {"identical formats leave the payload unchanged",
       {element("a", 3, 4, 'L'), element("bits", 1, 1, 'T'), element("f", 0, 3, 't'),
        element("g", 0, 5, 't')},
       3, 3, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0xB9},
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0xB9}, 1},
      {"bit fields 3 and 5 mirrored from the most significant end",
       {element("bits", 2, 1, 'T'), element("f", 0, 3, 't'), element("g", 0, 5, 't')}, 2, 0,
       {0xB9}, {0xCD}, 1},
      {"bit fields mirrored back from the least significant end",
       {element("bits", 2, 1, 'T'), element("f", 0, 3, 't'), element("g", 0, 5, 't')}, 0, 2,
       {0xCD}, {0xB9}, 1},
      {"bits not covered by a field become 0",
       {element("bits", 1, 1, 'T'), element("f", 0, 3, 't')}, 2, 0, {0xBF}, {0x05}, 1},
      {"a 2-byte container swapped, then mirrored",
       {element("bits", 2, 2, 'T'), element("hi", 0, 4, 't'), element("lo", 0, 12, 't')}, 3, 0,
       {0xA1, 0x23}, {0x3A, 0x12}, 1},
      {"a container only byte-swapped when the bit orders agree",
       {element("bits", 1, 4, 'T'), element("f", 0, 32, 't')}, 1, 0,
       {1, 2, 3, 4}, {4, 3, 2, 1}, 1},
      {"fields wider than the container: refused, untouched",
       {element("a", 1, 2, 'S'), element("bits", 2, 1, 'T'), element("f", 0, 5, 't'),
        element("g", 0, 5, 't')},
       3, 0, {1, 2, 0xB9}, {2, 1, 0xB9}, -1},
      {"a container of 3 bytes cannot be mirrored",
       {element("bits", 1, 3, 'T'), element("f", 0, 3, 't')}, 2, 0, {1, 2, 3}, {1, 2, 3}, -1},
      {"group: 2-byte and 4-byte items, twice",
       {element("g", 2, 2, 'R'), element("a", 1, 2, 'S'), element("b", 1, 4, 'L')}, 1, 0,
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12},
       {2, 1, 6, 5, 4, 3, 8, 7, 12, 11, 10, 9}, 1},
      {"group of count 0 is stepped over",
       {element("g", 0, 1, 'R'), element("a", 1, 2, 'S'), element("b", 1, 4, 'L')}, 1, 0,
       {1, 2, 3, 4, 5, 6}, {4, 3, 2, 1, 5, 6}, 1},
      {"pass-over: the next record converts nothing",
       {element("p", 1, 4, 'P'), element("skipped", 1, 2, 'S'), element("b", 1, 2, 'S')}, 1, 0,
       {1, 2, 3, 4, 5, 6}, {4, 3, 2, 1, 6, 5}, 1},
      {"an item size of 0 stops; what came before stays converted",
       {element("a", 1, 2, 'S'), element("zero", 1, 0, 'L'), element("b", 1, 2, 'S')}, 1, 0,
       {1, 2, 3, 4}, {2, 1, 3, 4}, -1},
      {"an end type stops the conversion",
       {element("a", 1, 2, 'S'), element("end", 0, 0, 0), element("b", 1, 2, 'S')}, 1, 0,
       {1, 2, 3, 4}, {2, 1, 3, 4}, 1},
      {"a payload shorter than its description: converted up to its end only",
       {element("a", 4, 4, 'L')}, 1, 0, {1, 2, 3, 4, 5, 6, 7}, {4, 3, 2, 1, 5, 6, 7}, -1},
      {"a group running past the payload stops inside it",
       {element("g", 3, 1, 'R'), element("a", 1, 2, 'S')}, 1, 0,
       {1, 2, 3, 4, 5}, {2, 1, 4, 3, 5}, -1},
      {"bit fields past the payload", {element("a", 1, 2, 'S'), element("bits", 1, 4, 'T')}, 1,
       0, {1, 2, 3}, {2, 1, 3}, -1},
      {"a payload longer than the description keeps its tail",
       {element("a", 1, 2, 'S')}, 1, 0, {1, 2, 3, 4}, {2, 1, 3, 4}, 1},
      {"a malformed group is refused",
       {element("a", 1, 2, 'S'), element("g", 1, 4, 'R'), element("b", 1, 2, 'S')}, 1, 0,
       {1, 2, 3, 4}, {2, 1, 4, 3}, -1},
  };
  for (const ConversionCase &c : cases) check_conversion(c);
}

TEST(DataInterchangeProcess, RefusesNullArgumentsAndEmptyPayloads) {
  Description d({element("a", 1, 2, 'S')}, 2);
  uint8_t data[2] = {1, 2};
  EXPECT_EQ(data_interchange_Process_Packet(nullptr, data, 2, 1, 0), -1);
  EXPECT_EQ(data_interchange_Process_Packet(&d.packet, nullptr, 2, 1, 0), -1);
  // A length of 0 fails here because the description still expects 2 bytes.
  EXPECT_EQ(data_interchange_Process_Packet(&d.packet, data, 0, 1, 0), -1);
  Description empty({}, 0);
  // With no elements there is nothing to convert, so a null payload of length 0 is a success. The
  // null check therefore has to depend on the length.
  EXPECT_EQ(data_interchange_Process_Packet(&empty.packet, nullptr, 0, 1, 0), 1);
}

TEST(DataInterchangeProcess, DeepNestingIsRefusedWithoutRecursingWithoutLimit) {
  constexpr uint32_t kDepth = 5000;
  std::vector<data_interchange_Format_Element> elements;
  // Group i spans the kDepth - i records behind it, so each group contains all later ones and the
  // single item sits 5000 levels down. With one pass per group the total would be 2 bytes, equal
  // to the declared size, so the depth is the only reason for a refusal.
  for (uint32_t i = 0; i < kDepth; ++i) elements.push_back(element("g", 1, kDepth - i, 'R'));
  elements.push_back(element("a", 1, 2, 'S'));
  Description d(elements, 2);
  EXPECT_EQ(data_interchange_Get_Size(&d.packet), 0xFFFFFFFFu);
  EXPECT_EQ(data_interchange_Test_Size(&d.packet), 0);
  uint8_t data[2] = {1, 2};
  EXPECT_EQ(data_interchange_Process_Packet(&d.packet, data, 2, 1, 0), -1);

  // Nesting up to the limit is fine.
  std::vector<data_interchange_Format_Element> shallow;
  // Builds exactly kMaxGroupDepth nested groups around one item, so the limit itself still counts
  // as allowed.
  for (int i = 0; i < kMaxGroupDepth; ++i)
    shallow.push_back(element("g", 1, static_cast<uint32_t>(kMaxGroupDepth - i), 'R'));
  shallow.push_back(element("a", 1, 2, 'S'));
  Description ok(shallow, 2);
  EXPECT_EQ(data_interchange_Test_Size(&ok.packet), 1);
  // Reuses the payload from the refused call. The swapped result of 2 in the first byte is only
  // possible if that call left the bytes as 1, 2.
  EXPECT_EQ(data_interchange_Process_Packet(&ok.packet, data, 2, 1, 0), 1);
  EXPECT_EQ(data[0], 2);
}

TEST(DataInterchangeProcess, HugeCountsEndWithThePayload) {
  uint8_t data[16] = {};
  struct Case {
    const char *name;
    std::vector<data_interchange_Format_Element> elements;
    uint8_t sender;
    int32_t result;
  };
  // These rows must finish quickly, so the work has to be bounded by the 16-byte payload and not
  // by the counts. Two-byte passes run out after 8 of them, and passes that cover nothing have to
  // be skipped, since the nested row would otherwise need about 2^64. A run longer than the
  // payload fails even when nothing is swapped, while zero-size items fail only when a swap is
  // needed.
  const Case cases[] = {
      {"4 billion items swapped", {element("a", 0xFFFFFFFFu, 4, 'L')}, 1, -1},
      {"4 billion items not swapped", {element("a", 0xFFFFFFFFu, 4, 'L')}, 0, -1},
      {"4 billion passes over fields that cover nothing",
       {element("g", 0xFFFFFFFFu, 1, 'R'), element("f", 0, 3, 't')}, 3, 1},
      {"4 billion passes of nested empty groups",
       {element("g", 0xFFFFFFFFu, 2, 'R'), element("h", 0xFFFFFFFFu, 1, 'R'),
        element("a", 0, 4, 'L')},
       1, 1},
      {"4 billion passes of 2 bytes", {element("g", 0xFFFFFFFFu, 1, 'R'), element("a", 1, 2, 'S')},
       1, -1},
      {"4 billion zero-size items with the orders agreeing", {element("a", 0xFFFFFFFFu, 0, 'L')}, 0,
       1},
  };
  for (const Case &c : cases) {
    Description d(c.elements, 0);
    EXPECT_EQ(data_interchange_Process_Packet(&d.packet, data, sizeof data, c.sender, 0), c.result)
        << c.name;
  }
}

// ---- bounded random inputs ---------------------------------------------------

// Random structured descriptions: every type the walk knows, counts and sizes
// that are mostly small and sometimes extreme.
std::vector<data_interchange_Format_Element> random_elements(std::mt19937 &random) {
  static const uint8_t kTypes[] = {'L', 'S', 'D', 'B', 'X', 'R', 'r', 'T', 't',
                                   'P', 'p', 0,   200, 'L', 'S', 'T'};
  static const uint32_t kExtremes[] = {0, 1, 2, 4, 8, 0xFFFFFFFFu, 0x7FFFFFFFu, 0x10000};
  std::vector<data_interchange_Format_Element> elements(random() % 12);
  for (auto &e : elements) {
    e = element("e", random() % 5, random() % 9, kTypes[random() % sizeof kTypes]);
    // One record in 16 gets an extreme count, and independently one in 16 an extreme size, so most
    // descriptions stay small enough to reach the conversion itself.
    if (random() % 16 == 0) e.count = kExtremes[random() % 8];
    if (random() % 16 == 0) e.size = kExtremes[random() % 8];
    if (e.type == 't') e.count = 0;
    // About half of the groups get a span of 0 to 3 records. With larger spans most would reach
    // past the end of such short lists and be refused as malformed.
    if ((e.type == 'R' || e.type == 'r') && random() % 2) e.size = random() % 4;
  }
  return elements;
}

TEST(DataInterchangeRandom, StructuredDescriptionsStayInsideThePayload) {
  std::mt19937 random(2114);
  for (int round = 0; round < 20000; ++round) {
    Description d(random_elements(random), 0);
    Bytes payload_bytes(random() % 40);
    for (uint8_t &b : payload_bytes) b = static_cast<uint8_t>(random());
    // The values 0 to 3 cover the four combinations of byte order and bit-field order.
    const auto sender = static_cast<uint8_t>(random() % 4);
    const auto receiver = static_cast<uint8_t>(random() % 4);

    ExactBlock by_record(payload_bytes);
    const int32_t result =
        data_interchange_Process_Packet(&d.packet, by_record.data.get(),
                                        static_cast<uint32_t>(by_record.size), sender, receiver);
    // Either result is acceptable for a random description. The point is that the call returns one
    // of the two and stays inside the exact-size block.
    ASSERT_TRUE(result == 1 || result == -1);
    // Equal formats must leave the payload untouched even when the description is malformed or
    // does not fit.
    if (sender == receiver) {
      ASSERT_EQ(by_record.contents(), payload_bytes);
    }
    if (!d.serializable()) continue;
    // The serialized form reads and converts the same.
    ExactBlock description(d.stream());
    ExactBlock by_stream(payload_bytes);
    ASSERT_EQ(process_payload(DescriptionReader::from_stream(description.data.get(),
                                                             description.size),
                              by_stream.data.get(), static_cast<uint32_t>(by_stream.size), sender,
                              receiver),
              result)
        << "round " << round;
    // Compares the bytes after failures as well: both forms have to stop at the same place, not
    // just return the same result.
    ASSERT_EQ(by_stream.contents(), by_record.contents()) << "round " << round;
    ASSERT_EQ(data_interchange_Get_Size(description.data.get()),
              data_interchange_Get_Size(&d.packet));
  }
}

TEST(DataInterchangeRandom, ConvertingThereAndBackRestoresThePayload) {
  std::mt19937 random(7);
  int converted = 0;
  for (int round = 0; round < 5000; ++round) {
    // Runs and bit-field containers whose fields fill them exactly, possibly
    // inside a group.
    std::vector<data_interchange_Format_Element> elements;
    const bool grouped = random() % 2 == 0;
    // The span is unknown until the parts have been generated, so it starts as 0 and is filled in
    // after the loop.
    if (grouped) elements.push_back(element("g", 1 + random() % 3, 0, 'R'));
    const uint32_t parts = 1 + random() % 4;
    for (uint32_t i = 0; i < parts; ++i) {
      if (random() % 2) {
        static const uint32_t kSizes[] = {1, 2, 3, 4, 8};
        elements.push_back(element("run", random() % 4, kSizes[random() % 5], 'L'));
      } else {
        static const uint32_t kContainers[] = {1, 2, 4, 8};
        const uint32_t size = kContainers[random() % 4];
        // Counts the bits still without a field. Each width is capped at what is left, so the
        // fields fill the container exactly. This is needed for the round trip: bits outside any
        // field become 0 and could not be restored.
        uint32_t left = size * 8;
        std::vector<data_interchange_Format_Element> fields;
        while (left > 0) {
          const uint32_t width = std::min<uint32_t>(left, 1 + random() % 13);
          fields.push_back(element("f", 0, width, 't'));
          left -= width;
        }
        // The container's count is the number of field records behind it, so the fields are
        // collected first and appended right after the container.
        elements.push_back(element("bits", static_cast<uint32_t>(fields.size()), size, 'T'));
        elements.insert(elements.end(), fields.begin(), fields.end());
      }
    }
    if (grouped) elements[0].size = static_cast<uint32_t>(elements.size() - 1);
    Description d(elements, 0);
    const uint32_t covered = data_interchange_Get_Size(&d.packet);
    ASSERT_NE(covered, 0xFFFFFFFFu);
    // The payload is exactly as long as the covered size, so both conversions must return 1 and
    // not run out of bytes. If all runs have count 0, this is an empty payload.
    Bytes original(covered);
    for (uint8_t &b : original) b = static_cast<uint8_t>(random());
    const auto a = static_cast<uint8_t>(random() % 4);
    const auto b = static_cast<uint8_t>(random() % 4);
    ExactBlock payload(original);
    ASSERT_EQ(data_interchange_Process_Packet(&d.packet, payload.data.get(), covered, a, b), 1);
    if (payload.contents() != original) ++converted;
    // Exchanging sender and receiver must undo the first conversion, including the mirrored bit
    // fields.
    ASSERT_EQ(data_interchange_Process_Packet(&d.packet, payload.data.get(), covered, b, a), 1);
    ASSERT_EQ(payload.contents(), original) << "round " << round << " " << int(a) << "->"
                                            << int(b);
  }
  // Guards against a test that passes without converting anything: about a quarter of the rounds
  // draw equal formats, and 1-byte or 3-byte runs do not change either.
  EXPECT_GT(converted, 1000);
}

// Random bytes and damaged streams, each in a block of exactly its size: the
// bounded reader never goes past it, and whatever passes the gate is read the
// same by the unbounded exported calls.
TEST(DataInterchangeRandom, SerializedReaderStaysInsideItsInput) {
  std::mt19937 random(3461);
  std::vector<Bytes> seeds;
  while (seeds.size() < 50) {
    // The declared size is drawn independently of the elements, so most seeds declare a size they
    // do not cover. That does not stop them from passing Test_Stream.
    Description d(random_elements(random), static_cast<uint32_t>(random() % 64));
    if (d.serializable()) seeds.push_back(d.stream(random() % 2 == 0));
  }
  int accepted = 0;
  for (int round = 0; round < 30000; ++round) {
    Bytes input;
    if (round % 3 == 0) {
      input.resize(random() % 64);
      for (uint8_t &b : input) b = static_cast<uint8_t>(random());
      // Plain random bytes would rarely begin with the 0xFF marker and would be turned away at
      // once. Forcing it in half of these inputs takes the reader further into the header.
      if (!input.empty() && random() % 2) input[0] = 0xFF;
    } else {
      input = seeds[random() % seeds.size()];
      const uint32_t flips = 1 + random() % 4;
      // Flips one to four single bits of a valid stream, so most of its structure survives and the
      // damage lands in names, numbers or types. Two flips can hit the same bit and cancel out.
      for (uint32_t i = 0; i < flips && !input.empty(); ++i)
        input[random() % input.size()] ^= static_cast<uint8_t>(1u << (random() % 8));
      if (random() % 4 == 0 && !input.empty()) input.resize(random() % input.size());
    }
    ExactBlock block(input);
    const DescriptionReader reader = DescriptionReader::from_stream(block.data.get(), block.size);
    uint32_t bounded_size = 0;
    const bool measured = covered_size(reader, &bounded_size);
    Bytes payload_bytes(random() % 48);
    for (uint8_t &b : payload_bytes) b = static_cast<uint8_t>(random());
    ExactBlock payload(payload_bytes);
    const auto sender = static_cast<uint8_t>(random() % 4);
    // Runs on each input, accepted or not, since the bounded reader has to cope with arbitrary
    // bytes by itself.
    const int32_t bounded_result = process_payload(
        reader, payload.data.get(), static_cast<uint32_t>(payload.size), sender, 0);
    ASSERT_TRUE(bounded_result == 1 || bounded_result == -1);

    // The exported calls below get no stream length, so they may only run after Test_Stream has
    // accepted the block. Moving them out of this branch would let them read past the end of
    // damaged input.
    if (data_interchange_Test_Stream(block.data.get(), static_cast<uint32_t>(block.size)) == 1) {
      ++accepted;
      ASSERT_TRUE(reader.check_records());
      ASSERT_EQ(data_interchange_Get_Size(block.data.get()), measured ? bounded_size : 0xFFFFFFFFu);
      // Starts again from the original payload bytes, because the bounded call has already
      // converted its own block in place.
      ExactBlock again(payload_bytes);
      ASSERT_EQ(data_interchange_Process_Packet(block.data.get(), again.data.get(),
                                                static_cast<uint32_t>(again.size), sender, 0),
                bounded_result);
      ASSERT_EQ(again.contents(), payload.contents());
    }
  }
  // Makes sure the comparison inside the branch really ran: more than 1000 of the 30000 inputs
  // must have been accepted.
  EXPECT_GT(accepted, 1000);
}

}  // namespace
