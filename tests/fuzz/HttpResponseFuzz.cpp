// Feeds response bytes, cut into arbitrary pieces, first straight into the
// response reader, then through the response handling of a THttpCli on a fake
// socket whose events are fired by hand, which lets the server close or reset
// the connection at any point.
//
// Input: byte 0 holds the options below, byte 1 seeds the piece sizes, byte 2
// says how the server ends (bits 0-1) and how the response is framed (bits
// 2-3), bytes 3-4 are the offset at which it ends early; the rest is the
// response (after an optional canned start) or, for a framed response, its body.
//
// Checked besides the absence of crashes and hangs: the reader hands out body
// runs only from the bytes it was given, keeps the header within its bounds
// and ends a framed document only with its whole body; the client reports a
// success (a 200 or 206 that it saw whole) only for a complete body.
#include <QCoreApplication>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

#include "http/HttpHeaderParser.h"
#include "http/HttpProt.h"
#include "http/HttpResponseReader.h"
#include "platform/MessageWait.h"
#include "platform/Stream.h"
#include "platform/net/WSocket.h"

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

  void End(int error = 0) {
    closePending = false;
    if (!open) return;
    open = false;
    if (OnSessionClosed) OnSessionClosed(this, error);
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

// How the server ends the connection.
enum End { kCloseAfterAll, kCloseAtCut, kResetAtCut, kResetAfterAll };
// How the response is made: the input's bytes as they are, or a well-formed
// 200 whose body is the input, framed by a length, by chunks or by the close.
enum Framing { kRaw, kLength, kChunked, kToTheClose };

QByteArray Chunked(const QByteArray& body, std::uint32_t& seed) {
  // The coding's name in any case, as servers may send it.
  QByteArray out = QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: ") +
                   ((seed & 1) ? "Chunked" : "chunked") + "\r\n\r\n";
  for (qsizetype pos = 0; pos < body.size();) {
    seed = seed * 1103515245u + 12345u;
    const qsizetype size = std::min<qsizetype>(1 + (seed >> 16) % 300, body.size() - pos);
    out += QByteArray::number(static_cast<qlonglong>(size), 16) + "\r\n" + body.mid(pos, size) + "\r\n";
    pos += size;
  }
  return out + "0\r\n\r\n";
}

[[noreturn]] void Violated(const char* what) {
  std::fprintf(stderr, "invariant violated: %s\n", what);
  __builtin_trap();
}

// The response straight through the reader, in pieces as the seed cuts it.
void FeedReader(const QByteArray& response, bool head, std::uint32_t seed, const QByteArray* framedBody) {
  using TEvent = http::THttpResponseReader::TEvent;
  http::THttpResponseReader reader;
  http::THttpResponseReader::TLimits limits;
  limits.maxHeaderBytes = 4096;  // small, so that inputs reach the bounds
  limits.maxHeaderLines = 64;
  limits.maxLineLength = 512;
  reader.Start(head, limits);
  QByteArray body;
  std::int64_t headerLines = 0;
  bool ended = false;
  qsizetype pos = 0;
  while (pos < response.size() && !ended) {
    seed = seed * 1103515245u + 12345u;
    const qsizetype end = std::min<qsizetype>(response.size(), pos + 1 + (seed >> 16) % 700);
    while (pos < end && !ended) {
      std::int64_t used = 0;
      const TEvent event = reader.Next(response.constData() + pos, end - pos, &used);
      if (used < 0 || used > end - pos) Violated("the reader took bytes it was not given");
      const char* const from = response.constData() + pos;
      pos += used;
      switch (event) {
        case TEvent::NeedMore:
          if (used == 0) ended = true;
          break;
        case TEvent::Body:
          if (reader.BodyLength() <= 0 || reader.BodyData() < from ||
              reader.BodyData() + reader.BodyLength() > response.constData() + pos) {
            Violated("a body run outside the bytes read");
          }
          body.append(reader.BodyData(), reader.BodyLength());
          break;
        case TEvent::FirstLine:
        case TEvent::HeaderLine:
        case TEvent::HeaderlessBody:
          if (reader.Line().size() > limits.maxLineLength) Violated("a header line past its bound");
          if (++headerLines > limits.maxHeaderLines) Violated("header lines past their bound");
          break;
        case TEvent::DocumentEnd:
          if (framedBody && body != *framedBody) Violated("a document ended with another body");
          ended = true;
          break;
        case TEvent::HeaderEnd:
        case TEvent::InterimEnd:
          ++headerLines;
          break;
        case TEvent::Malformed:
        case TEvent::TooLarge:
          ended = true;
          break;
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  static QCoreApplication* app = new QCoreApplication(*argc, *argv);
  (void)app;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* input, size_t size) {
  if (size < 5) return 0;
  const unsigned options = input[0];
  std::uint32_t seed = input[1] * 2654435761u + 1;
  const auto end = static_cast<End>(input[2] & 3);
  const auto framing = static_cast<Framing>((input[2] >> 2) & 3);
  const QByteArray rest(reinterpret_cast<const char*>(input + 5), static_cast<int>(size - 5));
  QByteArray response;
  switch (framing) {
    case kRaw:
      response = QByteArray(kStarts[(options >> 3) & 3]) + rest;
      break;
    case kLength:
      response = "HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(rest.size()) + "\r\n\r\n" + rest;
      break;
    case kChunked:
      response = Chunked(rest, seed);
      break;
    case kToTheClose:
      response = "HTTP/1.1 200 OK\r\n\r\n" + rest;
      break;
  }
  const bool endsEarly = end == kCloseAtCut || end == kResetAtCut;
  const bool resets = end == kResetAtCut || end == kResetAfterAll;
  FeedReader(response, (options & 1) != 0, seed, framing == kLength || framing == kChunked ? &rest : nullptr);
  const size_t limit = endsEarly ? (input[3] | (input[4] << 8)) % (static_cast<size_t>(response.size()) + 1)
                                 : static_cast<size_t>(response.size());

  auto owned = std::make_unique<FakeSocket>();
  FakeSocket* socket = owned.get();
  auto cli = std::make_unique<http::THttpCli>(std::move(owned));
  cli->SetURL("http://fuzz.test/dir/file.bin");
  cli->SetIdleTimeoutMs(0);  // time plays no part here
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
    } else if (socket->open && offset < limit) {
      seed = seed * 1103515245u + 12345u;
      const size_t piece = std::min<size_t>(1 + (seed >> 16) % 9000, limit - offset);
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
      socket->End(resets ? ECONNRESET : 0);  // the server closes or resets
    } else if (cli->State() == http::THttpCliState::httpReady) {
      break;
    } else if (step > 50000) {
      __builtin_trap();  // the request never ends
    }
  }

  // A success only for a complete body. Checked where the harness knows the
  // body: a GET, not aborted on purpose, into a stream.
  const bool checked = done && !(options & 1) && !(options & 0x80) && !(options & 0x40);
  const bool success = (cli->StatusCode() == 200 || cli->StatusCode() == 206) &&
                       cli->ResponseProgress() == http::THttpResponseProgress::hrpComplete;
  if (checked && success) {
    const bool chunked = http::TransferFraming(cli->TransferEncoding()) == http::TTransferFraming::tfChunked;
    if (framing != kRaw) {
      // A body framed only by the close ends wherever an orderly close comes:
      // that is all HTTP can tell.
      QByteArray expected = rest;
      if (framing == kToTheClose && end == kCloseAtCut) {
        const qsizetype headerSize = response.size() - rest.size();
        expected = response.mid(headerSize, static_cast<qsizetype>(limit) - headerSize);
      }
      if (stream.Data() != expected || cli->RcvdCount() != expected.size())
        Violated("success with another body");
      if (framing == kToTheClose && resets) Violated("success for a body ended by a reset");
      if (framing == kChunked && limit < static_cast<size_t>(response.size())) {
        Violated("success for a chunked body without its last chunk");
      }
    } else if (cli->LocationChangeCurCount() == 0) {
      if (stream.Size() != cli->RcvdCount()) Violated("success with a stream that is not the body");
      if (!chunked && cli->ContentLength() >= 0 && cli->RcvdCount() != cli->ContentLength()) {
        Violated("success short of the length");
      }
      if (!chunked && cli->ContentLength() < 0 && resets) Violated("success for a body ended by a reset");
    }
  }
  if (options & 0x10) cli.reset();  // destroyed with whatever is pending
  platform::ProcessAllPending();
  return 0;
}
