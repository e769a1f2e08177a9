// Feeds arbitrary response bytes, cut into arbitrary pieces, through the
// response handling of a THttpCli on a fake socket whose events are fired by
// hand. Input: byte 0 holds the options below, byte 1 seeds the cut points,
// the rest is the response (after an optional canned start).
#include <QCoreApplication>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "http/HttpProt.h"
#include "platform/MessageWait.h"
#include "platform/Stream.h"
#include "platform/WSocket.h"

namespace {

// A socket that connects nowhere: the harness decides when lookups, connects,
// data and closes happen, and Receive hands out the current piece.
class FakeSocket : public platform::TWSocket {
 public:
  void DnsLookup(const QByteArray&) override { lookupPending = true; }
  void CancelLookup() override { lookupPending = false; }
  void Connect() override { connectPending = true; }
  std::int64_t Send(const void*, std::int64_t len) override { return open ? len : -1; }
  std::int64_t SendStr(const QByteArray& s) override { return Send(s.constData(), s.size()); }
  void BufferForSend(const void*, std::int64_t) override {}
  std::int64_t Receive(void* buffer, std::int64_t size) override {
    if (!open || pos >= len) return -1;
    const std::int64_t n = std::min<std::int64_t>(size, static_cast<std::int64_t>(len - pos));
    std::memcpy(buffer, data + pos, static_cast<size_t>(n));
    pos += static_cast<size_t>(n);
    return n;
  }
  void Close() override { End(); }
  void Abort() override {
    lookupPending = connectPending = false;
    End();
  }
  void DeferredClose() override { closePending = true; }
  void Shutdown(int) override {}
  void Pause() override {}
  void Resume() override {}
  void PumpMessages() override { platform::ProcessAllPending(); }

  void End() {
    closePending = false;
    if (!open) return;
    open = false;
    if (OnSessionClosed) OnSessionClosed(this, 0);
  }

  bool lookupPending = false;
  bool connectPending = false;
  bool closePending = false;
  bool open = false;
  const char* data = nullptr;
  size_t len = 0;
  size_t pos = 0;
};

const char* const kStarts[] = {
    "",
    "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n",
    "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
    "HTTP/1.0 302 Found\r\nLocation: /next\r\n",
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  static QCoreApplication* app = new QCoreApplication(*argc, *argv);
  (void)app;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* input, size_t size) {
  if (size < 2) return 0;
  const unsigned options = input[0];
  std::uint32_t seed = input[1] * 2654435761u + 1;
  const QByteArray response =
      QByteArray(kStarts[(options >> 3) & 3]) +
      QByteArray(reinterpret_cast<const char*>(input + 2), static_cast<int>(size - 2));

  auto owned = std::make_unique<FakeSocket>();
  FakeSocket* socket = owned.get();
  auto cli = std::make_unique<http::THttpCli>(std::move(owned));
  cli->SetURL("http://fuzz.test/dir/file.bin");
  if (options & 2) cli->SetRequestVer("1.1");
  cli->SetFollowRelocation((options & 4) != 0);
  if (options & 0x20) cli->SetProxy("proxy.test:3128");
  // Credentials for both sides, so that 401 and 407 challenges are answered.
  cli->SetUsername("user");
  cli->SetPassword("password");
  cli->SetProxyUsername("proxyuser");
  cli->SetProxyPassword("proxypassword");
  platform::TMemoryStream stream;
  if (!(options & 0x40)) cli->SetRcvdStream(&stream);
  std::int64_t delivered = 0;
  cli->OnDocData = [&](http::THttpCli* c, const char*, std::int64_t n) {
    delivered += n;
    if ((options & 0x80) && delivered > 64) c->Abort();
  };
  bool done = false;
  cli->OnRequestDone = [&](http::THttpCli*, http::THttpRequest, int) { done = true; };
  if (options & 1) {
    cli->HeadAsync();
  } else {
    cli->GetAsync();
  }

  size_t offset = 0;
  for (int step = 0; step < 100000 && !done; ++step) {
    platform::ProcessAllPending();
    if (done) break;
    if (socket->closePending) {
      socket->End();
    } else if (socket->lookupPending) {
      socket->lookupPending = false;
      if (socket->OnDnsLookupDone) socket->OnDnsLookupDone(socket, 0);
    } else if (socket->connectPending) {
      socket->connectPending = false;
      socket->open = true;
      if (socket->OnSessionConnected) socket->OnSessionConnected(socket, 0);
    } else if (socket->open && offset < static_cast<size_t>(response.size())) {
      seed = seed * 1103515245u + 12345u;
      const size_t piece = std::min<size_t>(1 + (seed >> 16) % 9000, response.size() - offset);
      socket->data = response.constData() + offset;
      socket->len = piece;
      socket->pos = 0;
      // As the socket does: notify while data waits and the handler takes some.
      for (int i = 0; i < 1000 && socket->open && socket->pos < socket->len; ++i) {
        const size_t before = socket->pos;
        socket->OnDataAvailable(socket, 0);
        if (socket->pos == before) break;
      }
      offset += piece;
      socket->data = nullptr;
      socket->len = socket->pos = 0;
    } else if (socket->open) {
      socket->End();  // the server closes
    } else if (cli->State() == http::THttpCliState::httpReady) {
      break;
    } else if (step > 50000) {
      __builtin_trap();  // the request never ends
    }
  }
  if (options & 0x10) cli.reset();  // destroyed with whatever is pending
  platform::ProcessAllPending();
  return 0;
}
