#include "app/startup/BrowserLink.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>

namespace app {
namespace {

const QString kChromiumOrigin =
    QStringLiteral("chrome-extension://%1/").arg(QLatin1String(kChromiumExtensionId));

// The caller named by the arguments a browser starts a host with.
NativeMessagingCall CallerOf(const QStringList& arguments) {
  if (arguments.size() == 1 && arguments[0] == kChromiumOrigin) return NativeMessagingCall::Ours;
  if (arguments.size() == 2 && arguments[1] == QLatin1String(kFirefoxExtensionId))
    return NativeMessagingCall::Ours;
  return NativeMessagingCall::Stranger;
}

// C0 controls, DEL and the C1 controls: in a URL, a header line or a file name
// each of them is either a fault or an attempt to add a line of one's own.
bool HoldsControlCharacter(const QString& text) {
  for (const QChar c : text) {
    const char16_t u = c.unicode();
    if (u < 0x20 || (u >= 0x7f && u <= 0x9f)) return true;
  }
  return false;
}

bool HasScheme(const QString& url, std::initializer_list<const char*> schemes) {
  for (const char* scheme : schemes) {
    const QString prefix = QLatin1String(scheme) + QStringLiteral("://");
    if (url.startsWith(prefix, Qt::CaseInsensitive) && url.size() > prefix.size()) return true;
  }
  return false;
}

// The string member `name` into `value`; empty, or the reason it cannot be.
QString StringMember(const QJsonObject& object, const char* name, bool required, QString* value) {
  const QJsonValue member = object.value(QLatin1String(name));
  if (member.isUndefined())
    return required ? QStringLiteral("\"%1\" is missing").arg(QLatin1String(name)) : QString();
  if (!member.isString()) return QStringLiteral("\"%1\" is not a string").arg(QLatin1String(name));
  *value = member.toString();
  if (HoldsControlCharacter(*value))
    return QStringLiteral("\"%1\" holds a control character").arg(QLatin1String(name));
  return QString();
}

}  // namespace

NativeMessagingCall NativeMessagingCaller(const QStringList& arguments) {
  if (!arguments.isEmpty() &&
      arguments[0].compare(QLatin1String("--native-messaging"), Qt::CaseInsensitive) == 0)
    return CallerOf(arguments.mid(1));
  // As a browser starts a host: nothing else would come in this form.
  if (arguments.size() == 1 && arguments[0].startsWith(QLatin1String("chrome-extension://")))
    return CallerOf(arguments);
  if (arguments.size() == 2 && arguments[0].endsWith(QLatin1String(".json")) &&
      arguments[0].startsWith(QLatin1Char('/')) && arguments[1].contains(QLatin1Char('@')))
    return CallerOf(arguments);
  return NativeMessagingCall::None;
}

QString ParseLinkRequest(const QByteArray& json, LinkRequest* request) {
  QJsonParseError error{};
  const QJsonDocument document = QJsonDocument::fromJson(json, &error);
  if (error.error != QJsonParseError::NoError) return QStringLiteral("the message is no valid JSON");
  if (!document.isObject()) return QStringLiteral("the message is no JSON object");
  const QJsonObject object = document.object();

  QString url;
  QString referrer;
  QString cookie;
  QString fileName;
  for (const QString& problem :
       {StringMember(object, "url", true, &url), StringMember(object, "referrer", false, &referrer),
        StringMember(object, "cookie", false, &cookie), StringMember(object, "filename", false, &fileName)}) {
    if (!problem.isEmpty()) return problem;
  }
  if (!HasScheme(url, {"http", "https", "ftp"}))
    return QStringLiteral("only http, https and ftp URLs are taken");
  const QByteArray cookieBytes = cookie.toUtf8();
  if (cookieBytes.size() > kMaxLinkCookieBytes)
    return QStringLiteral("the cookies are longer than %1 bytes").arg(kMaxLinkCookieBytes);

  request->url = url;
  // A page that is no web page (a local file, a page of the browser) is nobody's business.
  request->extras.referer = HasScheme(referrer, {"http", "https"}) ? referrer.toUtf8() : QByteArray();
  request->extras.cookie = cookieBytes;
  request->extras.fileName = fileName.toUtf8();
  return QString();
}

QByteArray NativeReply(const QString& error) {
  QJsonObject reply{{QStringLiteral("ok"), error.isEmpty()}};
  if (!error.isEmpty()) reply.insert(QStringLiteral("error"), error);
  return QJsonDocument(reply).toJson(QJsonDocument::Compact);
}

HandedCommandLine LinkCommandLine(const LinkRequest& request, const QString& workingDir) {
  HandedCommandLine commandLine{workingDir, {request.url, QStringLiteral("--START_QUEUE")}, {}};
  if (!request.extras.IsEmpty()) commandLine.extras.insert(request.url, request.extras);
  return commandLine;
}

}  // namespace app
