#pragma once

#include <QByteArray>
#include <QList>

// Pure pieces of the client's authentication; the steps themselves are
// members of THttpCli (HttpAuth.cpp).
namespace http {

// Index of the last challenge whose text begins with `scheme` in any case
// ("NTLM", "Basic"); -1 when there is none.
qsizetype FindLastChallenge(const QList<QByteArray>& challenges, const QByteArray& scheme);

// The credentials of a Basic value: Base64 of user ":" password.
QByteArray BasicCredentials(const QByteArray& user, const QByteArray& password);

// Whether a connection that must outlive an NTLM exchange has to be asked to
// stay open: an HTTP/1.0 request, or a peer whose last answer was 1.0 or that
// has not answered yet.
bool NeedsKeepAlive(const QByteArray& requestVer, const QByteArray& responseVer);

}  // namespace http
