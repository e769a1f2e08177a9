// Plain loopback sockets of either family, for the tests that race IPv6
// against IPv4 over the made-up names of the namespace's hosts file.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

#include "platform/net/AddressList.h"

namespace netnstest {

// A loopback socket of `family` at `port` (0: any), listening or only bound;
// -1 when that fails.
inline int LoopbackSocket(int family, std::uint16_t port, bool listening) {
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_storage address{};
  socklen_t length = 0;
  if (!platform::ToSockAddr(platform::TAddress{family, family == AF_INET ? "127.0.0.1" : "::1"}, port,
                            address, length) ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || (listening && ::listen(fd, 4) != 0)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline std::uint16_t PortOf(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&address)->sin_port
                                            : reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
}

}  // namespace netnstest
