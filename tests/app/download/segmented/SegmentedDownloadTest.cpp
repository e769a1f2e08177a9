// The download driver fetching one HTTP file over several connections, against
// a loopback server that answers each range request the way a test tells it:
// properly, with the whole document, a wrong range, a 503, a reset in the
// middle of the part, or a close without an answer.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "app/download/DownloadDriver.h"
#include "app/download/segmented/SegmentState.h"
#include "tests/app/download/segmented/SegmentedFixture.h"
#include "tests/support/LoopbackAcceptor.h"

namespace {

enum class Answer {
  Part,            // 206 with exactly the range asked for
  Whole,           // 200 with the whole document
  WrongRange,      // 206 whose Content-Range names other bytes (and sends them)
  Busy,            // 503
  ResetHalf,       // the header and half the part, then a reset
  Close,           // closes without a word
  Crawl,           // the part, at a tenth of the speed of the others
  PartWatched,     // the part, then the server waits for the client to close the connection
  ResetWhenAlone,  // the header and half the part, then a reset once a watched connection has closed
};

// Serves `body`; the n-th GET (0-based, over all connections) is answered as
// `answerOf(n)` says. HEAD requests get the length.
class RangeServer {
 public:
  RangeServer(QByteArray body, std::function<Answer(int)> answerOf)
      : m_body(std::move(body)), m_answerOf(std::move(answerOf)) {
    m_acceptor = std::make_unique<testsupport::LoopbackAcceptor>([this](int fd) {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_threads.emplace_back([this, fd] { Serve(fd); });
    });
  }
  ~RangeServer() {
    m_acceptor->Stop();
    std::vector<std::thread> threads;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      threads.swap(m_threads);
    }
    for (std::thread& t : threads) t.join();
  }
  int Port() const { return m_acceptor->Port(); }
  // Body bytes sent in all.
  std::int64_t BodyBytesSent() const { return m_sent; }
  std::vector<QByteArray> Ranges() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_ranges;
  }

 private:
  void Serve(int fd) {
    QByteArray request;
    while (!request.contains("\r\n\r\n")) {
      bool timedOut = false;
      if (!m_acceptor->WaitReadable(fd, 10000, &timedOut)) return (void)::close(fd);
      char buffer[4096];
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) return (void)::close(fd);
      request.append(buffer, static_cast<int>(n));
    }
    const std::int64_t size = m_body.size();
    if (request.startsWith("HEAD ")) {
      Send(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(size) +
                   "\r\nETag: \"v1\"\r\nConnection: close\r\n\r\n");
      return (void)::close(fd);
    }
    std::int64_t first = 0, last = size - 1;
    const int at = request.toLower().indexOf("\r\nrange: bytes=");
    if (at >= 0) {
      const int end = request.indexOf("\r\n", at + 2);
      const QByteArray spec = request.mid(at + 15, end - at - 15);
      const QList<QByteArray> ends = spec.split('-');
      first = ends.value(0).toLongLong();
      if (!ends.value(1).isEmpty()) last = std::min<std::int64_t>(size - 1, ends.value(1).toLongLong());
    }
    int index = 0;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      index = m_gets++;
      m_ranges.push_back(QByteArray::number(first) + '-' + QByteArray::number(last));
    }
    const QByteArray part = m_body.mid(first, last - first + 1);
    const QByteArray head206 =
        "HTTP/1.1 206 Partial Content\r\nContent-Length: " + QByteArray::number(part.size()) +
        "\r\nContent-Range: bytes " + QByteArray::number(first) + '-' + QByteArray::number(last) + '/' +
        QByteArray::number(size) + "\r\n\r\n";
    // A request without a range gets the document.
    switch (at < 0 ? Answer::Whole : m_answerOf(index)) {
      case Answer::Part:
        Send(fd, head206);
        SendBody(fd, part);
        break;
      case Answer::Crawl:
        Send(fd, head206);
        SendBody(fd, part, 20000);
        break;
      case Answer::Whole:
        Send(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(size) + "\r\n\r\n");
        SendBody(fd, m_body);
        break;
      case Answer::WrongRange: {
        const QByteArray other = m_body.mid(0, part.size());
        Send(fd, "HTTP/1.1 206 Partial Content\r\nContent-Length: " + QByteArray::number(other.size()) +
                     "\r\nContent-Range: bytes 0-" + QByteArray::number(other.size() - 1) + '/' +
                     QByteArray::number(size) + "\r\n\r\n");
        SendBody(fd, other);
        break;
      }
      case Answer::Busy:
        Send(fd, "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n");
        break;
      case Answer::ResetHalf: {
        Send(fd, head206);
        SendBody(fd, part.left(part.size() / 2));
        ::usleep(100 * 1000);
        const linger reset{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        break;
      }
      case Answer::PartWatched: {
        Send(fd, head206);
        SendBody(fd, part);
        bool timedOut = false;
        char byte = 0;
        while (m_acceptor->WaitReadable(fd, 10000, &timedOut) && ::recv(fd, &byte, 1, 0) > 0) {
        }
        ++m_watchedClosed;
        break;
      }
      case Answer::ResetWhenAlone: {
        Send(fd, head206);
        SendBody(fd, part.left(part.size() / 2));
        for (int waited = 0; m_watchedClosed == 0 && waited < 10000; waited += 10) ::usleep(10 * 1000);
        // The client has seen the close by now: the other connection is idle.
        ::usleep(100 * 1000);
        const linger reset{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        break;
      }
      case Answer::Close:
        break;
    }
    ::close(fd);
  }
  bool Send(int fd, const QByteArray& bytes) {
    const char* p = bytes.constData();
    std::int64_t left = bytes.size();
    while (left > 0) {
      const ssize_t n = ::send(fd, p, static_cast<std::size_t>(left), MSG_NOSIGNAL);
      if (n <= 0) return false;
      p += n;
      left -= n;
    }
    return true;
  }
  void SendBody(int fd, const QByteArray& bytes, int pauseUs = 2000) {
    // In small blocks with pauses, so that the connections overlap.
    for (int from = 0; from < bytes.size(); from += 4096) {
      const QByteArray block = bytes.mid(from, 4096);
      if (!Send(fd, block)) return;
      m_sent += block.size();
      ::usleep(pauseUs);
    }
  }

  QByteArray m_body;
  std::function<Answer(int)> m_answerOf;
  mutable std::mutex m_mutex;
  std::vector<std::thread> m_threads;
  std::vector<QByteArray> m_ranges;
  int m_gets = 0;
  std::atomic<std::int64_t> m_sent{0};
  std::atomic<int> m_watchedClosed{0};
  std::unique_ptr<testsupport::LoopbackAcceptor> m_acceptor;  // last: it starts threads
};

QByteArray Body(int size) {
  QByteArray out(size, '\0');
  for (int i = 0; i < size; ++i) out[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
  return out;
}

constexpr int kPart = 64 * 1024;
constexpr int kSize = 4 * kPart;

class SegmentedDownloadTest : public segmentedtest::SegmentedFixture {
 protected:
  SegmentedDownloadTest() : SegmentedFixture(kPart) {}
  void Download(const RangeServer& server) { DownloadFrom("http", server.Port()); }

  const QByteArray body = Body(kSize);
};

TEST_F(SegmentedDownloadTest, EveryPartOverItsOwnConnection) {
  RangeServer server(body, [](int) { return Answer::Part; });
  // The display reads the sum of all connections.
  std::int64_t shown = -1;
  duringTransfer = [&] { shown = driver.HttpReceived(); };
  Download(server);
  EXPECT_EQ(shown, received.front());
  ASSERT_EQ(outcomes, std::vector<QByteArray>{"200 - Downloaded successfully"});
  EXPECT_EQ(finished, std::vector<bool>{true});
  EXPECT_TRUE(Target() == body);
  EXPECT_FALSE(StateExists());
  std::vector<QByteArray> ranges = server.Ranges();
  std::sort(ranges.begin(), ranges.end());
  EXPECT_EQ(ranges, (std::vector<QByteArray>{"0-65535", "131072-196607", "196608-262143", "65536-131071"}));
  EXPECT_EQ(server.BodyBytesSent(), kSize);
  ASSERT_FALSE(received.empty());
  EXPECT_EQ(received.back(), kSize);
  EXPECT_TRUE(std::is_sorted(received.begin(), received.end()));
}

// Whatever a connection's server does, the file is whole and right, or the item
// fails; a refused connection's part is fetched by another.
TEST_F(SegmentedDownloadTest, RefusedAndDroppedConnectionsGiveUpTheirParts) {
  struct Case {
    const char* name;
    std::function<Answer(int)> answerOf;
  };
  const Case cases[] = {
      {"a wrong Content-Range on the second connection",
       [](int n) { return n == 1 ? Answer::WrongRange : Answer::Part; }},
      {"a reset in the middle of a part", [](int n) { return n == 1 ? Answer::ResetHalf : Answer::Part; }},
      {"a 503 to the third connection", [](int n) { return n == 2 ? Answer::Busy : Answer::Part; }},
      {"every second connection closed", [](int n) { return n % 2 == 1 ? Answer::Close : Answer::Part; }},
      {"a 200 to a later connection", [](int n) { return n == 3 ? Answer::Whole : Answer::Part; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QFile::remove(dir.filePath(QStringLiteral("file.bin")));
    outcomes.clear();
    RangeServer server(body, c.answerOf);
    Download(server);
    ASSERT_EQ(outcomes, std::vector<QByteArray>{"200 - Downloaded successfully"});
    EXPECT_TRUE(Target() == body);
    EXPECT_FALSE(StateExists());
  }
}

// The last running connection is reset while the other, its part done, waits:
// the dropped rest goes to the waiting one, and the item succeeds.
TEST_F(SegmentedDownloadTest, TheRestOfTheLastRunningPartGoesToAnIdleConnection) {
  settings.connections = 2;
  // Halves of a part are never split off: the rest of the reset part can only be taken over whole.
  driver.SetSegmentMinPartSize(2 * kPart);
  RangeServer server(body, [](int n) { return n == 1 ? Answer::ResetWhenAlone : Answer::PartWatched; });
  Download(server);
  ASSERT_EQ(outcomes, std::vector<QByteArray>{"200 - Downloaded successfully"});
  EXPECT_TRUE(Target() == body);
  EXPECT_FALSE(StateExists());
  const std::vector<QByteArray> ranges = server.Ranges();
  ASSERT_EQ(ranges.size(), 3u);
  EXPECT_EQ(ranges[0], "0-131071");
  EXPECT_EQ(ranges[1], "131072-262143");
  EXPECT_TRUE(ranges[2].endsWith("-262143") && ranges[2] != ranges[1]) << ranges[2].constData();
}

TEST_F(SegmentedDownloadTest, ConnectionsThatFinishTakeOverHalfOfACrawlingPart) {
  driver.SetSegmentMinPartSize(kPart / 8);
  RangeServer server(body, [](int n) { return n == 1 ? Answer::Crawl : Answer::Part; });
  Download(server);
  ASSERT_EQ(outcomes, std::vector<QByteArray>{"200 - Downloaded successfully"});
  EXPECT_TRUE(Target() == body);
  // The crawling part was split: more requests than connections, and some of
  // them for bytes inside a quarter.
  const std::vector<QByteArray> ranges = server.Ranges();
  EXPECT_GT(ranges.size(), 4u);
  const bool split = std::any_of(ranges.begin(), ranges.end(), [](const QByteArray& r) {
    const std::int64_t from = r.split('-')[0].toLongLong();
    return from % kPart != 0;
  });
  EXPECT_TRUE(split);
  // The crawler stopped where its shortened part ended: far less than its quarter came from it.
  EXPECT_LT(server.BodyBytesSent(), kSize + kPart / 2);
}

TEST_F(SegmentedDownloadTest, AWholeDocumentForTheFirstRangeIsFetchedInOneRequest) {
  RangeServer server(body, [](int) { return Answer::Whole; });
  Download(server);
  ASSERT_EQ(outcomes, std::vector<QByteArray>{"200 - Downloaded successfully"});
  EXPECT_TRUE(Target() == body);
  // The probe, then the one request of the one-connection path (without a range).
  EXPECT_EQ(server.Ranges(), (std::vector<QByteArray>{"0-65535", "0-262143"}));
}

TEST_F(SegmentedDownloadTest, EveryConnectionRefusedFailsAndKeepsTheParts) {
  RangeServer server(body, [](int n) { return n == 0 ? Answer::ResetHalf : Answer::Busy; });
  Download(server);
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_TRUE(outcomes[0].startsWith("Failed: ")) << outcomes[0].constData();
  EXPECT_TRUE(StateExists());
}

TEST_F(SegmentedDownloadTest, StopKeepsThePartsAndTheNextRunContinuesThem) {
  RangeServer server(body, [](int) { return Answer::Part; });
  duringTransfer = [this] { driver.InterruptCurrentItem(); };
  Download(server);
  ASSERT_EQ(outcomes, std::vector<QByteArray>{"Failed: 404 Connection aborted on request"});
  EXPECT_EQ(finished, std::vector<bool>{false});
  ASSERT_TRUE(StateExists());
  {
    // The state names the URL by its digest only: a password in a URL never reaches the disk.
    QFile state(QFile::decodeName(
        app::SegmentStatePath(QFile::encodeName(dir.filePath(QStringLiteral("file.bin"))))));
    ASSERT_TRUE(state.open(QIODevice::ReadOnly));
    EXPECT_FALSE(state.readAll().contains("127.0.0.1"));
  }
  const std::size_t rangesBeforeStop = server.Ranges().size();

  outcomes.clear();
  Download(server);
  ASSERT_EQ(outcomes, std::vector<QByteArray>{"206 - Resumed successfully"});
  EXPECT_TRUE(Target() == body);
  EXPECT_FALSE(StateExists());
  // The second run asked only for what the first had not written.
  std::int64_t asked = 0;
  const std::vector<QByteArray> ranges = server.Ranges();
  for (std::size_t i = rangesBeforeStop; i < ranges.size(); ++i) {
    const QList<QByteArray> ends = ranges[i].split('-');
    asked += ends[1].toLongLong() - ends[0].toLongLong() + 1;
  }
  EXPECT_GT(asked, 0);
  EXPECT_LT(asked, kSize);
}

TEST_F(SegmentedDownloadTest, AStateOfAnotherDocumentIsSetAsideAndTheFileFetchedWhole) {
  // A target full of zeros whose state says nothing of it is done: never
  // resumed from its end, fetched whole beside it.
  {
    QFile f(dir.filePath(QStringLiteral("file.bin")));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(QByteArray(kSize, '\0'));
  }
  app::SegmentState other{kSize + 1, "\"v0\"", "http://elsewhere/file.bin", {{0, kSize + 1, 0, -1}}};
  QString reason;
  ASSERT_TRUE(
      app::SaveSegmentState(QFile::encodeName(dir.filePath(QStringLiteral("file.bin"))), other, reason))
      << reason.toStdString();
  RangeServer server(body, [](int) { return Answer::Part; });
  Download(server);
  ASSERT_EQ(outcomes, std::vector<QByteArray>{"200 - Downloaded successfully"});
  EXPECT_TRUE(Target() == body);
  EXPECT_FALSE(StateExists());
}

}  // namespace
