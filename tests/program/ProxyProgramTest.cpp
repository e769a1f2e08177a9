// The real program, headless, downloading through a password-protected squid
// set up from its command line and then from its stored settings, and from an
// nginx that wants the user and password written in the URL.
#include <gtest/gtest.h>

#include <QFile>
#include <QFileInfo>
#include <QSettings>

#include "tests/program/ProgramRun.h"
#include "tests/support/NginxFixture.h"
#include "tests/support/SquidFixture.h"

namespace {

using programtest::ReadFile;
using testsupport::NginxFixture;
using testsupport::SquidFixture;

// Inheriting ProgramRun gives each test its own temporary home, while the servers below are shared
// by the whole suite.
class ProxyProgram : public ::testing::Test, protected programtest::ProgramRun {
 protected:
  static void SetUpTestSuite() {
    nginx = new NginxFixture;
    nginx->AddBasicAuthLocation("/private/", "webuser", "web-pass");
    // Files are created only if nginx came up. A failed start is reported by SetUp for each test,
    // with the fixture's error text.
    if (nginx->Start()) {
      nginx->CreateFile(QStringLiteral("files/a.bin"), 300000);
      nginx->CreateFile(QStringLiteral("files/b.bin"), 120000);
      nginx->CreateFile(QStringLiteral("private/doc.bin"), 40000);
      nginx->CreateFile(QStringLiteral("private/other.bin"), 1000);
    }
    basicSquid = new SquidFixture(SquidFixture::Scheme::Basic);
    // The password contains a colon, so it must get through the switches and the proxy
    // authorization without being split.
    basicSquid->AddUser("proxyuser", "Pr0xy:pass");
    basicSquid->Start();
    ntlmSquid = new SquidFixture(SquidFixture::Scheme::Ntlm);
    // The NTLM proxy is given no users; the test uses the user name "ntlm-user" with the password
    // "any" and expects that user in the proxy's log.
    ntlmSquid->Start();
  }
  static void TearDownTestSuite() {
    delete ntlmSquid;
    delete basicSquid;
    delete nginx;
  }

  void SetUp() override {
    ASSERT_TRUE(nginx->Running()) << nginx->Error().toStdString();
    ASSERT_TRUE(basicSquid->Running()) << basicSquid->Error().toStdString();
    ASSERT_TRUE(ntlmSquid->Running()) << ntlmSquid->Error().toStdString();
  }

  static QStringList ProxySwitches(const SquidFixture& squid, const QString& user, const QString& password) {
    return {QStringLiteral("--ENABLE_HTTP_PROXY"), QStringLiteral("--HTTP_PROXY_HOST:127.0.0.1"),
            QStringLiteral("--HTTP_PROXY_PORT:") + QString::number(squid.Port()),
            QStringLiteral("--HTTP_PROXY_USER:") + user, QStringLiteral("--HTTP_PROXY_PASS:") + password};
  }

  QByteArray PrivateUrl(const QByteArray& userInfo, const QByteArray& file) const {
    return "http://" + userInfo + "127.0.0.1:" + QByteArray::number(nginx->Port()) + "/private/" + file;
  }

  // Reads the value straight from the ini, so a test sees what the program stored, not what it
  // would use. A missing key gives an empty string.
  QString Stored(const char* name) const {
    return QSettings(Ini(), QSettings::IniFormat).value(QLatin1String(name)).toString();
  }

  static NginxFixture* nginx;
  static SquidFixture* basicSquid;
  static SquidFixture* ntlmSquid;
};

NginxFixture* ProxyProgram::nginx = nullptr;
SquidFixture* ProxyProgram::basicSquid = nullptr;
SquidFixture* ProxyProgram::ntlmSquid = nullptr;

TEST_F(ProxyProgram, BasicProxyFromTheCommandLineThenFromTheStoredSettings) {
  const QByteArray a = nginx->Url("/files/a.bin");
  const QByteArray doc = PrivateUrl("webuser:web-pass@", "doc.bin");
  // Credentials wrong for nginx: the expected outcome is a 401 in the history and no other.bin on
  // disk.
  const QByteArray refused = PrivateUrl("webuser:wrong@", "other.bin");
  const QStringList exitWhenDone = {QStringLiteral("--ENABLE_EXIT_WHEN_DONE")};
  ASSERT_EQ(RunProgram({a, doc, refused},
                       ProxySwitches(*basicSquid, QStringLiteral("proxyuser"), QStringLiteral("Pr0xy:pass")) +
                           exitWhenDone),
            0);
  EXPECT_EQ(ReadFile(DownloadDir() + QStringLiteral("a.bin")), NginxFixture::Pattern(0, 300000));
  EXPECT_EQ(ReadFile(DownloadDir() + QStringLiteral("doc.bin")), NginxFixture::Pattern(0, 40000));
  EXPECT_FALSE(QFileInfo::exists(DownloadDir() + QStringLiteral("other.bin")));
  QMap<QByteArray, QByteArray> history = History();
  EXPECT_EQ(history.value(a), QByteArray("200 - Downloaded successfully"));
  EXPECT_EQ(history.value(doc), QByteArray("200 - Downloaded successfully"));
  EXPECT_EQ(history.value(refused), QByteArray("Failed: 401 Unauthorized"));
  // Squid's access log puts the user name after the requested path, which shows that the request
  // went through the proxy with that user.
  EXPECT_TRUE(basicSquid->AccessLog().contains(QLatin1String("/files/a.bin proxyuser")))
      << basicSquid->AccessLog().toStdString();

  // The settings hold the proxy, its password only in protected form.
  EXPECT_EQ(Stored("HTTPProxy"), QStringLiteral("True"));
  EXPECT_EQ(Stored("HPPort"), QString::number(basicSquid->Port()));
  EXPECT_EQ(Stored("HPUser"), QStringLiteral("proxyuser"));
  EXPECT_FALSE(Stored("HPPass").isEmpty());
  for (const QString& file : {Ini(), Path("data/Vextoro.history"), Path("data/Vextoro.queue")}) {
    // The plain password must appear in none of the files the program writes. Searching for its
    // first part also covers the half before the colon.
    EXPECT_FALSE(ReadFile(file).contains("Pr0xy")) << file.toStdString();
  }

  // A later run uses the stored proxy: b.bin anew, a.bin resumed from its half.
  QFile half(DownloadDir() + QStringLiteral("a.bin"));
  // Cutting a.bin to 150000 bytes leaves a partial file. With --ENABLE_RESUME the program should
  // fetch only the rest and record 206.
  ASSERT_TRUE(half.resize(150000));
  const QByteArray b = nginx->Url("/files/b.bin");
  // No proxy switches are passed here, so reaching squid as proxyuser (checked at 390) can only
  // come from the stored settings.
  ASSERT_EQ(RunProgram({b, a}, exitWhenDone + QStringList{QStringLiteral("--ENABLE_RESUME")}), 0);
  EXPECT_EQ(ReadFile(DownloadDir() + QStringLiteral("b.bin")), NginxFixture::Pattern(0, 120000));
  EXPECT_EQ(ReadFile(DownloadDir() + QStringLiteral("a.bin")), NginxFixture::Pattern(0, 300000));
  history = History();
  EXPECT_EQ(history.value(b), QByteArray("200 - Downloaded successfully"));
  EXPECT_EQ(history.value(a), QByteArray("206 - Resumed successfully"));
  EXPECT_TRUE(basicSquid->AccessLog().contains(QLatin1String("/files/b.bin proxyuser")));

  // A wrong proxy password: the proxy's refusal is the outcome.
  ASSERT_EQ(RunProgram({nginx->Url("/files/b.bin?again")},
                       ProxySwitches(*basicSquid, QStringLiteral("proxyuser"), QStringLiteral("wrong")) +
                           exitWhenDone),
            0);
  // The "?again" query makes a URL distinct from the earlier b.bin one, so this run's history row
  // is looked up on its own.
  EXPECT_EQ(History().value(nginx->Url("/files/b.bin?again")),
            QByteArray("Failed: 407 Proxy Authentication Required"));
}

TEST_F(ProxyProgram, NtlmProxy) {
  const QByteArray a = nginx->Url("/files/a.bin");
  const QByteArray doc = PrivateUrl("webuser:web-pass@", "doc.bin");
  ASSERT_EQ(
      RunProgram({a, doc}, ProxySwitches(*ntlmSquid, QStringLiteral("ntlm-user"), QStringLiteral("any")) +
                               QStringList{QStringLiteral("--ENABLE_EXIT_WHEN_DONE")}),
      0);
  EXPECT_EQ(ReadFile(DownloadDir() + QStringLiteral("a.bin")), NginxFixture::Pattern(0, 300000));
  EXPECT_EQ(ReadFile(DownloadDir() + QStringLiteral("doc.bin")), NginxFixture::Pattern(0, 40000));
  const QMap<QByteArray, QByteArray> history = History();
  EXPECT_EQ(history.value(a), QByteArray("200 - Downloaded successfully"));
  EXPECT_EQ(history.value(doc), QByteArray("200 - Downloaded successfully"));
  EXPECT_TRUE(ntlmSquid->AccessLog().contains(QLatin1String("/files/a.bin ntlm-user")))
      << ntlmSquid->AccessLog().toStdString();
}

}  // namespace
