// The state file a segmented download keeps beside its target.
#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtEndian>

#include <sys/stat.h>
#include <unistd.h>

#include "app/download/segmented/SegmentState.h"

namespace {

using app::SegmentPart;
using app::SegmentState;
using app::SegmentStateLoad;

SegmentState SampleState() {
  SegmentState state;
  state.size = 3000;
  state.validator = "\"etag-1\"";
  state.url = "http://user:secret@127.0.0.1:8080/dir/file.bin";
  state.parts = {{0, 1000, 1000, -1}, {1000, 2000, 17, -1}, {2000, 3000, 0, -1}};
  return state;
}

// The bytes with a fresh checksum in place of their last 32, so that a test
// reaches the checks behind the checksum.
QByteArray Resealed(QByteArray bytes) {
  bytes.chop(32);
  return bytes + QCryptographicHash::hash(bytes, QCryptographicHash::Sha256);
}

QByteArray Le32(std::uint32_t value) {
  QByteArray out(4, '\0');
  qToLittleEndian(value, out.data());
  return out;
}

TEST(SegmentStateCodec, ReadsBackWhatItWrites) {
  const SegmentState state = SampleState();
  const QByteArray bytes = app::EncodeSegmentState(state);
  EXPECT_TRUE(bytes.startsWith(QByteArray("VXPARTS\0\1\0\0\0", 12)));
  SegmentState read;
  QString reason;
  ASSERT_TRUE(app::DecodeSegmentState(bytes, read, reason)) << reason.toStdString();
  EXPECT_EQ(read, state);

  SegmentState empty;
  empty.parts = {{0, 0, 0, -1}};
  ASSERT_TRUE(app::DecodeSegmentState(app::EncodeSegmentState(empty), read, reason)) << reason.toStdString();
  EXPECT_EQ(read, empty);
}

TEST(SegmentStateCodec, RefusesEveryDamagedFile) {
  const QByteArray good = app::EncodeSegmentState(SampleState());
  const auto encoded = [](void (*change)(SegmentState&)) {
    SegmentState state = SampleState();
    change(state);
    return app::EncodeSegmentState(state);
  };
  const QByteArray head = good.left(12) + good.mid(12, 8);  // magic, version, size
  struct Damaged {
    const char* what;
    QByteArray bytes;
    const char* reason;
  };
  QByteArray flipped = good;
  flipped[40] = static_cast<char>(flipped[40] ^ 1);
  QByteArray version2 = good;
  version2[8] = 2;
  const std::vector<Damaged> cases = {
      {"empty", QByteArray(), "no state file"},
      {"other magic", QByteArray("VXQUEUE") + good.mid(7), "no state file"},
      {"version 2", Resealed(version2), "version 2"},
      {"a flipped bit", flipped, "checksum"},
      {"a byte after the end", good + 'x', "after its end"},
      {"a checksum cut off", good.chopped(1), "cut short"},
      {"a validator of 4 GiB", head + Le32(0xffffffff), "validator is too long"},
      {"a URL of 4 GiB", head + Le32(0) + Le32(0xffffffff), "URL is too long"},
      {"four billion parts", Resealed(head + Le32(0) + Le32(0) + Le32(0xffffffff) + QByteArray(32, '\0')),
       "too many parts"},
      {"overlapping parts", encoded([](SegmentState& s) {
         s.parts = {{0, 2000, 0, -1}, {1000, 3000, 0, -1}};
       }),
       "overlap"},
      {"a part beyond the size", encoded([](SegmentState& s) { s.parts.back().end = 3001; }), "beyond"},
      {"a part past its end", encoded([](SegmentState& s) { s.parts[1].written = 1001; }), "more bytes"},
      {"a gap", encoded([](SegmentState& s) { s.parts.erase(s.parts.begin() + 1); }), "gap"},
      {"a negative size", encoded([](SegmentState& s) { s.size = -1; }), "negative"},
      {"no parts", encoded([](SegmentState& s) { s.parts.clear(); }), "no parts"},
      {"too large", good + QByteArray(app::kMaxSegmentStateFileBytes, '\0'), "too large"},
  };
  for (const Damaged& c : cases) {
    SegmentState state = SampleState();
    state.url = "untouched";
    QString reason;
    EXPECT_FALSE(app::DecodeSegmentState(c.bytes, state, reason)) << c.what;
    EXPECT_TRUE(reason.contains(QLatin1String(c.reason))) << c.what << ": " << reason.toStdString();
    EXPECT_EQ(state.url, QByteArray("untouched")) << c.what;
  }
  // Cut short anywhere.
  for (qsizetype length = 0; length < good.size(); ++length) {
    SegmentState state;
    QString reason;
    EXPECT_FALSE(app::DecodeSegmentState(good.left(length), state, reason)) << length;
    EXPECT_FALSE(reason.isEmpty());
  }
}

TEST(SegmentStatePath, IsAHiddenNameBesideTheTarget) {
  EXPECT_EQ(app::SegmentStatePath("/d/file.bin"), QByteArray("/d/.file.bin.vextoro-parts"));
  EXPECT_EQ(app::SegmentStatePath("file.bin"), QByteArray(".file.bin.vextoro-parts"));
  const QByteArray fits(240, 'a');
  EXPECT_EQ(app::SegmentStatePath("/d/" + fits), "/d/." + fits + ".vextoro-parts");

  const QByteArray longA = "/d/" + QByteArray(250, 'n') + 'a';
  const QByteArray longB = "/d/" + QByteArray(250, 'n') + 'b';
  const QByteArray stateA = app::SegmentStatePath(longA);
  EXPECT_LE(stateA.size() - 3, 255);
  EXPECT_TRUE(stateA.startsWith("/d/." + QByteArray(200, 'n') + '.'));
  EXPECT_TRUE(stateA.endsWith(".vextoro-parts"));
  EXPECT_NE(stateA, app::SegmentStatePath(longB));
}

class SegmentStateFile : public ::testing::Test {
 protected:
  QByteArray PathOf(const QByteArray& name) const { return QFile::encodeName(dir.path()) + '/' + name; }
  QStringList Entries() const {
    return QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
  }
  QTemporaryDir dir;
};

TEST_F(SegmentStateFile, IsReplacedWholeAndReadableByTheUserOnly) {
  const QByteArray target = PathOf("file.bin");
  SegmentState read;
  QString reason;
  EXPECT_EQ(app::LoadSegmentState(target, read, reason), SegmentStateLoad::Missing);

  SegmentState state = SampleState();
  ASSERT_TRUE(app::SaveSegmentState(target, state, reason)) << reason.toStdString();
  state.parts[1].written = 500;
  ASSERT_TRUE(app::SaveSegmentState(target, state, reason)) << reason.toStdString();
  EXPECT_EQ(Entries(), QStringList{QStringLiteral(".file.bin.vextoro-parts")});
  struct stat info;
  ASSERT_EQ(::stat(app::SegmentStatePath(target).constData(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(app::LoadSegmentState(target, read, reason), SegmentStateLoad::Loaded) << reason.toStdString();
  EXPECT_EQ(read, state);

  ASSERT_TRUE(app::RemoveSegmentState(target, reason));
  EXPECT_TRUE(Entries().isEmpty());
  EXPECT_TRUE(app::RemoveSegmentState(target, reason)) << "nothing to remove is no failure";

  EXPECT_FALSE(app::SaveSegmentState(PathOf("missing/file.bin"), state, reason));
  EXPECT_FALSE(reason.isEmpty());

  // A rename that fails leaves no replacement behind.
  const QByteArray blocked = app::SegmentStatePath(PathOf("blocked.bin"));
  ASSERT_TRUE(QDir().mkpath(QFile::decodeName(blocked + "/inside")));
  reason.clear();
  EXPECT_FALSE(app::SaveSegmentState(PathOf("blocked.bin"), state, reason));
  EXPECT_FALSE(reason.isEmpty());
  EXPECT_EQ(Entries(), QStringList{QStringLiteral(".blocked.bin.vextoro-parts")});
}

TEST_F(SegmentStateFile, WhatIsNoTrustworthyFileIsRefusedUnread) {
  const QByteArray bytes = app::EncodeSegmentState(SampleState());
  const auto refused = [this](const QByteArray& target, const char* why) {
    SegmentState state;
    QString reason;
    EXPECT_EQ(app::LoadSegmentState(target, state, reason), SegmentStateLoad::Refused) << why;
    EXPECT_TRUE(reason.contains(QLatin1String(why))) << reason.toStdString();
  };

  QFile real(dir.filePath(QStringLiteral("elsewhere")));
  ASSERT_TRUE(real.open(QIODevice::WriteOnly));
  real.write(bytes);
  real.close();
  ASSERT_EQ(::symlink(QFile::encodeName(real.fileName()).constData(),
                      app::SegmentStatePath(PathOf("linked.bin")).constData()),
            0);
  refused(PathOf("linked.bin"), "symbolic link");

  ASSERT_EQ(::mkfifo(app::SegmentStatePath(PathOf("fifo.bin")).constData(), 0600), 0);
  refused(PathOf("fifo.bin"), "not a regular file");
  ASSERT_TRUE(QDir(dir.path()).mkdir(QFile::decodeName(app::SegmentStatePath("dir.bin"))));
  refused(PathOf("dir.bin"), "not a regular file");

  QFile huge(QFile::decodeName(app::SegmentStatePath(PathOf("huge.bin"))));
  ASSERT_TRUE(huge.open(QIODevice::WriteOnly));
  huge.write(bytes);
  ASSERT_TRUE(huge.resize(std::int64_t{1} << 40));  // sparse: costs no disk
  huge.close();
  refused(PathOf("huge.bin"), "too large");

  QFile damaged(QFile::decodeName(app::SegmentStatePath(PathOf("cut.bin"))));
  ASSERT_TRUE(damaged.open(QIODevice::WriteOnly));
  damaged.write(bytes.left(bytes.size() / 2));
  damaged.close();
  refused(PathOf("cut.bin"), "cut short");
}

TEST(SegmentSaveThrottle, SaysSaveAtFirstThenAtMostOnceASecond) {
  using namespace std::chrono_literals;
  app::SegmentSaveThrottle throttle;
  const auto start = app::SegmentSaveThrottle::Clock::time_point{} + 100s;
  EXPECT_TRUE(throttle.Due(start));
  throttle.Saved(start);
  EXPECT_FALSE(throttle.Due(start));
  EXPECT_FALSE(throttle.Due(start + 999ms));
  EXPECT_TRUE(throttle.Due(start + 1s));
  throttle.Saved(start + 1500ms);
  EXPECT_FALSE(throttle.Due(start + 2s));
  EXPECT_TRUE(throttle.Due(start + 2500ms));
}

}  // namespace
