/*
 * Builds the replies and step scripts of a scripted SOCKS proxy: each reply builder packs small
 * integers into a QByteArray through Bytes, and each GrantAndRelay script pairs Expect steps sized
 * to the client's requests with those replies, then ends in a relay.
 */
#include "tests/support/ScriptedSocksProxy.h"

namespace testsupport {

QByteArray Bytes(std::initializer_list<int> values) {
  QByteArray out;
  for (int v : values) out += static_cast<char>(v);
  return out;
}

QByteArray Socks5MethodReply(int method) { return Bytes({5, method}); }

QByteArray Socks5AuthenticationReply(int status) { return Bytes({1, status}); }

QByteArray Socks5ConnectReply(int code) { return Bytes({5, code, 0, 1, 127, 0, 0, 1, 0, 0}); }

QByteArray Socks4Reply(int code) { return Bytes({0, code, 0, 0, 0, 0, 0, 0}); }

std::vector<ScriptStep> Socks5GrantAndRelay(int port) {
  // Expect(3) takes a version-5 greeting that offers one method; Expect(10) takes a CONNECT to an
  // IPv4 address (4 header bytes, 4 address bytes, 2 port bytes).
  return {ScriptStep::Expect(3), ScriptStep::SendBytes(Socks5MethodReply(0)), ScriptStep::Expect(10),
          ScriptStep::SendBytes(Socks5ConnectReply(0)), ScriptStep::RelayTo(port)};
}

std::vector<ScriptStep> Socks4GrantAndRelay(std::size_t requestSize, int port) {
  return {ScriptStep::Expect(requestSize), ScriptStep::SendBytes(Socks4Reply(90)), ScriptStep::RelayTo(port)};
}

std::vector<ScriptStep> Socks4GrantAndRelayToRequestedPort(std::size_t requestSize) {
  // A SOCKS 4 request: version, command, then the port.
  return {ScriptStep::Expect(requestSize), ScriptStep::SendBytes(Socks4Reply(90)),
          ScriptStep::RelayToRequestedPort(2)};
}

}  // namespace testsupport
