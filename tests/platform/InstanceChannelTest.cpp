// One running copy per key: the lock, the local socket and what a peer may send.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <cstring>
#include <future>
#include <memory>
#include <optional>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/InstanceChannel.h"
#include "tests/support/EventPump.h"

namespace {

using platform::TInstanceChannel;
using Claim = TInstanceChannel::Claim;

class InstanceChannel : public ::testing::Test {
 protected:
  InstanceChannel() { ::chmod(QFile::encodeName(dir.path()).constData(), 0700); }

  // Claims the key from another thread (as a later start would), so that the
  // running copy's event loop can answer on this one.
  std::future<Claim> ClaimElsewhere(TInstanceChannel& channel, const QByteArray& message) {
    return std::async(std::launch::async, [this, &channel, message] {
      QString error;
      return channel.ClaimOrHandOver(dir.path(), QStringLiteral("key"), message, &error);
    });
  }

  // A raw connection to the running copy's socket; -1 when it cannot connect.
  int RawPeer(const QString& socketPath) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray path = QFile::encodeName(socketPath);
    std::memcpy(address.sun_path, path.constData(), static_cast<size_t>(path.size()));
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  QTemporaryDir dir;
};

TEST_F(InstanceChannel, ALaterClaimHandsItsMessageToTheRunningCopy) {
  TInstanceChannel running;
  QString error;
  ASSERT_EQ(running.ClaimOrHandOver(dir.path(), QStringLiteral("key"), "unused", &error), Claim::Running)
      << error.toStdString();
  EXPECT_TRUE(error.isEmpty());
  std::vector<QByteArray> received;
  running.OnMessage = [&](const QByteArray& m) { received.push_back(m); };
  running.Serve();
  EXPECT_EQ(QFileInfo(running.SocketPath()).permissions() & (QFile::ReadOther | QFile::WriteOther),
            QFile::Permissions());

  const QByteArray big(200000, 'u');  // more than one read's worth
  for (const QByteArray& message : {QByteArray("first\0second", 12), big}) {
    TInstanceChannel later;
    std::future<Claim> claim = ClaimElsewhere(later, message);
    const std::size_t before = received.size();
    ASSERT_TRUE(testsupport::PumpUntil([&] { return received.size() > before; }));
    EXPECT_EQ(claim.get(), Claim::HandedOver);
    EXPECT_EQ(received.back(), message);
  }
  // Another key is another copy.
  TInstanceChannel other;
  EXPECT_EQ(other.ClaimOrHandOver(dir.path(), QStringLiteral("other"), "m", &error), Claim::Running);
}

TEST_F(InstanceChannel, ASocketLeftBehindDoesNotBlockTheNextCopy) {
  // What a crash leaves: a socket file nobody listens on, and no lock held.
  const QString socketPath = dir.filePath(QStringLiteral("key.socket"));
  const int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, QFile::encodeName(socketPath).constData());
  ASSERT_EQ(::bind(stale, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ::close(stale);  // bound, never listening: a connect is refused
  ASSERT_TRUE(QFileInfo::exists(socketPath));

  TInstanceChannel next;
  QString error;
  EXPECT_EQ(next.ClaimOrHandOver(dir.path(), QStringLiteral("key"), "m", &error), Claim::Running);
  std::optional<QByteArray> received;
  next.OnMessage = [&](const QByteArray& m) { received = m; };
  next.Serve();
  TInstanceChannel later;
  std::future<Claim> claim = ClaimElsewhere(later, "hello");
  ASSERT_TRUE(testsupport::PumpUntil([&] { return received.has_value(); }));
  EXPECT_EQ(claim.get(), Claim::HandedOver);
}

TEST_F(InstanceChannel, ACopyThatIsEndingHandsOverNothingAndTheNextStartRunsItself) {
  auto ending = std::make_unique<TInstanceChannel>();
  QString error;
  ASSERT_EQ(ending->ClaimOrHandOver(dir.path(), QStringLiteral("key"), "m", &error), Claim::Running);
  bool heard = false;
  ending->OnMessage = [&](const QByteArray&) { heard = true; };
  ending->Serve();
  ending->StopServing();
  EXPECT_FALSE(QFileInfo::exists(ending->SocketPath()));

  TInstanceChannel later;
  std::future<Claim> claim = ClaimElsewhere(later, "late");
  testsupport::PumpFor(300);
  EXPECT_EQ(claim.wait_for(std::chrono::seconds(0)), std::future_status::timeout);  // waits for the lock
  ending.reset();                                                                   // the ending copy is gone
  EXPECT_EQ(claim.get(), Claim::Running);
  EXPECT_FALSE(heard);
}

TEST_F(InstanceChannel, PeersThatLieStallOrFloodAreDroppedAndOthersStillHeard) {
  TInstanceChannel running;
  QString error;
  ASSERT_EQ(running.ClaimOrHandOver(dir.path(), QStringLiteral("key"), "m", &error), Claim::Running);
  std::vector<QByteArray> received;
  running.OnMessage = [&](const QByteArray& m) { received.push_back(m); };
  running.Serve();

  // Announces more than a message may hold: closed without an answer.
  const int flood = RawPeer(running.SocketPath());
  ASSERT_GE(flood, 0);
  const unsigned char tooLong[] = {0x00, 0x10, 0x00, 0x01};
  ASSERT_EQ(::send(flood, tooLong, 4, 0), 4);
  // Sends more than it announced.
  const int liar = RawPeer(running.SocketPath());
  ASSERT_EQ(::send(liar, "\0\0\0\2abc", 7, 0), 7);
  // Announces a message, sends half of it and stalls.
  const int stalled = RawPeer(running.SocketPath());
  ASSERT_EQ(::send(stalled, "\0\0\0\10half", 8, 0), 8);
  // Closes halfway.
  const int quitter = RawPeer(running.SocketPath());
  ASSERT_EQ(::send(quitter, "\0\0", 2, 0), 2);
  ::close(quitter);

  TInstanceChannel later;
  std::future<Claim> claim = ClaimElsewhere(later, "good");
  ASSERT_TRUE(testsupport::PumpUntil([&] { return !received.empty(); }));
  EXPECT_EQ(claim.get(), Claim::HandedOver);
  for (int fd : {flood, liar}) {
    char byte = 0;
    EXPECT_TRUE(testsupport::PumpUntil([&] { return ::recv(fd, &byte, 1, MSG_DONTWAIT) == 0; }));
    ::close(fd);
  }
  // The stalled peer is given up after a few seconds.
  char byte = 0;
  EXPECT_TRUE(testsupport::PumpUntil([&] { return ::recv(stalled, &byte, 1, MSG_DONTWAIT) == 0; }, 15000));
  ::close(stalled);
  testsupport::PumpFor(50);
  EXPECT_EQ(received, std::vector<QByteArray>{"good"});
}

TEST_F(InstanceChannel, TheRuntimeDirectoryMustBePrivate) {
  const QString runtime = dir.filePath(QStringLiteral("runtime"));
  ASSERT_TRUE(QDir().mkdir(runtime));
  qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime));
  QString chosen;
  QString error;
  EXPECT_TRUE(platform::InstanceRuntimeDirectory(&chosen, &error)) << error.toStdString();
  EXPECT_EQ(chosen, runtime + QStringLiteral("/vextoro"));
  EXPECT_EQ(QFileInfo(chosen).permissions() & (QFile::ReadGroup | QFile::ReadOther | QFile::ExeOther),
            QFile::Permissions());
  // Opened to others meanwhile, or a link in its place: refused.
  ::chmod(QFile::encodeName(chosen).constData(), 0755);
  EXPECT_FALSE(platform::InstanceRuntimeDirectory(&chosen, &error));
  ASSERT_TRUE(QDir(chosen).removeRecursively());
  ASSERT_TRUE(QFile::link(dir.path(), chosen));
  EXPECT_FALSE(platform::InstanceRuntimeDirectory(&chosen, &error));
}

}  // namespace
