#include "platform/Stream.h"

#include "platform/net/SplicePipe.h"
#include "tests/support/TestFiles.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>

namespace platform {

using testsupport::ReadFile;
namespace {

QByteArray Pattern(int n, int seed = 0) {
  QByteArray b(n, '\0');
  for (int i = 0; i < n; ++i) b[i] = static_cast<char>((i * 7 + seed) % 251);
  return b;
}

// The same sequence of calls must give the same results on both kinds of
// stream; the file stream has its bytes partly in the buffer at each step.
template <typename Make>
void RunStreamContract(Make make, const std::function<QByteArray()>& contents) {
  auto s = make();
  EXPECT_EQ(s->Size(), 0);
  ASSERT_TRUE(s->Write("hello world", 11));
  EXPECT_EQ(s->Position(), 11);
  EXPECT_EQ(s->Size(), 11);
  ASSERT_TRUE(s->Seek(6));
  ASSERT_TRUE(s->Write("WORLD!", 6));
  EXPECT_EQ(s->Size(), 12);
  ASSERT_TRUE(s->Seek(0));
  char buf[32] = {};
  EXPECT_EQ(s->Read(buf, 5), 5);
  EXPECT_EQ(QByteArray(buf, 5), "hello");
  EXPECT_EQ(s->Position(), 5);
  ASSERT_TRUE(s->SetSize(8));  // truncate behind the position
  EXPECT_EQ(s->Position(), 5);
  ASSERT_TRUE(s->Seek(8));
  ASSERT_TRUE(s->SetSize(4));  // position beyond the new end moves to it
  EXPECT_EQ(s->Position(), 4);
  ASSERT_TRUE(s->Write("!", 1));
  ASSERT_TRUE(s->SetSize(7));  // extends with zero bytes
  EXPECT_EQ(s->Read(buf, 32), 2);
  EXPECT_EQ(QByteArray(buf, 2), QByteArray(2, '\0'));
  ASSERT_TRUE(s->Seek(9));  // a gap is filled with zero bytes
  ASSERT_TRUE(s->Write("z", 1));
  EXPECT_EQ(s->Size(), 10);
  ASSERT_TRUE(s->Flush());
  EXPECT_EQ(contents(), QByteArray("hell!\0\0\0\0z", 10));
  EXPECT_FALSE(s->Seek(-1));
  EXPECT_FALSE(s->ErrorText().isEmpty());
}

TEST(StreamTest, MemoryStreamKeepsTheContract) {
  TMemoryStream* last = nullptr;
  RunStreamContract([&] { return std::unique_ptr<TMemoryStream>(last = new TMemoryStream); },
                    [&] { return last->Data(); });
}

TEST(StreamTest, FileStreamKeepsTheContract) {
  QTemporaryDir dir;
  const QString path = dir.filePath(QStringLiteral("f.bin"));
  RunStreamContract(
      [&] {
        auto s = std::make_unique<TFileStream>();
        EXPECT_TRUE(s->Open(path, TFileStream::Mode::Create));
        return s;
      },
      [&] { return ReadFile(path); });
}

TEST(StreamTest, FileStreamBuffersSmallWritesAndPassesLargeOnesThrough) {
  QTemporaryDir dir;
  const QString path = dir.filePath(QStringLiteral("big.bin"));
  TFileStream s;
  ASSERT_TRUE(s.Open(path, TFileStream::Mode::Create));
  QByteArray expected;
  // Small blocks that straddle the buffer's end, then one block larger than
  // the buffer, then small ones again.
  for (int i = 0; i < 200; ++i) {
    const QByteArray block = Pattern(8190, i);
    ASSERT_TRUE(s.Write(block.constData(), block.size()));
    expected += block;
  }
  EXPECT_LT(QFileInfo(path).size(), expected.size());  // the tail is still buffered
  EXPECT_EQ(s.Size(), expected.size());
  const QByteArray large = Pattern(3 * 1024 * 1024 + 5, 99);
  ASSERT_TRUE(s.Write(large.constData(), large.size()));
  expected += large;
  ASSERT_TRUE(s.Write("tail", 4));
  expected += "tail";
  EXPECT_EQ(s.Position(), expected.size());
  EXPECT_EQ(s.Size(), expected.size());
  ASSERT_TRUE(s.Close());
  EXPECT_EQ(ReadFile(path), expected);
}

TEST(StreamTest, DestructorWritesWhatIsBuffered) {
  QTemporaryDir dir;
  const QString path = dir.filePath(QStringLiteral("d.bin"));
  {
    TFileStream s;
    ASSERT_TRUE(s.Open(path, TFileStream::Mode::Create));
    ASSERT_TRUE(s.Write("abc", 3));
  }
  EXPECT_EQ(ReadFile(path), "abc");
}

TEST(StreamTest, OpenModes) {
  QTemporaryDir dir;
  const QString path = dir.filePath(QStringLiteral("m.bin"));
  TFileStream s;
  EXPECT_FALSE(s.Open(path, TFileStream::Mode::OpenReadWrite));  // does not create
  EXPECT_TRUE(s.ErrorText().contains(path));
  EXPECT_TRUE(s.ErrorText().contains(QStringLiteral("No such file")));
  ASSERT_TRUE(s.Open(path, TFileStream::Mode::Create));
  ASSERT_TRUE(s.Write("0123456789", 10));
  ASSERT_TRUE(s.Close());

  ASSERT_TRUE(s.Open(path, TFileStream::Mode::OpenReadWrite));  // keeps the bytes
  EXPECT_EQ(s.Size(), 10);
  EXPECT_EQ(s.Position(), 0);
  ASSERT_TRUE(s.Seek(s.Size()));
  ASSERT_TRUE(s.Write("ab", 2));
  ASSERT_TRUE(s.Close());
  EXPECT_EQ(ReadFile(path), "0123456789ab");

  ASSERT_TRUE(QFile::setPermissions(path, QFile::ReadOwner));
  ASSERT_TRUE(s.Open(path, TFileStream::Mode::OpenRead));  // a read-only file opens for reading
  char head[4] = {};
  EXPECT_EQ(s.Read(head, 4), 4);
  EXPECT_EQ(QByteArray(head, 4), "0123");
  EXPECT_FALSE(s.Write("x", 1) && s.Flush());
  s.Close();
  EXPECT_EQ(ReadFile(path), "0123456789ab");
  ASSERT_TRUE(QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner));

  ASSERT_TRUE(s.Open(path, TFileStream::Mode::Create));  // empties it
  EXPECT_EQ(s.Size(), 0);
  ASSERT_TRUE(s.Close());
  EXPECT_EQ(ReadFile(path), "");

  EXPECT_FALSE(s.Open(path, TFileStream::Mode::CreateNew));  // never one that exists
  EXPECT_TRUE(s.ErrorText().contains(QStringLiteral("File exists")));
  // A path given as bytes names the file by those bytes, UTF-8 or not.
  const QByteArray native = QFile::encodeName(dir.path()) + "/\xff.bin";
  ASSERT_TRUE(s.Open(native, TFileStream::Mode::CreateNew));
  ASSERT_TRUE(s.Write("x", 1));
  ASSERT_TRUE(s.Close());
  struct stat st {};
  EXPECT_EQ(::stat(native.constData(), &st), 0);
  EXPECT_EQ(st.st_size, 1);
  EXPECT_EQ(ReadFile(path), "");  // not the file under the decoded name
  // Qt cannot name it to remove it with the directory.
  EXPECT_EQ(::unlink(native.constData()), 0);
}

TEST(StreamTest, TheBufferSizeDecidesWhenBytesReachTheFile) {
  QTemporaryDir dir;
  const QString path = dir.filePath(QStringLiteral("b.bin"));
  TFileStream s;
  ASSERT_TRUE(s.Open(path, TFileStream::Mode::Create));
  s.SetBufferSize(4);
  ASSERT_TRUE(s.Write("abcd", 4));
  EXPECT_EQ(ReadFile(path), "abcd");
  ASSERT_TRUE(s.Write("ef", 2));
  EXPECT_EQ(ReadFile(path), "abcd");
  ASSERT_TRUE(s.Write("0123456789", 10));  // larger than the buffer: written at once
  EXPECT_EQ(ReadFile(path), "abcdef0123456789");
  ASSERT_TRUE(s.Close());
}

TEST(StreamTest, OpenRefusesASymbolicLinkAsTheFile) {
  QTemporaryDir dir;
  QTemporaryDir elsewhere;
  const QString victim = elsewhere.filePath(QStringLiteral("victim"));
  {
    QFile f(victim);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("keep me");
  }
  const QString link = dir.filePath(QStringLiteral("download.bin"));
  ASSERT_TRUE(QFile::link(victim, link));
  for (auto mode : {TFileStream::Mode::Create, TFileStream::Mode::OpenReadWrite}) {
    TFileStream s;
    EXPECT_FALSE(s.Open(link, mode));
    EXPECT_FALSE(s.ErrorText().isEmpty());
  }
  EXPECT_EQ(ReadFile(victim), "keep me");
}

TEST(StreamTest, FailedWriteNamesTheCause) {
  if (!QFile::exists(QStringLiteral("/dev/full"))) GTEST_SKIP() << "no /dev/full";
  {
    // A small write lands in the buffer; the failure shows when it is written.
    TFileStream s;
    ASSERT_TRUE(s.Open(QStringLiteral("/dev/full"), TFileStream::Mode::OpenReadWrite));
    ASSERT_TRUE(s.Write("abc", 3));
    EXPECT_FALSE(s.Flush());
    EXPECT_TRUE(s.ErrorText().contains(QStringLiteral("No space left on device")))
        << s.ErrorText().toStdString();
    EXPECT_TRUE(s.ErrorText().contains(QStringLiteral("/dev/full")));
    ASSERT_TRUE(s.Write("abc", 3));
    EXPECT_FALSE(s.Close());
    EXPECT_TRUE(s.ErrorText().contains(QStringLiteral("No space left on device")));
  }
  {
    // Filling the buffer makes the write itself fail.
    TFileStream s;
    ASSERT_TRUE(s.Open(QStringLiteral("/dev/full"), TFileStream::Mode::OpenReadWrite));
    const QByteArray block(8190, 'x');
    bool failed = false;
    for (int i = 0; i < 200 && !failed; ++i) failed = !s.Write(block.constData(), block.size());
    EXPECT_TRUE(failed);
    EXPECT_TRUE(s.ErrorText().contains(QStringLiteral("No space left on device")));
  }
}

// Puts bytes into a pipe for WriteFromPipe.
void Fill(const TSplicePipe& pipe, const QByteArray& bytes) {
  ASSERT_EQ(::write(pipe.WriteFd(), bytes.constData(), static_cast<size_t>(bytes.size())), bytes.size());
}

TEST(StreamTest, WriteFromPipeWritesAfterTheBufferedBytesAtThePosition) {
  QTemporaryDir dir;
  const QString path = dir.filePath(QStringLiteral("f"));
  TSplicePipe pipe;
  ASSERT_TRUE(pipe.Open());
  const QByteArray body = Pattern(60000);
  TFileStream s;
  ASSERT_TRUE(s.Open(path, TFileStream::Mode::Create));
  ASSERT_TRUE(s.Write("head-", 5));  // still in the buffer
  Fill(pipe, body);
  ASSERT_TRUE(s.WriteFromPipe(pipe.ReadFd(), body.size())) << s.ErrorText().toStdString();
  EXPECT_EQ(s.Position(), 5 + body.size());
  ASSERT_TRUE(s.Write("-tail", 5));
  // A resume writes over the end from where the stream stands.
  ASSERT_TRUE(s.Seek(5 + body.size()));
  Fill(pipe, "XYZ");
  ASSERT_TRUE(s.WriteFromPipe(pipe.ReadFd(), 2));
  EXPECT_EQ(s.Size(), 5 + body.size() + 5);
  ASSERT_TRUE(s.Close());
  EXPECT_TRUE(ReadFile(path) == "head-" + body + "XYail");
  char left[4];
  EXPECT_EQ(::read(pipe.ReadFd(), left, sizeof left), 1) << "only what was asked for is taken";
}

TEST(StreamTest, WriteFromPipeFailsWithTheCause) {
  TSplicePipe pipe;
  ASSERT_TRUE(pipe.Open());
  {
    // The pipe holds less than the caller says: an error, not a wait.
    QTemporaryDir dir;
    TFileStream s;
    ASSERT_TRUE(s.Open(dir.filePath(QStringLiteral("f")), TFileStream::Mode::Create));
    Fill(pipe, "abc");
    EXPECT_FALSE(s.WriteFromPipe(pipe.ReadFd(), 10));
    EXPECT_TRUE(s.ErrorText().contains(QStringLiteral("Input/output error"))) << s.ErrorText().toStdString();
  }
  if (!QFile::exists(QStringLiteral("/dev/full"))) GTEST_SKIP() << "no /dev/full";
  // A device that refuses splice is written with read and write, and its own error shows.
  TFileStream s;
  ASSERT_TRUE(s.Open(QStringLiteral("/dev/full"), TFileStream::Mode::OpenReadWrite));
  Fill(pipe, "abc");
  EXPECT_FALSE(s.WriteFromPipe(pipe.ReadFd(), 3));
  EXPECT_TRUE(s.ErrorText().contains(QStringLiteral("No space left on device")))
      << s.ErrorText().toStdString();
}

TEST(StreamTest, CallsOnAClosedFileFail) {
  TFileStream s;
  char c;
  EXPECT_FALSE(s.Write("x", 1));
  EXPECT_EQ(s.Read(&c, 1), -1);
  EXPECT_FALSE(s.SetSize(0));
  EXPECT_FALSE(s.Seek(0));
  EXPECT_TRUE(s.Close());
  EXPECT_FALSE(s.ErrorText().isEmpty());
}

}  // namespace
}  // namespace platform
