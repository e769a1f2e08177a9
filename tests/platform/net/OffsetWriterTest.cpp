// A file written at given offsets, as the parts of a segmented download are.
#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "platform/net/OffsetWriter.h"
#include "platform/net/SplicePipe.h"
#include "tests/support/TestFiles.h"

namespace {

using testsupport::ReadFile;

using platform::OffsetWriter;

class OffsetWrites : public ::testing::Test {
 protected:
  QByteArray PathOf(const char* name) const { return QFile::encodeName(dir.path()) + '/' + name; }
  QTemporaryDir dir;
};

TEST_F(OffsetWrites, PartsLandAtTheirOffsetsInAnyOrder) {
  const QByteArray path = PathOf("target.bin");
  OffsetWriter writer;
  ASSERT_TRUE(writer.Open(path, OffsetWriter::Mode::CreateNew)) << writer.ErrorText().toStdString();
  ASSERT_TRUE(writer.WriteAt(6, "world", 5));
  ASSERT_TRUE(writer.WriteAt(0, "hello ", 6));
  ASSERT_TRUE(writer.WriteAt(14, "!", 1));  // leaves a hole of zero bytes
  ASSERT_TRUE(writer.WriteAt(3, "", 0));
  EXPECT_EQ(writer.Size(), 15);
  ASSERT_TRUE(writer.Sync());
  EXPECT_EQ(ReadFile(path), QByteArray("hello world\0\0\0!", 15));
  ASSERT_TRUE(writer.SetSize(5));
  ASSERT_TRUE(writer.Close());
  EXPECT_FALSE(writer.IsOpen());
  EXPECT_EQ(ReadFile(path), QByteArray("hello"));

  // A resumed download keeps what is there; a new one starts empty.
  ASSERT_TRUE(writer.Open(path, OffsetWriter::Mode::OpenOrCreate));
  ASSERT_TRUE(writer.WriteAt(5, "!!", 2));
  ASSERT_TRUE(writer.Close());
  EXPECT_EQ(ReadFile(path), QByteArray("hello!!"));
  ASSERT_TRUE(writer.Open(path, OffsetWriter::Mode::Create));
  EXPECT_EQ(writer.Size(), 0);
}

TEST_F(OffsetWrites, RefusalsSayWhy) {
  const QByteArray path = PathOf("target.bin");
  OffsetWriter writer;
  EXPECT_FALSE(writer.WriteAt(0, "x", 1));
  EXPECT_EQ(writer.ErrorText(), QStringLiteral("File not open"));
  EXPECT_FALSE(writer.Sync());

  ASSERT_TRUE(writer.Open(path, OffsetWriter::Mode::CreateNew, 0600));
  struct stat info;
  ASSERT_EQ(::stat(path.constData(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_FALSE(writer.WriteAt(-1, "x", 1));
  EXPECT_EQ(writer.ErrorNumber(), EINVAL);

  OffsetWriter second;
  EXPECT_FALSE(second.Open(path, OffsetWriter::Mode::CreateNew));
  EXPECT_EQ(second.ErrorNumber(), EEXIST);
  EXPECT_TRUE(second.ErrorText().contains(QFile::decodeName(path))) << second.ErrorText().toStdString();

  // A link in the place of the target is never followed.
  const QByteArray link = PathOf("link.bin");
  ASSERT_EQ(::symlink(path.constData(), link.constData()), 0);
  EXPECT_FALSE(second.Open(link, OffsetWriter::Mode::OpenOrCreate));
  EXPECT_EQ(second.ErrorNumber(), ELOOP);
  EXPECT_FALSE(second.Open(PathOf("missing/target.bin"), OffsetWriter::Mode::OpenOrCreate));
  EXPECT_EQ(second.ErrorNumber(), ENOENT);
}

// Bytes waiting in a pipe, as a download takes them from the network.
TEST_F(OffsetWrites, BytesFromAPipeLandAtTheirOffsetAndOnlyThoseAskedForGo) {
  const QByteArray path = PathOf("target.bin");
  platform::TSplicePipe pipe;
  ASSERT_TRUE(pipe.Open());
  auto fill = [&](const QByteArray& bytes) {
    return ::write(pipe.WriteFd(), bytes.constData(), static_cast<size_t>(bytes.size())) == bytes.size();
  };
  OffsetWriter writer;
  ASSERT_TRUE(writer.Open(path, OffsetWriter::Mode::CreateNew));
  ASSERT_TRUE(fill("worldXY"));
  ASSERT_TRUE(writer.WriteFromPipeAt(6, pipe.ReadFd(), 5)) << writer.ErrorText().toStdString();
  char left[8];
  ASSERT_EQ(::read(pipe.ReadFd(), left, sizeof left), 2) << "only what was asked for is taken";
  ASSERT_TRUE(fill("hello "));
  ASSERT_TRUE(writer.WriteFromPipeAt(0, pipe.ReadFd(), 6));
  ASSERT_TRUE(writer.Close());
  EXPECT_EQ(ReadFile(path), QByteArray("hello world"));

  // A pipe that holds less than asked for is an error, not a wait.
  ASSERT_TRUE(writer.Open(path, OffsetWriter::Mode::OpenOrCreate));
  ASSERT_TRUE(fill("abc"));
  EXPECT_FALSE(writer.WriteFromPipeAt(0, pipe.ReadFd(), 10));
  EXPECT_EQ(writer.ErrorNumber(), EIO);
  EXPECT_FALSE(writer.WriteFromPipeAt(-1, pipe.ReadFd(), 1));
  EXPECT_EQ(writer.ErrorNumber(), EINVAL);

  // A device that refuses splice gets the bytes by read and write, and its own error shows.
  ASSERT_TRUE(writer.Open("/dev/full", OffsetWriter::Mode::OpenOrCreate));
  ASSERT_TRUE(fill("data"));
  EXPECT_FALSE(writer.WriteFromPipeAt(0, pipe.ReadFd(), 4));
  EXPECT_EQ(writer.ErrorNumber(), ENOSPC);
}

TEST_F(OffsetWrites, AFullDiskIsReported) {
  OffsetWriter writer;
  ASSERT_TRUE(writer.Open("/dev/full", OffsetWriter::Mode::OpenOrCreate));
  EXPECT_FALSE(writer.WriteAt(4096, "data", 4));
  EXPECT_EQ(writer.ErrorNumber(), ENOSPC);
  EXPECT_TRUE(writer.ErrorText().contains(QStringLiteral("No space left on device")))
      << writer.ErrorText().toStdString();
}

// The file size limit makes pwrite write only the bytes below it: the writer
// must go on with the rest, and so learn that it cannot be written.
TEST_F(OffsetWrites, AShortWriteIsContinuedAndItsFailureReported) {
  const QByteArray path = PathOf("target.bin");
  OffsetWriter writer;
  ASSERT_TRUE(writer.Open(path, OffsetWriter::Mode::CreateNew));
  struct rlimit saved;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit limited = saved;
  limited.rlim_cur = 1000;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
  const bool written = writer.WriteAt(990, "0123456789abcdefghij", 20);
  const int error = writer.ErrorNumber();
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, previousHandler);
  EXPECT_FALSE(written);
  EXPECT_EQ(error, EFBIG);
  EXPECT_EQ(ReadFile(path).mid(990), QByteArray("0123456789"));
}

}  // namespace
