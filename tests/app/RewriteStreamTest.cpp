// Writing a whole document over the partial file of a resume.
#include "app/RewriteStream.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

namespace app {
namespace {

QByteArray FileBytes(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

QByteArray Document(int size) {
  QByteArray out(size, '\0');
  for (int i = 0; i < size; ++i) out[i] = static_cast<char>((i * 31 + i / 7) & 0xFF);
  return out;
}

class RewriteStreamTest : public ::testing::Test {
 protected:
  // `old` on disk; `written` written over it in blocks of `block` bytes; `finish`
  // as after a success. Returns the file's bytes then.
  QByteArray Rewrite(const QByteArray& old, const QByteArray& written, int block, bool finish, bool* intact) {
    const QString path = dir.filePath(QStringLiteral("f.bin"));
    QFile::remove(path);
    {
      QFile f(path);
      EXPECT_TRUE(f.open(QIODevice::WriteOnly));
      f.write(old);
    }
    platform::TFileStream file;
    EXPECT_TRUE(file.Open(path, platform::TFileStream::Mode::OpenReadWrite));
    RewriteStream stream(&file);
    for (qsizetype pos = 0; pos < written.size(); pos += block) {
      const QByteArray part = written.mid(pos, block);
      EXPECT_TRUE(stream.Write(part.constData(), part.size()));
    }
    EXPECT_EQ(stream.Position(), written.size());
    if (finish) {
      EXPECT_TRUE(stream.Finish());
    }
    *intact = stream.OldBytesIntact();
    EXPECT_TRUE(file.Close());
    return FileBytes(path);
  }

  QTemporaryDir dir;
};

TEST_F(RewriteStreamTest, KeepsTheOldBytesAsLongAsTheNewOnesAgree) {
  const QByteArray doc = Document(300000);  // past the compare block and the file buffer
  const QByteArray old = doc.left(200000);
  for (int block : {1, 7, 8190, 100000}) {
    SCOPED_TRACE(block);
    bool intact = false;
    // Cut short inside the part on disk: the file is as it was.
    EXPECT_EQ(Rewrite(old, doc.left(150000), block, false, &intact), old);
    EXPECT_TRUE(intact);
    // Cut short past it: the old part and what followed.
    EXPECT_EQ(Rewrite(old, doc.left(250000), block, false, &intact), doc.left(250000));
    EXPECT_TRUE(intact);
    // Whole.
    EXPECT_EQ(Rewrite(old, doc, block, true, &intact), doc);
    EXPECT_TRUE(intact);
  }
}

TEST_F(RewriteStreamTest, AnotherVersionReplacesTheOldRestFromItsFirstDifference) {
  const QByteArray old = Document(100000);
  QByteArray other = old;
  other[70000] = static_cast<char>(other[70000] ^ 1);
  bool intact = true;
  // Cut short after the difference: the new version's bytes, nothing of the old rest.
  EXPECT_EQ(Rewrite(old, other.left(80000), 4096, false, &intact), other.left(80000));
  EXPECT_FALSE(intact);
  // A shorter document over a longer part keeps nothing behind its end.
  EXPECT_EQ(Rewrite(old, old.left(5000), 4096, true, &intact), old.left(5000));
  EXPECT_TRUE(intact);
  EXPECT_EQ(Rewrite(old, "new", 1, true, &intact), QByteArray("new"));
  EXPECT_FALSE(intact);
}

}  // namespace
}  // namespace app
