// What the native messaging host makes of the extension's messages and of the
// arguments a browser starts it with.
#include <gtest/gtest.h>

#include "app/startup/BrowserLink.h"

namespace {

using app::LinkExtras;
using app::LinkRequest;

TEST(BrowserLink, MessagesGiveALinkWithItsExtrasOrAReason) {
  struct Case {
    QByteArray json;
    QString error;  // empty: taken
    QString url = {};
    LinkExtras extras = {};
  };
  const QByteArray longCookie = "c=" + QByteArray(app::kMaxLinkCookieBytes - 2, 'x');
  const Case cases[] = {
      {R"({"url":"http://127.0.0.1/a.iso","referrer":"https://127.0.0.1/page","cookie":"s=1; t=2",)"
       R"("filename":"A \u00e9.iso","unknown":[1]})",
       {},
       QStringLiteral("http://127.0.0.1/a.iso"),
       {"https://127.0.0.1/page", "s=1; t=2", "A \xc3\xa9.iso"}},
      {R"({"url":"FTP://h/b"})", {}, QStringLiteral("FTP://h/b"), {}},
      // A page that is no web page is left out, the link still taken.
      {R"({"url":"https://h/c","referrer":"file:///home/u/page.html"})",
       {},
       QStringLiteral("https://h/c"),
       {}},
      {"{\"url\":\"http://h/d\",\"cookie\":\"" + longCookie + "\"}",
       {},
       QStringLiteral("http://h/d"),
       {{}, longCookie, {}}},
      {"{\"url\":\"http://h/d\",\"cookie\":\"" + longCookie + "x\"}",
       QStringLiteral("the cookies are longer than 32768 bytes")},
      {R"j({"url":"javascript:alert(1)"})j", QStringLiteral("only http, https and ftp URLs are taken")},
      {R"({"url":"file:///etc/passwd"})", QStringLiteral("only http, https and ftp URLs are taken")},
      {R"({"url":"http://"})", QStringLiteral("only http, https and ftp URLs are taken")},
      {R"({"url":" http://h/x"})", QStringLiteral("only http, https and ftp URLs are taken")},
      {R"({"url":"http://h/x\r\nHost: evil"})", QStringLiteral("\"url\" holds a control character")},
      {R"({"url":"http://h/x\u0000.bin"})", QStringLiteral("\"url\" holds a control character")},
      {R"({"url":"http://h/x\u0085"})", QStringLiteral("\"url\" holds a control character")},
      {R"({"url":"http://h/x","cookie":"a=1\r\nX-Injected: 1"})",
       QStringLiteral("\"cookie\" holds a control character")},
      {R"({"url":"http://h/x","referrer":"http://h/\n"})",
       QStringLiteral("\"referrer\" holds a control character")},
      {R"({"url":"http://h/x","filename":"a\tb"})", QStringLiteral("\"filename\" holds a control character")},
      {R"({"url":7})", QStringLiteral("\"url\" is not a string")},
      {R"({"url":"http://h/x","cookie":{"a":1}})", QStringLiteral("\"cookie\" is not a string")},
      {R"({"url":"http://h/x","filename":null})", QStringLiteral("\"filename\" is not a string")},
      {R"({"referrer":"http://h/"})", QStringLiteral("\"url\" is missing")},
      {R"(["http://h/x"])", QStringLiteral("the message is no JSON object")},
      {R"("http://h/x")", QStringLiteral("the message is no valid JSON")},
      {R"({"url":"http://h/x")", QStringLiteral("the message is no valid JSON")},
      {"", QStringLiteral("the message is no valid JSON")},
      {"\xff\xfe{}", QStringLiteral("the message is no valid JSON")},
      {QByteArray(2000, '[') + QByteArray(2000, ']'), QStringLiteral("the message is no valid JSON")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json.left(120).constData());
    LinkRequest request;
    EXPECT_EQ(app::ParseLinkRequest(c.json, &request), c.error);
    if (!c.error.isEmpty()) continue;
    EXPECT_EQ(request.url, c.url);
    EXPECT_EQ(request.extras, c.extras);
  }
}

TEST(BrowserLink, ALinkIsHandedOverAsItsUrlWithItsExtrasAndStartQueue) {
  const LinkRequest request{QStringLiteral("http://h/a.iso"), {"http://h/", "s=1", "a.iso"}};
  const app::HandedCommandLine line = app::LinkCommandLine(request, QStringLiteral("/home/u"));
  EXPECT_EQ(line.arguments, QStringList({QStringLiteral("http://h/a.iso"), QStringLiteral("--START_QUEUE")}));
  EXPECT_EQ(line.extras.value(QStringLiteral("http://h/a.iso")), request.extras);
  EXPECT_TRUE(app::LinkCommandLine({QStringLiteral("http://h/b"), {}}, {}).extras.isEmpty());

  EXPECT_EQ(app::NativeReply({}), QByteArray(R"({"ok":true})"));
  EXPECT_EQ(app::NativeReply(QStringLiteral("say \"no\"")),
            QByteArray(R"({"error":"say \"no\"","ok":false})"));
}

TEST(BrowserLink, OnlyVextorosExtensionIsServed) {
  using Call = app::NativeMessagingCall;
  const QString ours =
      QStringLiteral("chrome-extension://") + QLatin1String(app::kChromiumExtensionId) + QLatin1Char('/');
  const QString firefoxId = QLatin1String(app::kFirefoxExtensionId);
  const QString manifest =
      QStringLiteral("/usr/lib/mozilla/native-messaging-hosts/io.github.vextoro.vextoro.json");
  const std::pair<QStringList, Call> cases[] = {
      {{}, Call::None},
      {{QStringLiteral("http://h/a")}, Call::None},
      {{QStringLiteral("--START_QUEUE"), ours}, Call::None},
      {{ours}, Call::Ours},
      {{manifest, firefoxId}, Call::Ours},
      {{QStringLiteral("--native-messaging"), ours}, Call::Ours},
      {{QStringLiteral("--NATIVE-MESSAGING"), manifest, firefoxId}, Call::Ours},
      {{QStringLiteral("chrome-extension://aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa/")}, Call::Stranger},
      {{ours.chopped(1)}, Call::Stranger},
      {{manifest, QStringLiteral("other@example.org")}, Call::Stranger},
      {{QStringLiteral("--native-messaging")}, Call::Stranger},
      {{QStringLiteral("--native-messaging"), ours, QStringLiteral("--START_QUEUE")}, Call::Stranger},
  };
  for (const auto& [arguments, expected] : cases)
    EXPECT_EQ(app::NativeMessagingCaller(arguments), expected)
        << arguments.join(QLatin1Char(' ')).toStdString();
}

}  // namespace
