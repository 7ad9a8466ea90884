// CMessage: a derived class's own fields are the message data, in both
// widths; a size below the CMessage part makes no message.
#include <gtest/gtest.h>

#include <cstring>

#include "api/classes/classes_fixture.hpp"
#include "router/router_fixture.hpp"

namespace {

using classes_test::handle_of;

// Shows that a class derived from CMessage carries its own fields as the message data. Position
// hands its full size to the base class, which leaves its own part out and treats the rest as
// data, so x and y can be written directly, sent, and read from a received object. TooSmall and
// OverBuffer cover the other ways to construct: a size that cannot hold the base part, and a
// buffer supplied by the caller.
class Position : public CMessage {
 public:
  // The size passed is that of the whole object. The base part is taken off, which leaves 8 bytes
  // for the two fields.
  explicit Position(uint32_t label) : CMessage(sizeof(Position), label, 3) {}
  uint32_t x = 0;
  uint32_t y = 0;
};

class TooSmall : public CMessage {
 public:
  explicit TooSmall(uint32_t size) : CMessage(size, 1, 0) {}
};

// With a buffer, the size counts data alone and nothing is taken off it.
class OverBuffer : public CMessage {
 public:
  OverBuffer(uint32_t *buffer, uint32_t size) : CMessage(buffer, size, 9, 2) {}
};

TEST(CMessageTest, TheFieldsOfTheDerivedClassAreItsData) {
  // Rules out padding between the base part and the fields, which the 8 byte data size below
  // relies on.
  static_assert(sizeof(Position) == sizeof(CMessage) + 8);
  Position position(0x31);
  ASSERT_EQ(position.getStatus(), ZU_Status_SUCCESS);
  int status = -1;
  EXPECT_EQ(position.getDataSize(status), 8u);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(position.getLabel(status), 0x31u);
  EXPECT_EQ(position.getPriority(status), 3);
  // The data begin right behind the CMessage part: at the first field.
  EXPECT_EQ(position.getBufferAddress(status), static_cast<void *>(&position.x));
  EXPECT_EQ(reinterpret_cast<char *>(&position.x) - reinterpret_cast<char *>(&position),
            static_cast<ptrdiff_t>(sizeof(CMessage)));
  position.x = 0x11223344;
  position.y = 0x55667788;
  uint32_t data[2];
  std::memcpy(data, position.getBufferAddress(status), sizeof data);
  EXPECT_EQ(data[0], 0x11223344u);
  EXPECT_EQ(data[1], 0x55667788u);
}

TEST(CMessageTest, TheFieldsTravelToAnotherObjectOfTheClass) {
  router_test::TestRouter router;
  qorEndpoint sender(classes_test::name("positionSender"), 0, router, 0, 0, 4, 0, 64, 0);
  qorEndpoint receiver(classes_test::name("positionReceiver"), 0, router, 0, 0, 4, 0, 64, 0);
  ASSERT_EQ(receiver.Register(0x31, nullptr), ZU_Status_SUCCESS);
  // `in` starts with label 0, so the 0x31 read from it later must have come with the message.
  Position out(0x31), in(0);
  out.x = 17;
  // Above the signed 32-bit range, so all 32 bits have to survive the trip.
  out.y = 4000000000u;
  ASSERT_EQ(classes_test::send(sender, out), ZU_Status_SUCCESS);
  ASSERT_EQ(receiver.receive(in, 0), ZU_Status_SUCCESS);
  int status = -1;
  EXPECT_EQ(in.getDataSize(status), 8u);
  EXPECT_EQ(in.getLabel(status), 0x31u);
  EXPECT_EQ(in.x, 17u);
  EXPECT_EQ(in.y, 4000000000u);
}

TEST(CMessageTest, ASizeBelowTheMessagePartMakesNoMessage) {
  // The last entry is one byte short of the base part, the largest size that is refused.
  const uint32_t sizes[] = {0, 1, static_cast<uint32_t>(sizeof(CMessage)) - 1};
  for (uint32_t size : sizes) {
    SCOPED_TRACE(size);
    TooSmall message(size);
    EXPECT_EQ(message.getStatus(), ZU_Status_INVALID_PARAMETER);
    EXPECT_EQ(handle_of<qorMessage>(message), nullptr);
    // Starts at -1, so the check below proves that the call wrote its status.
    int status = -1;
    EXPECT_EQ(message.getDataSize(status), 0u);
    EXPECT_EQ(status, static_cast<int>(ZU_Status_PORT_ERROR));
  }
}

TEST(CMessageTest, AMessageOverACallersBufferHasTheWholeBufferAsData) {
  uint32_t buffer[4] = {1, 2, 3, 4};
  OverBuffer message(buffer, sizeof buffer);
  ASSERT_EQ(message.getStatus(), ZU_Status_SUCCESS);
  int status = -1;
  EXPECT_EQ(message.getBufferAddress(status), buffer);
  EXPECT_EQ(message.getDataSize(status), 16u);
  EXPECT_EQ(message.getLabel(status), 9u);
  EXPECT_EQ(message.getPriority(status), 2);
}

}  // namespace
