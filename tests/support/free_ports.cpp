#include "support/free_ports.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <random>
#include <stdexcept>

namespace test_ports {
namespace {

constexpr uint16_t kLowestPort = 10000;

// The first port of the kernel's ephemeral range (32768 when it cannot be read).
uint16_t ephemeral_start() {
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  unsigned first = 0;
  if (range >> first && first > kLowestPort + 1000u && first <= 65535u)
    return static_cast<uint16_t>(first);
  return 32768;
}

// A socket of the type bound to the port on every address, or -1.
int bound(int type, uint16_t port) {
  const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(port);
  if (bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

std::vector<uint16_t> free_ports(size_t count) {
  static std::mutex mutex;
  static std::mt19937 random(static_cast<uint32_t>(
      getpid() ^ std::chrono::steady_clock::now().time_since_epoch().count()));
  const std::lock_guard lock(mutex);
  std::uniform_int_distribution<int> pick(kLowestPort, ephemeral_start() - 1);
  // The sockets stay open until every port is chosen, so the ports differ.
  std::vector<int> held;
  std::vector<uint16_t> ports;
  for (int attempt = 0; ports.size() < count && attempt < 10000; ++attempt) {
    const auto port = static_cast<uint16_t>(pick(random));
    const int udp = bound(SOCK_DGRAM, port);
    if (udp < 0) continue;
    const int tcp = bound(SOCK_STREAM, port);
    if (tcp < 0) {
      close(udp);
      continue;
    }
    held.push_back(udp);
    held.push_back(tcp);
    ports.push_back(port);
  }
  for (int fd : held) close(fd);
  if (ports.size() < count) throw std::runtime_error("no free test ports");
  return ports;
}

}  // namespace test_ports
