/*
 * Serves the browser extension over two descriptors. RunNativeHost reads a four-byte length and
 * then the message with ReadExactly, parses it with ParseLinkRequest, and encodes the link with
 * EncodeHandOver. It passes the result to `handOver` and sends the outcome back with Answer. The
 * loop stops at end of input, a read failure, a length over the limit, or an answer it cannot
 * write.
 */
#include "app/startup/NativeHost.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include <unistd.h>

#include "app/startup/BrowserLink.h"
#include "app/startup/HandOver.h"
#include "platform/InstanceChannel.h"
#include "platform/WriteAll.h"

namespace app {
namespace {

enum class ReadResult { Complete, EndedBefore, EndedInside, Failed };

// Reads exactly `length` bytes; EndedBefore when the input ended before the first.
ReadResult ReadExactly(int fd, char* buffer, std::int64_t length) {
  std::int64_t got = 0;
  while (got < length) {
    const ssize_t n = ::read(fd, buffer + got, static_cast<size_t>(length - got));
    // A read interrupted by a signal is retried. Short reads just continue the loop until `length`
    // bytes are in.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ReadResult::Failed;
    // This tells a clean end between messages (status 0) from an end in the middle of one.
    if (n == 0) return got == 0 ? ReadResult::EndedBefore : ReadResult::EndedInside;
    got += n;
  }
  return ReadResult::Complete;
}

bool Answer(int fd, const QString& error) {
  const QByteArray reply = NativeReply(error);
  const auto length = static_cast<std::uint32_t>(reply.size());
  char header[sizeof length];
  std::memcpy(header, &length, sizeof length);  // the browser's own byte order
  return platform::WriteAll(fd, header, sizeof header) &&
         platform::WriteAll(fd, reply.constData(), reply.size());
}

void Say(const char* text) { std::fprintf(stderr, "vextoro: native messaging: %s\n", text); }

}  // namespace

int RunNativeHost(int inFd, int outFd, const QString& workingDir, const HandOverFunction& handOver) {
  for (;;) {
    std::uint32_t length = 0;
    char header[sizeof length];
    switch (ReadExactly(inFd, header, sizeof header)) {
      case ReadResult::Complete:
        break;
      case ReadResult::EndedBefore:
        return 0;  // the browser is done with us
      case ReadResult::EndedInside:
      // A read failure is reported and ended on just like input that stops inside a message.
      case ReadResult::Failed:
        Say("the input ended inside a message");
        return 1;
    }
    std::memcpy(&length, header, sizeof length);
    if (length > static_cast<std::uint32_t>(kMaxBrowserMessageBytes)) {
      // What follows cannot be trusted to be the message announced: no more is read.
      Say("a message is longer than 1 MiB");
      // The result of Answer is not checked, because the host stops with status 1 either way.
      Answer(outFd, QStringLiteral("the message is longer than 1 MiB"));
      return 1;
    }
    // A zero length skips the read, and the empty array is passed to ParseLinkRequest.
    QByteArray message(static_cast<qsizetype>(length), Qt::Uninitialized);
    if (length > 0 && ReadExactly(inFd, message.data(), length) != ReadResult::Complete) {
      Say("the input ended inside a message");
      return 1;
    }

    LinkRequest request;
    QString error = ParseLinkRequest(message, &request);
    if (error.isEmpty()) {
      const QByteArray handed = EncodeHandOver(LinkCommandLine(request, workingDir));
      // The encoded size is checked against the channel's limit before `handOver` runs, so nothing
      // over it is passed on.
      if (handed.size() > platform::TInstanceChannel::kMaxMessageBytes) {
        error = QStringLiteral("the link is too long to hand over");
      } else {
        // The string `handOver` returns, empty or a reason, becomes this message's answer.
        error = handOver(handed);
      }
    }
    if (!Answer(outFd, error)) {
      Say("cannot answer the browser");
      return 1;
    }
  }
}

}  // namespace app
