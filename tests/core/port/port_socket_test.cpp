// IPv4 UDP socket wrappers over loopback, and the last-error report.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include "qor/port.h"

namespace {

using namespace std::chrono_literals;

// A socket closed at the end of the test.
class Socket {
 public:
  // If creation fails the member can stay at the invalid value, and the destructor then skips the
  // close.
  Socket() { EXPECT_EQ(port_Socket_Create(&socket_), port_Status_SUCCESS); }
  ~Socket() {
    if (socket_ != port_Socket_INVALID) {
      EXPECT_EQ(port_Socket_Close(socket_), port_Status_SUCCESS);
    }
  }
  Socket(const Socket &) = delete;
  Socket &operator=(const Socket &) = delete;
  port_Socket_Type get() const { return socket_; }
  int fd() const { return static_cast<int>(socket_); }

  // Bound to 127.0.0.1 on a free port; the address it got.
  port_Socket_Address bind_loopback() {
    // Port 0 asks the kernel to pick a free port, so tests running side by side do not collide.
    // The chosen number is known only after the bind, which is why the address is read back.
    port_Socket_Address address{};
    EXPECT_EQ(port_Socket_Set_Address(&address, 0, "127.0.0.1"), port_Status_SUCCESS);
    EXPECT_EQ(port_Socket_Bind(socket_, &address), port_Status_SUCCESS);
    return local_address();
  }
  port_Socket_Address local_address() const {
    port_Socket_Address address{};
    socklen_t length = sizeof address;
    // The kernel writes a sockaddr_in straight into the wrapper's struct, so both need the same
    // layout; the 16-byte size is checked in the address test.
    EXPECT_EQ(getsockname(fd(), reinterpret_cast<sockaddr *>(&address), &length), 0);
    return address;
  }

 private:
  port_Socket_Type socket_ = port_Socket_INVALID;
};

TEST(PortSocket, SetAddressTakesDottedDecimalOnly) {
  struct Case {
    const char *text;
    bool taken;
    uint32_t host_order;
  } cases[] = {
      {"127.0.0.1", true, 0x7F000001u},
      {"0.0.0.0", true, 0},
      {"255.255.255.255", true, 0xFFFFFFFFu},
      {"10.20.30.40", true, 0x0A141E28u},
      {"", false, 0},
      {"localhost", false, 0},
      {"1.2.3", false, 0},
      {"1.2.3.4.5", false, 0},
      {"256.1.1.1", false, 0},
      {"0x7f.0.0.1", false, 0},
      {"127.1", false, 0},
      {" 1.2.3.4", false, 0},
      {"1.2.3.4 ", false, 0},
      {"-1.2.3.4", false, 0},
  };
  for (const Case &c : cases) {
    port_Socket_Address address;
    // The fill serves both outcomes: an accepted text must overwrite it, including the zero
    // padding, and a refused text must leave it untouched. The refused forms include "127.1" and
    // "0x7f.0.0.1", which inet_aton would accept.
    std::memset(&address, 0xA5, sizeof address);
    const port_Status result = port_Socket_Set_Address(&address, 0x1234, c.text);
    if (c.taken) {
      ASSERT_EQ(result, port_Status_SUCCESS) << c.text;
      EXPECT_EQ(address.family, AF_INET);
      EXPECT_EQ(address.port, htons(0x1234));
      EXPECT_EQ(address.address, htonl(c.host_order)) << c.text;
      for (uint8_t byte : address.zero) EXPECT_EQ(byte, 0);
    } else {
      EXPECT_EQ(result, port_Status_ERROR) << '"' << c.text << '"';
      EXPECT_EQ(address.family, 0xA5A5) << "a refused text left the address unchanged";
      EXPECT_EQ(address.address, 0xA5A5A5A5u);
    }
  }
  port_Socket_Address address{};
  EXPECT_EQ(port_Socket_Set_Address(&address, 1, nullptr), port_Status_ERROR);
  EXPECT_EQ(port_Socket_Set_Address(nullptr, 1, "1.2.3.4"), port_Status_ERROR);
  EXPECT_EQ(sizeof(port_Socket_Address), 16u);
}

TEST(PortSocket, AllocatedAddressesAreCleared) {
  port_Socket_Address *address = port_Socket_Allocate_Address();
  ASSERT_NE(address, nullptr);
  const port_Socket_Address zero{};
  EXPECT_EQ(std::memcmp(address, &zero, sizeof zero), 0);
  port_Socket_Free_Address(address);
  port_Socket_Free_Address(nullptr);
}

TEST(PortSocket, SocketsAreClosedOnExec) {
  Socket socket;
  const int flags = fcntl(socket.fd(), F_GETFD);
  ASSERT_GE(flags, 0);
  EXPECT_NE(flags & FD_CLOEXEC, 0);
  EXPECT_EQ(port_Socket_Create(nullptr), port_Status_ERROR);
}

TEST(PortSocket, DatagramsTravelOverLoopbackWithTheSendersAddress) {
  Socket receiver, sender;
  const port_Socket_Address to = receiver.bind_loopback();
  ASSERT_NE(to.port, 0);
  // Binding the sender as well fixes its port in advance, so the source address of each datagram
  // can be compared with a known value.
  const port_Socket_Address from_sender = sender.bind_loopback();

  // The empty text matters because a UDP datagram may carry no bytes: a received count of 0 is
  // then a success, not an end of stream or a timeout.
  for (const std::string &text : {std::string("hello"), std::string(), std::string(1400, 'x')}) {
    // -2 is neither a length nor the -1 stored on failure, so an output left unwritten is noticed.
    int32_t sent = -2;
    ASSERT_EQ(port_Socket_Send(sender.get(), text.data(), static_cast<uint32_t>(text.size()), &to,
                               &sent),
              port_Status_SUCCESS);
    EXPECT_EQ(sent, static_cast<int32_t>(text.size()));
    char buffer[2000];
    port_Socket_Address from{};
    int32_t received = -2;
    ASSERT_EQ(port_Socket_Receive(receiver.get(), buffer, sizeof buffer, &from, 10000, &received),
              port_Status_SUCCESS);
    ASSERT_EQ(received, static_cast<int32_t>(text.size()));
    EXPECT_EQ(std::string(buffer, static_cast<size_t>(received)), text);
    EXPECT_EQ(from.family, AF_INET);
    EXPECT_EQ(from.port, from_sender.port);
    EXPECT_EQ(from.address, htonl(INADDR_LOOPBACK));
  }
}

TEST(PortSocket, ReceiveTimesOutAndTheSocketStillSends) {
  Socket receiver, sender;
  const port_Socket_Address to = receiver.bind_loopback();
  char buffer[64];
  int32_t received = 0;
  const auto start = std::chrono::steady_clock::now();
  // The sender address is optional: null is accepted when the caller does not need it.
  EXPECT_EQ(port_Socket_Receive(receiver.get(), buffer, sizeof buffer, nullptr, 250, &received),
            port_Status_TIMEOUT);
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, 250ms);
  EXPECT_LT(waited, 10s);
  // A timeout of 0 means look once and return, not wait without limit as a zero SO_RCVTIMEO would.
  EXPECT_EQ(port_Socket_Receive(receiver.get(), buffer, sizeof buffer, nullptr, 0, &received),
            port_Status_TIMEOUT);

  int32_t sent = 0;
  // The socket sends to its own address, which shows that the earlier timeouts left it usable and
  // also queues the datagram for the next receive.
  EXPECT_EQ(port_Socket_Send(receiver.get(), "back", 4, &to, &sent), port_Status_SUCCESS);
  EXPECT_EQ(sent, 4);
  // A datagram already waiting is taken even with a timeout of 0.
  EXPECT_EQ(port_Socket_Receive(receiver.get(), buffer, sizeof buffer, nullptr, 0, &received),
            port_Status_SUCCESS);
  EXPECT_EQ(received, 4);
}

TEST(PortSocket, ADatagramLongerThanTheBufferIsReportedNotTruncated) {
  Socket receiver, sender;
  const port_Socket_Address to = receiver.bind_loopback();
  const std::string big(100, 'B');
  int32_t sent = 0;
  // Two datagrams of 100 and 5 bytes are queued for a 10-byte buffer. The first does not fit and
  // must be consumed whole, or its remaining bytes would show up in place of "small".
  ASSERT_EQ(port_Socket_Send(sender.get(), big.data(), 100, &to, &sent), port_Status_SUCCESS);
  ASSERT_EQ(port_Socket_Send(sender.get(), "small", 5, &to, &sent), port_Status_SUCCESS);

  char buffer[10];
  int32_t received = 0;
  // Cleared so that EMSGSIZE below can only come from the receive.
  errno = 0;
  EXPECT_EQ(port_Socket_Receive(receiver.get(), buffer, sizeof buffer, nullptr, 10000, &received),
            port_Status_ERROR);
  EXPECT_EQ(errno, EMSGSIZE);
  EXPECT_EQ(received, -1);
  EXPECT_EQ(port_Print_Last_Error(0, __LINE__, 0, "receive"), EMSGSIZE);
  // The long one is gone; the next comes whole.
  ASSERT_EQ(port_Socket_Receive(receiver.get(), buffer, sizeof buffer, nullptr, 10000, &received),
            port_Status_SUCCESS);
  EXPECT_EQ(std::string(buffer, static_cast<size_t>(received)), "small");
}

TEST(PortSocket, FailuresAreReported) {
  Socket first, second;
  const port_Socket_Address taken = first.bind_loopback();
  // Both sockets ask for the same address and port, and the first still holds them.
  EXPECT_EQ(port_Socket_Bind(second.get(), &taken), port_Status_ERROR);  // in use
  EXPECT_EQ(port_Socket_Bind(second.get(), nullptr), port_Status_ERROR);
  EXPECT_EQ(port_Socket_Set_Receive_Timeout(first.get(), 100), port_Status_SUCCESS);
  EXPECT_EQ(port_Socket_Set_Receive_Timeout(port_Socket_INVALID, 100), port_Status_ERROR);

  // The start value 7 would pass for a valid count, so the -1 afterwards proves that the failed
  // send stored it.
  int32_t sent = 7;
  EXPECT_EQ(port_Socket_Send(port_Socket_INVALID, "x", 1, &taken, &sent), port_Status_ERROR);
  EXPECT_EQ(sent, -1);
  EXPECT_EQ(port_Socket_Send(first.get(), "x", 1, nullptr, &sent), port_Status_ERROR);
  EXPECT_EQ(port_Socket_Send(first.get(), nullptr, 1, &taken, &sent), port_Status_ERROR);
  char buffer[4];
  int32_t received = 7;
  EXPECT_EQ(port_Socket_Receive(port_Socket_INVALID, buffer, 4, nullptr, 0, &received),
            port_Status_ERROR);
  EXPECT_EQ(received, -1);
  EXPECT_EQ(port_Socket_Close(port_Socket_INVALID), port_Status_ERROR);
}

TEST(PortSocket, StartAndStopHoldNoState) {
  EXPECT_EQ(port_Socket_Configure(), port_Status_SUCCESS);
  EXPECT_EQ(port_Socket_Destroy(), port_Status_SUCCESS);
  // A second stop in a row must succeed too, and a start must still work after it.
  EXPECT_EQ(port_Socket_Destroy(), port_Status_SUCCESS);
  EXPECT_EQ(port_Socket_Configure(), port_Status_SUCCESS);
}

TEST(PortLastError, ReturnsAndPrintsTheThreadsLastError) {
  errno = ENOENT;
  EXPECT_EQ(port_Print_Last_Error(0, 12, 0, "quiet"), ENOENT);
  // Reporting must leave errno as it was, so code that runs later can still test it.
  EXPECT_EQ(errno, ENOENT);

  testing::internal::CaptureStdout();
  // Set again after the capture begins, because redirecting stdout makes system calls that may
  // change errno.
  errno = ENOENT;
  const int32_t code = port_Print_Last_Error(1, 34, 0, "open_file");
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(code, ENOENT);
  EXPECT_EQ(printed, "Function <open_file> - Line 34 - Error code " + std::to_string(ENOENT) +
                         ": " + std::strerror(ENOENT) + "\n");

  port_Socket_Address address{};
  ASSERT_EQ(port_Socket_Set_Address(&address, 1, "not an address"), port_Status_ERROR);
  // The refused address text leaves EINVAL behind for the report, and a null function name is
  // accepted when the first argument is 0.
  EXPECT_EQ(port_Print_Last_Error(0, 0, 0, nullptr), EINVAL);
}

}  // namespace
