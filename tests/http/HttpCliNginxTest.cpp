// THttpCli against a real nginx on 127.0.0.1.
#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include "http/HttpProt.h"
#include "platform/Stream.h"
#include "tests/http/BlockingGet.h"
#include "tests/support/NginxFixture.h"

namespace http {
namespace {

using testsupport::NginxFixture;

class HttpCliNginxTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    nginx = new NginxFixture;
    // /r1 -> /r2 -> ... -> /r7 -> /small.bin
    for (int i = 1; i <= 7; ++i) {
      // For i = 3 this gives "/r4", and only i = 7 points at the real file, so starting at /rN
      // takes 8 − N relocations to reach small.bin.
      const QByteArray next = i == 7 ? QByteArray("/small.bin") : "/r" + QByteArray::number(i + 1);
      // Each hop is an exact-match nginx location that answers 302 with the next path, for example
      // "location = /r3 { return 302 /r4; }".
      nginx->AddLocation("location = /r" + QByteArray::number(i) + " { return 302 " + next + "; }");
    }
    nginx->Start();
    nginx->CreateFile(QStringLiteral("small.bin"), 1000);
    nginx->CreateFile(QStringLiteral("dir/big.bin"), 1024 * 1024);
  }
  static void TearDownTestSuite() { delete nginx; }

  void SetUp() override {
    // A suite whose nginx failed to start skips every test with the fixture's error text instead
    // of failing them one by one.
    if (!nginx->Running()) GTEST_SKIP() << "nginx: " << nginx->Error().toStdString();
    cli.SetName("HTTP");
    cli.SetRcvdStream(&body);
  }

  // Returns 0 when the download ends normally, or the error code the request raised, such as 404
  // for a missing file.
  int Get(const QByteArray& path) { return BlockingGet(cli, nginx->Url(path)); }

  // Shared by all tests of the suite: created in SetUpTestSuite and deleted in TearDownTestSuite,
  // while cli and body are fresh for each test.
  static NginxFixture* nginx;
  THttpCli cli;
  platform::TMemoryStream body;
};

NginxFixture* HttpCliNginxTest::nginx = nullptr;

TEST_F(HttpCliNginxTest, PlainGet) {
  EXPECT_EQ(Get("/small.bin"), 0);
  EXPECT_EQ(cli.StatusCode(), 200);
  EXPECT_EQ(cli.ContentLength(), 1000);
  EXPECT_EQ(cli.RcvdCount(), 1000);
  EXPECT_TRUE(body.Data() == NginxFixture::Pattern(0, 1000));
  EXPECT_EQ(cli.DocName(), "small.bin");
}

TEST_F(HttpCliNginxTest, HeadGivesTheSize) {
  cli.SetURL(nginx->Url("/dir/big.bin"));
  // Head fetches headers only, so the size and the range support are known while no body byte is
  // counted or written to the stream.
  cli.Head();
  EXPECT_EQ(cli.StatusCode(), 200);
  EXPECT_EQ(cli.ContentLength(), 1024 * 1024);
  EXPECT_EQ(cli.RcvdCount(), 0);
  EXPECT_EQ(cli.AcceptRanges(), "bytes");
  EXPECT_EQ(body.Size(), 0);
}

TEST_F(HttpCliNginxTest, RangeRequestResumes) {
  // The stream already holds the first 400 bytes, as after an interrupted download, and the 600
  // bytes of the 206 answer must follow them to rebuild the whole 1000-byte pattern.
  body.Write(NginxFixture::Pattern(0, 400).constData(), 400);
  cli.SetContentRangeBegin("400");
  EXPECT_EQ(Get("/small.bin"), 0);
  EXPECT_EQ(cli.StatusCode(), 206);
  EXPECT_EQ(cli.ContentLength(), 600);
  EXPECT_EQ(cli.ContentRangeBegin(), "400");
  EXPECT_EQ(cli.ContentRangeEnd(), "999");
  EXPECT_TRUE(body.Data() == NginxFixture::Pattern(0, 1000));
}

TEST_F(HttpCliNginxTest, MissingFileRaises404) {
  EXPECT_EQ(Get("/no/such/file"), 404);
  EXPECT_EQ(cli.StatusCode(), 404);
  EXPECT_EQ(cli.ReasonPhrase(), "Not Found");
}

TEST_F(HttpCliNginxTest, RelocationChains) {
  struct Case {
    const char* start;
    int status;
    int count;
  };
  // From /r3 five relocations reach the file; from /r1 the sixth is refused.
  const Case cases[] = {{"/r3", 200, 5}, {"/r7", 200, 1}, {"/r1", 302, 6}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start);
    platform::TMemoryStream stream;
    cli.SetRcvdStream(&stream);
    // Get still returns 0 when the client stops following relocations, so only the status and the
    // counter tell the cases apart.
    EXPECT_EQ(Get(c.start), 0);
    EXPECT_EQ(cli.StatusCode(), c.status);
    // From /r1 seven relocations would be needed, and the expected values show the counter
    // stopping at 6 with the last 302 kept as the status.
    EXPECT_EQ(cli.LocationChangeCurCount(), c.count);
    if (c.status == 200) {
      EXPECT_TRUE(stream.Data() == NginxFixture::Pattern(0, 1000));
    }
  }
}

TEST_F(HttpCliNginxTest, OneMebibyteIntoAFileByteForByte) {
  QTemporaryDir dir;
  const QString path = dir.filePath(QStringLiteral("big.bin"));
  platform::TFileStream file;
  ASSERT_TRUE(file.Open(path, platform::TFileStream::Mode::Create));
  cli.SetRcvdStream(&file);
  EXPECT_EQ(Get("/dir/big.bin"), 0);
  EXPECT_EQ(cli.RcvdCount(), 1024 * 1024);
  // The file is closed, and the close checked, before QFile reads it back and compares it byte for
  // byte with the pattern.
  ASSERT_TRUE(file.Close());
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  EXPECT_TRUE(f.readAll() == NginxFixture::Pattern(0, 1024 * 1024));
}

}  // namespace
}  // namespace http
