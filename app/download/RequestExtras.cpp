/*
 * Decides for each request whether the entry's Referer and cookies go along, by comparing scheme
 * and host of the entry's URL with each target, and chooses the target file name.
 */
#include "app/download/RequestExtras.h"

#include "app/download/TargetFile.h"
#include "http/HttpProt.h"
#include "http/Url.h"

namespace app {
namespace {

bool IsWebScheme(const QByteArray& protocol) { return protocol == "http" || protocol == "https"; }

}  // namespace

bool SameSite(const QByteArray& url, const QByteArray& target) {
  const http::TUrlParts from = http::SplitUrl(url);
  const http::TUrlParts to = http::SplitUrl(target);
  const QByteArray fromProtocol = from.protocol.toLower();
  const QByteArray toProtocol = to.protocol.toLower();
  if (!IsWebScheme(fromProtocol) || !IsWebScheme(toProtocol)) return false;
  // An https entry never hands its Referer or cookies to a plain http target.
  if (fromProtocol == "https" && toProtocol == "http") return false;
  return !from.host.isEmpty() && from.host.compare(to.host, Qt::CaseInsensitive) == 0;
}

void ApplyRequestExtras(http::THttpCli* client, const RequestExtras& extras, const QByteArray& url) {
  // Captured by value, so the handler installed below keeps its own copies after this call
  // returns.
  const auto applyFor = [client, extras, url](const QByteArray& target) {
    const bool sameSite = SameSite(url, target);
    client->SetReference(sameSite ? extras.referer : QByteArray());
    client->SetCookie(sameSite ? extras.cookie : QByteArray());
  };
  applyFor(url);
  // Each relocation is judged on its own: one back to the site gets them again.
  client->OnLocationChange = [applyFor](http::THttpCli* c) { applyFor(c->Location()); };
}

QByteArray TargetNameFor(const RequestExtras& extras, const QByteArray& nameFromUrl) {
  const QByteArray& suggested = extras.fileName;
  // TargetNameProblem takes for granted that a name holds no slash, so a suggested name with one
  // is refused here first.
  if (suggested.isEmpty() || suggested.contains('/') || !TargetNameProblem(suggested).isEmpty())
    return nameFromUrl;
  return suggested;
}

}  // namespace app
