#pragma once

#include <QByteArray>

#include <cstddef>
#include <initializer_list>
#include <vector>

#include "tests/support/ScriptedServer.h"

namespace testsupport {

// A scripted SOCKS proxy is a ScriptedServer whose scripts read the client's
// requests (Expect steps of their exact sizes) and answer with the bytes
// below; a granting script ends in RelayTo, so the tunnel reaches a real server.

// The bytes of values, e.g. Bytes({5, 0}).
QByteArray Bytes(std::initializer_list<int> values);

// SOCKS 5 method selection: {5, method}.
QByteArray Socks5MethodReply(int method);
// SOCKS 5 user name/password verdict: {1, status}.
QByteArray Socks5AuthenticationReply(int status);
// SOCKS 5 connect reply with reply code `code` and bound address 127.0.0.1:0.
QByteArray Socks5ConnectReply(int code);
// SOCKS 4 reply with reply code `code` (90 grants).
QByteArray Socks4Reply(int code);

// A SOCKS 5 proxy without authentication that grants a CONNECT to an IPv4
// address and relays to 127.0.0.1:port.
std::vector<ScriptStep> Socks5GrantAndRelay(int port);
// A SOCKS 4 or 4A proxy that reads a request of requestSize bytes, grants it
// and relays to 127.0.0.1:port.
std::vector<ScriptStep> Socks4GrantAndRelay(std::size_t requestSize, int port);
// The same, relaying to 127.0.0.1 on the port the request names.
std::vector<ScriptStep> Socks4GrantAndRelayToRequestedPort(std::size_t requestSize);

}  // namespace testsupport
