// Feeds arbitrary proxy bytes, cut into arbitrary pieces, to the SOCKS
// exchange of each level. Input: byte 0 picks the level and whether user name
// and password are offered, byte 1 seeds the cut points, the rest is what the
// proxy sends. Traps when the reader takes more than a reply needs, wants more
// than the largest reply, or ends without a clear outcome.
#include <cstddef>
#include <cstdint>

#include "platform/net/SocksNegotiation.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* input, size_t size) {
  if (size < 2) return 0;
  using platform::SocksNegotiation;
  using platform::SocksProtocol;
  const unsigned options = input[0];
  std::uint32_t seed = input[1] * 2654435761u + 1;
  const char* proxy = reinterpret_cast<const char*>(input + 2);
  const size_t length = size - 2;

  platform::SocksRequest request;
  const SocksProtocol protocols[] = {SocksProtocol::Socks4, SocksProtocol::Socks4A, SocksProtocol::Socks5,
                                     SocksProtocol::Socks5};
  request.protocol = protocols[options & 3];
  request.host = (options & 8) && request.protocol == SocksProtocol::Socks4A ? "files.test" : "10.0.0.1";
  request.port = 8080;
  request.usercode = "user";
  request.password = "fuzz-password";
  request.authenticate = (options & 4) != 0;
  if (platform::CheckSocksRequest(request) != 0) __builtin_trap();

  SocksNegotiation negotiation(request);
  negotiation.TakeOutput();
  size_t used = 0;
  while (!negotiation.Done()) {
    const size_t wanted = negotiation.BytesWanted();
    if (wanted == 0 || wanted > SocksNegotiation::kMaxReplySize) __builtin_trap();
    if (used == length) {
      negotiation.FailClosed();
      break;
    }
    seed = seed * 1103515245u + 12345u;
    size_t piece = 1 + (seed >> 16) % 300;
    if (piece > length - used) piece = length - used;
    const size_t took = negotiation.Feed(proxy + used, piece);
    if (took > wanted || took > piece || took == 0) __builtin_trap();
    used += took;
    negotiation.TakeOutput();
  }
  if (negotiation.BytesWanted() != 0) __builtin_trap();
  if (!negotiation.Granted()) {
    if (!platform::IsSocksError(negotiation.Error()) || negotiation.ErrorText().isEmpty()) __builtin_trap();
    if (negotiation.ErrorText().contains("fuzz-password")) __builtin_trap();
  }
  return 0;
}
