// The download driver fetching one binary FTP file over several control and
// data connection pairs, against a loopback FTP server that serves the file
// from any REST offset and treats each login as a test tells it: properly, with
// a 421, with a reset in the middle of the data, or refusing REST.
#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "app/download/DownloadDriver.h"
#include "app/download/segmented/SegmentState.h"
#include "tests/app/download/segmented/SegmentedFixture.h"
#include "tests/support/TestFiles.h"
#include "tests/support/VsftpdFixture.h"

namespace {

enum class Login {
  Serve,       // the file from the offset REST named
  Refuse,      // 421 instead of the welcome
  ResetHalf,   // a quarter of the file from the offset, then a reset of both connections
  RefuseRest,  // 502 to REST
  Stall,       // 150 to RETR, then nothing
};

int ListenOnLoopback(int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    return -1;
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

void ResetAndClose(int fd) {
  const linger hard{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  ::close(fd);
}

// Serves Pattern bytes of `size`; the n-th login (0-based, over all control
// connections, the size query's first) is treated as `loginOf(n)` says. Data
// goes out in blocks `pauseMs` apart.
class PartServer {
 public:
  PartServer(std::int64_t size, std::function<Login(int)> loginOf, int pauseMs = 0)
      : m_size(size), m_loginOf(std::move(loginOf)), m_pauseMs(pauseMs) {
    m_listener = ListenOnLoopback(m_port);
    m_acceptor = std::thread([this] { AcceptLoop(); });
  }
  ~PartServer() {
    m_stop = true;
    ::shutdown(m_listener, SHUT_RDWR);
    m_acceptor.join();
    for (std::thread& t : m_sessions) t.join();
    ::close(m_listener);
  }
  int Port() const { return m_port; }
  std::vector<std::int64_t> Offsets() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_offsets;
  }
  int Logins() const { return m_logins; }
  void SetPause(int ms) { m_pauseMs = ms; }

 private:
  void AcceptLoop() {
    while (!m_stop) {
      const int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      const int n = m_logins++;
      m_sessions.emplace_back([this, fd, n] { Session(fd, m_loginOf(n)); });
    }
  }
  static bool Send(int fd, const QByteArray& bytes) {
    return ::send(fd, bytes.constData(), static_cast<size_t>(bytes.size()), MSG_NOSIGNAL) == bytes.size();
  }
  static QByteArray ReadLine(int fd) {
    QByteArray line;
    char c = 0;
    while (::recv(fd, &c, 1, 0) == 1) {
      if (c == '\n') return line.trimmed();
      line.append(c);
    }
    return QByteArray();
  }
  void Session(int fd, Login login) {
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    if (login == Login::Refuse) {
      Send(fd, "421 Too many connections\r\n");
      ::close(fd);
      return;
    }
    Send(fd, "220 Hi\r\n");
    int pasv = -1;
    std::int64_t offset = 0;
    while (true) {
      const QByteArray line = ReadLine(fd);
      if (line.isEmpty()) break;
      const QByteArray verb = line.split(' ').front().toUpper();
      if (verb == "USER") {
        Send(fd, "331 Password\r\n");
      } else if (verb == "PASS") {
        Send(fd, "230 In\r\n");
      } else if (verb == "TYPE") {
        Send(fd, "200 Type set\r\n");
      } else if (verb == "CWD") {
        Send(fd, "250 Changed\r\n");
      } else if (verb == "SIZE") {
        Send(fd, "213 " + QByteArray::number(static_cast<qlonglong>(m_size)) + "\r\n");
      } else if (verb == "PASV") {
        int port = 0;
        if (pasv >= 0) ::close(pasv);
        pasv = ListenOnLoopback(port);
        Send(fd, "227 Entering Passive Mode (127,0,0,1," + QByteArray::number(port / 256) + "," +
                     QByteArray::number(port % 256) + ")\r\n");
      } else if (verb == "REST") {
        if (login == Login::RefuseRest) {
          Send(fd, "502 No REST here\r\n");
        } else {
          offset = line.mid(5).trimmed().toLongLong();
          Send(fd, "350 Restarting\r\n");
        }
      } else if (verb == "RETR") {
        {
          std::lock_guard<std::mutex> lock(m_mutex);
          m_offsets.push_back(offset);
        }
        const int data = pasv >= 0 ? ::accept4(pasv, nullptr, nullptr, SOCK_CLOEXEC) : -1;
        Send(fd, "150 Opening\r\n");
        if (login == Login::Stall) {
          while (!m_stop) std::this_thread::sleep_for(std::chrono::milliseconds(20));
          if (data >= 0) ::close(data);
          break;
        }
        const std::int64_t end = login == Login::ResetHalf ? offset + m_size / 4 : m_size;
        bool sent = true;
        for (std::int64_t at = offset; at < end && sent && !m_stop; at += 16384) {
          sent = Send(data, testsupport::Pattern(at, std::min<std::int64_t>(16384, end - at)));
          if (m_pauseMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(m_pauseMs));
        }
        if (login == Login::ResetHalf) {
          std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the client reads it all
          ResetAndClose(data);
          ResetAndClose(fd);
          if (pasv >= 0) ::close(pasv);
          return;
        }
        ::close(data);
        Send(fd, sent ? "226 Done\r\n" : "426 Aborted\r\n");
      } else if (verb == "ABOR") {
        Send(fd, "226 Aborted\r\n");
      } else if (verb == "QUIT") {
        Send(fd, "221 Bye\r\n");
        break;
      } else {
        Send(fd, "502 No\r\n");
      }
    }
    if (pasv >= 0) ::close(pasv);
    ::close(fd);
  }

  std::int64_t m_size;
  std::function<Login(int)> m_loginOf;
  std::atomic<int> m_pauseMs;
  int m_listener = -1;
  int m_port = 0;
  std::atomic<bool> m_stop{false};
  std::atomic<int> m_logins{0};
  std::thread m_acceptor;
  std::vector<std::thread> m_sessions;
  mutable std::mutex m_mutex;
  std::vector<std::int64_t> m_offsets;
};

constexpr std::int64_t kPart = 64 * 1024;
constexpr std::int64_t kSize = 4 * kPart;

class SegmentedFtpTest : public segmentedtest::SegmentedFixture {
 protected:
  SegmentedFtpTest() : SegmentedFixture(kPart) {}
  void Download(const PartServer& server) { DownloadFrom("ftp", server.Port()); }
  static std::vector<std::int64_t> Sorted(std::vector<std::int64_t> v) {
    std::sort(v.begin(), v.end());
    return v;
  }

  const QByteArray body = testsupport::Pattern(0, kSize);
};

TEST_F(SegmentedFtpTest, EveryPartOverItsOwnLogin) {
  PartServer server(kSize, [](int) { return Login::Serve; });
  Download(server);
  ASSERT_EQ(outcomes, std::vector<QByteArray>{"Downloaded successfully"});
  EXPECT_EQ(finished, std::vector<bool>{true});
  EXPECT_TRUE(Target() == body);
  EXPECT_FALSE(StateExists());
  EXPECT_EQ(server.Logins(), 5) << "the size query and four parts";
  EXPECT_EQ(Sorted(server.Offsets()), (std::vector<std::int64_t>{0, kPart, 2 * kPart, 3 * kPart}));
  ASSERT_FALSE(received.empty());
  EXPECT_EQ(received.back(), kSize);
}

// A login refused, a connection reset in the middle of its part or a REST
// refused: that connection is given up, its part goes to the others, and the
// file is whole and right.
TEST_F(SegmentedFtpTest, ARefusedOrDroppedConnectionLeavesItsPartToTheOthers) {
  struct Case {
    const char* name;
    Login third;  // the login after the probe's and the next part's
  };
  for (const Case& c :
       {Case{"421 to the third login", Login::Refuse}, Case{"a reset mid-part", Login::ResetHalf},
        Case{"REST refused", Login::RefuseRest}, Case{"a stall after 150", Login::Stall}}) {
    outcomes.clear();
    settings.idleTimeout = 1;
    QFile::remove(dir.filePath(QStringLiteral("file.bin")));
    // Login 0 asks the size, 1 is the probe; 3 is the third connection of the file.
    PartServer server(kSize, [&](int n) { return n == 3 ? c.third : Login::Serve; });
    Download(server);
    ASSERT_EQ(outcomes, std::vector<QByteArray>{"Downloaded successfully"}) << c.name;
    EXPECT_TRUE(Target() == body) << c.name;
    EXPECT_FALSE(StateExists()) << c.name;
  }
}

TEST_F(SegmentedFtpTest, ATextItemUsesOneConnection) {
  PartServer text(kSize, [](int) { return Login::Serve; });
  driver.CurrentDownload.Url = "ftp://127.0.0.1:" + QByteArray::number(text.Port()) + "/notes.txt";
  driver.StartDownload();
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(text.Logins(), 2) << "the size query and one transfer";
  EXPECT_EQ(text.Offsets(), std::vector<std::int64_t>{0});
}

// Parts left by a run whose server then refuses REST: the probe of the next
// run is refused, and the whole file comes over one connection, replacing the
// incomplete one on disk; the state goes with it.
TEST_F(SegmentedFtpTest, AProbeWhoseRestIsRefusedFetchesTheWholeFileOverOneConnection) {
  std::atomic<bool> refuseRest{false};
  PartServer server(
      kSize, [&](int) { return refuseRest ? Login::RefuseRest : Login::Serve; }, 20);
  duringTransfer = [&] { driver.InterruptCurrentItem(); };
  Download(server);
  ASSERT_TRUE(StateExists());

  outcomes.clear();
  refuseRest = true;
  server.SetPause(0);
  const std::size_t before = server.Offsets().size();
  Download(server);
  ASSERT_EQ(outcomes, std::vector<QByteArray>{"Downloaded successfully"});
  EXPECT_TRUE(Target() == body);
  EXPECT_FALSE(StateExists());
  const std::vector<std::int64_t> offsets = server.Offsets();
  EXPECT_EQ(std::vector<std::int64_t>(offsets.begin() + static_cast<std::ptrdiff_t>(before), offsets.end()),
            std::vector<std::int64_t>{0});
}

TEST_F(SegmentedFtpTest, StopKeepsThePartsAndTheNextRunGoesOnWithThem) {
  PartServer server(
      kSize, [](int) { return Login::Serve; }, 20);
  duringTransfer = [&] { driver.InterruptCurrentItem(); };
  Download(server);
  EXPECT_EQ(outcomes, std::vector<QByteArray>{"Download cancelled"});
  ASSERT_TRUE(StateExists());
  const QByteArray partial = Target();
  const std::size_t firstRun = server.Offsets().size();

  outcomes.clear();
  received.clear();
  server.SetPause(0);
  Download(server);
  ASSERT_EQ(outcomes, std::vector<QByteArray>{"Downloaded successfully"});
  EXPECT_TRUE(Target() == body);
  EXPECT_FALSE(StateExists());
  // The first part goes on where it stopped, the others from their starts.
  std::vector<std::int64_t> offsets = server.Offsets();
  offsets = Sorted({offsets.begin() + static_cast<std::ptrdiff_t>(firstRun), offsets.end()});
  ASSERT_EQ(offsets.size(), 4u);
  EXPECT_GT(offsets[0], 0);
  EXPECT_LT(offsets[0], kPart);
  EXPECT_EQ(partial.left(offsets[0]), body.left(offsets[0]));
  EXPECT_EQ(offsets[1], kPart);
  ASSERT_FALSE(received.empty());
  EXPECT_EQ(received.front(), offsets[0]) << "the display starts at what the parts hold";
}

// A real server that lets two sessions in at once and answers the others 421:
// the parts of the refused ones go to the two it serves.
TEST_F(SegmentedFtpTest, ARealServerThatTakesTwoConnectionsServesTheWholeFileOverThem) {
  if (testsupport::VsftpdFixture::Missing()) GTEST_SKIP() << "vsftpd is not installed";
  testsupport::VsftpdFixture vsftpd;
  vsftpd.SetOption("max_per_ip", "2");
  vsftpd.SetOption("anon_max_rate", "1048576");  // the parts run side by side
  constexpr std::int64_t kBig = 16 * kPart;
  vsftpd.CreateFile(QStringLiteral("big.bin"), kBig);
  ASSERT_TRUE(vsftpd.Start()) << vsftpd.Error().toStdString();
  driver.CurrentDownload.Url = vsftpd.Url(QFile::encodeName(vsftpd.ServerPath(QStringLiteral("big.bin"))));
  driver.StartDownload();
  ASSERT_EQ(outcomes, std::vector<QByteArray>{"Downloaded successfully"}) << vsftpd.ServerLog().toStdString();
  QFile f(dir.filePath(QStringLiteral("big.bin")));
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  EXPECT_TRUE(f.readAll() == testsupport::Pattern(0, kBig));
  EXPECT_FALSE(QFile::exists(
      QFile::decodeName(app::SegmentStatePath(QFile::encodeName(dir.filePath(QStringLiteral("big.bin")))))));
  EXPECT_TRUE(vsftpd.ServerLog().contains(QStringLiteral("421"))) << "a connection was refused";
  EXPECT_TRUE(vsftpd.ServerLog().contains(QStringLiteral("REST "))) << "parts were asked for";
}

}  // namespace
