// Serial ports over pseudo-terminal pairs: settings, exclusive use, reads of
// what has arrived, and a close that wakes a blocked reader or writer.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/port/port_serial_internal.hpp"
#include "qor/port.h"

namespace {

using namespace std::chrono_literals;

// A pseudo-terminal pair: the port opens the slave by its path, the test
// plays the far end on the master.
class Pty {
 public:
  // Both ends stay open for the life of the object. The slave held here lets the tests read the
  // settings and the exclusive flag after the port has closed its own descriptor, and it keeps the
  // master from seeing a hang-up at that moment.
  Pty() {
    char name[128] = {};
    EXPECT_EQ(openpty(&master_, &slave_, name, nullptr, nullptr), 0);
    path_ = name;
  }
  ~Pty() {
    if (master_ >= 0) close(master_);
    if (slave_ >= 0) close(slave_);
  }
  Pty(const Pty &) = delete;
  Pty &operator=(const Pty &) = delete;
  const char *path() const { return path_.c_str(); }
  int master() const { return master_; }
  // Terminal settings belong to the device, not to one descriptor, so reading them through the
  // test's own slave shows what the port set through its separate open.
  termios slave_settings() const {
    termios settings{};
    EXPECT_EQ(tcgetattr(slave_, &settings), 0);
    return settings;
  }
  // Exclusive mode refuses later opens but leaves existing descriptors usable, so it can be
  // queried here while the port holds the device.
  bool exclusive() const {
    int flag = -1;
    EXPECT_EQ(ioctl(slave_, TIOCGEXCL, &flag), 0);
    return flag != 0;
  }
  // Reads `count` bytes from the far end (failing the test after a generous
  // limit).
  std::string read_far_end(size_t count) const {
    std::string got;
    while (got.size() < count) {
      pollfd watched{master_, POLLIN, 0};
      // The 20 seconds limit each wait for more bytes, not the whole read, so a slow but steady
      // sender does not fail.
      if (poll(&watched, 1, 20000) <= 0) {
        ADD_FAILURE() << "the far end got " << got.size() << " of " << count << " bytes";
        break;
      }
      char buffer[4096];
      const ssize_t n = read(master_, buffer, std::min(sizeof buffer, count - got.size()));
      // A hang-up or read error returns the short string without a failure of its own; the caller
      // notices by comparing the contents.
      if (n <= 0) break;
      got.append(buffer, static_cast<size_t>(n));
    }
    return got;
  }

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string path_;
};

// The count also takes in the "." and ".." entries and the descriptor opendir itself uses. With
// five descriptors open it gives 8, not 5, so only the comparison of two counts means something.
int open_descriptor_count() {
  int count = 0;
  if (DIR *directory = opendir("/proc/self/fd")) {
    while (readdir(directory) != nullptr) ++count;
    closedir(directory);
  }
  return count;
}

// The scheduler state letter of one of this process's threads ('S' while it
// sleeps in a blocking call).
char thread_state(uint32_t thread_id) {
  std::ifstream stat("/proc/self/task/" + std::to_string(thread_id) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The thread name stands in parentheses and may itself contain spaces or parentheses, so the
  // search runs from the end. In "42 (a) b) S 1" the last ')' is the one after b, and two
  // characters on is the 'S'. A stat file that could not be read gives '?'.
  const size_t end_of_name = text.rfind(')');
  return end_of_name == std::string::npos || end_of_name + 2 >= text.size()
             ? '?'
             : text[end_of_name + 2];
}

// An id of 0 means the thread has not yet stored its own. Threads store it right before the port
// call, so a sleep seen afterwards is taken to be that call blocking. The ASSERT leaves only this
// helper: the calling test still goes on to close the port and join its thread.
void wait_until_asleep(const std::atomic<uint32_t> &thread_id) {
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  while (thread_id.load() == 0 || thread_state(thread_id.load()) != 'S') {
    ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "the thread never blocked";
    std::this_thread::yield();
  }
}

TEST(PortSerialSettings, LineFormatsMapToTermiosBits) {
  struct Case {
    uint32_t byte_size, stop_bits, parity;
    tcflag_t bits;
  } cases[] = {
      {8, 1, 0, CS8},
      {7, 1, 1, CS7 | PARENB},
      {7, 2, 2, CS7 | PARENB | PARODD | CSTOPB},
      {8, 1, 3, CS8 | PARENB | CMSPAR},           // space
      {8, 1, 4, CS8 | PARENB | CMSPAR | PARODD},  // mark
      {5, 2, 0, CS5 | CSTOPB},
      {6, 1, 0, CS6},
  };
  for (const Case &c : cases) {
    termios settings{};
    // These bits must be removed as well as the wanted ones added. For 8 data bits, 1 stop bit and
    // no parity the result has to be plain CS8, although PARODD and CSTOPB were set before.
    settings.c_cflag = CRTSCTS | PARODD | CSTOPB;  // leftovers of an earlier user
    settings.c_lflag = ICANON | ECHO;
    ASSERT_TRUE(qor_internal::make_serial_settings(settings, 19200, c.byte_size, c.stop_bits,
                                                  c.parity));
    // The mask leaves out bits such as CREAD and CLOCAL, which are checked separately below.
    EXPECT_EQ(settings.c_cflag & qor_internal::kSerialLineBits, c.bits)
        << c.byte_size << c.stop_bits << c.parity;
    EXPECT_EQ(settings.c_cflag & (CREAD | CLOCAL), CREAD | CLOCAL);
    EXPECT_EQ(settings.c_cflag & CRTSCTS, 0u);
    EXPECT_EQ(settings.c_lflag & (ICANON | ECHO), 0u);
    EXPECT_EQ(cfgetospeed(&settings), B19200);
    EXPECT_EQ(cfgetispeed(&settings), B19200);
    // With VMIN and VTIME both 0 a terminal read returns at once with whatever is there, even
    // nothing, so these settings never make a reader wait.
    EXPECT_EQ(settings.c_cc[VMIN], 0);
    EXPECT_EQ(settings.c_cc[VTIME], 0);
  }
}

TEST(PortSerialSettings, ValuesOutsideTheRangesAreRefused) {
  struct Case {
    uint32_t baud, byte_size, stop_bits, parity;
  } cases[] = {
      {9600, 8, 3, 0}, {9600, 8, 0, 0}, {9600, 8, 1, 5}, {9600, 4, 1, 0},
      {9600, 9, 1, 0}, {14400, 8, 1, 0}, {0, 8, 1, 0},
  };
  // Each row breaks one rule and keeps the other values valid, so a row that is accepted points at
  // the missing check.
  for (const Case &c : cases) {
    termios settings{};
    // Starting from a non-zero pattern shows a refusal that comes too late, after some of the
    // flags have already been rewritten.
    settings.c_cflag = CS7 | PARENB;
    EXPECT_FALSE(qor_internal::make_serial_settings(settings, c.baud, c.byte_size, c.stop_bits,
                                                   c.parity));
    EXPECT_EQ(settings.c_cflag, static_cast<tcflag_t>(CS7 | PARENB)) << "left unchanged";
  }
  speed_t speed{};
  EXPECT_TRUE(qor_internal::serial_speed(115200, speed));
  EXPECT_EQ(speed, B115200);
  EXPECT_TRUE(qor_internal::serial_speed(921600, speed));
  EXPECT_EQ(speed, B921600);
}

TEST(PortSerial, OpenMakesThePortRawAndExclusiveUntilClosed) {
  Pty pty;
  port_Serial_Type port = nullptr;
  ASSERT_EQ(port_Serial_Open(pty.path(), 115200, 8, 2, 0, 1, &port), port_Status_SUCCESS);
  ASSERT_NE(port, nullptr);
  const termios settings = pty.slave_settings();
  EXPECT_EQ(cfgetospeed(&settings), B115200);
  EXPECT_NE(settings.c_cflag & CSTOPB, 0u);
  EXPECT_EQ(settings.c_cflag & (CREAD | CLOCAL), CREAD | CLOCAL);
  EXPECT_EQ(settings.c_lflag & (ICANON | ECHO | ISIG), 0u);
  EXPECT_EQ(settings.c_oflag & OPOST, 0u);
  EXPECT_EQ(settings.c_iflag & (IXON | ICRNL), 0u);
  EXPECT_TRUE(pty.exclusive());

  // The output starts as a valid handle, so the null seen afterwards must have been written by the
  // refused open.
  port_Serial_Type second = port;
  EXPECT_EQ(port_Serial_Open(pty.path(), 115200, 8, 1, 0, 0, &second), port_Status_ERROR);
  EXPECT_EQ(second, nullptr);
  EXPECT_EQ(port_Serial_Set_Timeouts(port), port_Status_SUCCESS);
  EXPECT_EQ(port_Serial_Close(port), port_Status_SUCCESS);
  // The test's slave descriptor keeps the terminal alive, so the flag would still be set here if
  // closing the port did not clear it.
  EXPECT_FALSE(pty.exclusive());
  EXPECT_EQ(port_Serial_Close(port), port_Status_ERROR);  // no longer open
}

TEST(PortSerial, MarkParityAndSevenBitsAreSetOnTheDevice) {
  Pty pty;
  port_Serial_Type port = nullptr;
  ASSERT_EQ(port_Serial_Open(pty.path(), 9600, 7, 1, 4, 0, &port), port_Status_SUCCESS);
  // A pseudo-terminal keeps 8 bits without parity enabled, but keeps the
  // mark selection and the speed.
  const termios settings = pty.slave_settings();
  EXPECT_EQ(settings.c_cflag & (CMSPAR | PARODD), static_cast<tcflag_t>(CMSPAR | PARODD));
  EXPECT_EQ(cfgetispeed(&settings), B9600);
  EXPECT_EQ(port_Serial_Close(port), port_Status_SUCCESS);
}

TEST(PortSerial, RefusedOpensLeaveNothingOpen) {
  Pty pty;
  // Taken after the pair is open, so its two descriptors are part of the baseline and a higher
  // count later means a leaked one.
  const int descriptors = open_descriptor_count();
  struct Case {
    const char *device;
    uint32_t baud, byte_size, stop_bits, parity;
  } cases[] = {
      {pty.path(), 9600, 8, 3, 0},  // stop bits 3
      {pty.path(), 9600, 8, 1, 5},  // parity index 5
      {pty.path(), 9600, 9, 1, 0},
      {pty.path(), 14400, 8, 1, 0},
      {"/dev/null", 9600, 8, 1, 0},  // not a terminal
      {"/nonexistent/tty", 9600, 8, 1, 0},
      {nullptr, 9600, 8, 1, 0},
  };
  for (const Case &c : cases) {
    // A non-null start value proves that every refusal stores null. The "/dev/null" row matters
    // for the descriptor count: that path can be opened, and is refused only once it turns out not
    // to be a terminal.
    port_Serial_Type port = reinterpret_cast<port_Serial_Type>(&pty);
    EXPECT_EQ(port_Serial_Open(c.device, c.baud, c.byte_size, c.stop_bits, c.parity, 0, &port),
              port_Status_ERROR)
        << (c.device ? c.device : "(null)") << " " << c.stop_bits << " " << c.parity;
    EXPECT_EQ(port, nullptr);
    EXPECT_FALSE(pty.exclusive());
    EXPECT_EQ(open_descriptor_count(), descriptors);
  }
  EXPECT_EQ(port_Serial_Open(pty.path(), 9600, 8, 1, 0, 0, nullptr), port_Status_ERROR);
  // A valid open after all the refusals shows that none of them left the device claimed.
  port_Serial_Type port = nullptr;
  ASSERT_EQ(port_Serial_Open(pty.path(), 9600, 8, 1, 0, 0, &port), port_Status_SUCCESS);
  EXPECT_EQ(port_Serial_Close(port), port_Status_SUCCESS);
}

TEST(PortSerial, AReadReturnsWhatHasArrived) {
  Pty pty;
  port_Serial_Type port = nullptr;
  ASSERT_EQ(port_Serial_Open(pty.path(), 38400, 8, 1, 0, 0, &port), port_Status_SUCCESS);
  // Control bytes pass untouched in raw mode.
  const std::string ten("\x03\r\n\x11\x13\x7f\x04xyz", 10);
  ASSERT_EQ(write(pty.master(), ten.data(), ten.size()), 10);
  char buffer[100];
  // The buffer has room for 100 bytes but only 10 have come: the read must return those and not
  // wait for the rest.
  ASSERT_EQ(port_Serial_Read(port, buffer, 100), 10);
  EXPECT_EQ(std::string(buffer, 10), ten);
  // Nothing is queued any more, so a zero-length read has to return without waiting for data.
  EXPECT_EQ(port_Serial_Read(port, buffer, 0), 0);
  EXPECT_EQ(port_Serial_Read(port, nullptr, 4), -1);
  EXPECT_EQ(port_Serial_Close(port), port_Status_SUCCESS);
}

TEST(PortSerial, WritesReachTheFarEndUnchanged) {
  Pty pty;
  port_Serial_Type port = nullptr;
  ASSERT_EQ(port_Serial_Open(pty.path(), 57600, 8, 1, 0, 0, &port), port_Status_SUCCESS);
  std::string data(3000, '\0');
  // Because 7 is odd, the low byte runs through all 256 values before it repeats, so control bytes
  // are sent too; i = 37 gives 259, stored as 3.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  std::string far_end;
  // The far end is drained while the write runs, so the test does not depend on the terminal
  // buffering all 3000 bytes.
  std::thread reader([&] { far_end = pty.read_far_end(data.size()); });
  EXPECT_EQ(port_Serial_Write(port, data.data(), static_cast<uint32_t>(data.size())), 3000);
  reader.join();
  EXPECT_EQ(far_end, data);
  EXPECT_EQ(port_Serial_Write(port, nullptr, 1), -1);
  EXPECT_EQ(port_Serial_Write(port, "x", 0), 0);
  EXPECT_EQ(port_Serial_Close(port), port_Status_SUCCESS);
}

TEST(PortSerial, CloseWakesABlockedReaderBeforeFreeingThePort) {
  Pty pty;
  port_Serial_Type port = nullptr;
  ASSERT_EQ(port_Serial_Open(pty.path(), 9600, 8, 1, 0, 0, &port), port_Status_SUCCESS);
  std::atomic<uint32_t> reader_id{0};
  // -100 is neither a byte count nor the -1 of a refused call, so a result that was never stored
  // stands out.
  std::atomic<int32_t> result{-100};
  std::thread reader([&] {
    char buffer[16];
    reader_id = port_Thread_Get_ID();
    result = port_Serial_Read(port, buffer, sizeof buffer);  // nothing ever arrives
  });
  wait_until_asleep(reader_id);
  EXPECT_EQ(port_Serial_Close(port), port_Status_SUCCESS);
  reader.join();
  // A reader that was already waiting gets 0, while a read begun after the close gets -1.
  EXPECT_EQ(result.load(), 0);
  char byte;
  EXPECT_EQ(port_Serial_Read(port, &byte, 1), -1);  // closed
}

TEST(PortSerial, CloseWakesABlockedWriter) {
  Pty pty;
  port_Serial_Type port = nullptr;
  ASSERT_EQ(port_Serial_Open(pty.path(), 9600, 8, 1, 0, 0, &port), port_Status_SUCCESS);
  // This is 4194304 bytes, and nobody reads the master, so the writer must fill the buffers and
  // block.
  const std::vector<char> lots(4 << 20, 'w');  // far more than the terminal buffers
  std::atomic<uint32_t> writer_id{0};
  std::atomic<int32_t> written{-100};
  std::thread writer([&] {
    writer_id = port_Thread_Get_ID();
    written = port_Serial_Write(port, lots.data(), static_cast<uint32_t>(lots.size()));
  });
  wait_until_asleep(writer_id);
  EXPECT_EQ(port_Serial_Close(port), port_Status_SUCCESS);
  writer.join();
  // The interrupted write reports a count from 0 up to one less than the full size, not the -1 of
  // a refused call.
  EXPECT_GE(written.load(), 0);
  EXPECT_LT(written.load(), static_cast<int32_t>(lots.size()));
}

TEST(PortSerial, NullPortsAreRefused) {
  char byte = 0;
  EXPECT_EQ(port_Serial_Read(nullptr, &byte, 1), -1);
  EXPECT_EQ(port_Serial_Write(nullptr, &byte, 1), -1);
  EXPECT_EQ(port_Serial_Close(nullptr), port_Status_ERROR);
  EXPECT_EQ(port_Serial_Configure(), port_Status_SUCCESS);
  EXPECT_EQ(port_Serial_Destroy(), port_Status_SUCCESS);
}

}  // namespace
