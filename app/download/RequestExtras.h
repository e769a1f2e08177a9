#pragma once

#include <QByteArray>

namespace http {
class THttpCli;
}  // namespace http

namespace app {

// What a queue entry may bring besides its URL (a link from the browser): the
// page it was found on, the cookies the browser would send for it, and the
// file name the browser suggests. They belong to that entry alone.
struct RequestExtras {
  QByteArray referer;
  QByteArray cookie;
  QByteArray fileName;

  bool operator==(const RequestExtras&) const = default;
};

// Whether a request for `target` belongs to the same site as the entry's
// `url`, so that its Referer and cookies go with it: the same host (letter
// case aside, any port), reached over http or https, and never over plain
// http when the entry's URL is https (a cookie for a secure page must not
// travel in the clear).
bool SameSite(const QByteArray& url, const QByteArray& target);

// Gives `client` the entry's Referer and cookies for requests to the site of
// `url`: sent as Reference and Cookie to it and to each relocation within that
// site, and left out of a relocation to anywhere else.
void ApplyRequestExtras(http::THttpCli* client, const RequestExtras& extras, const QByteArray& url);

// The target name of an entry whose URL names `nameFromUrl`: the suggested
// name when the rules for target names accept it, else the URL's.
QByteArray TargetNameFor(const RequestExtras& extras, const QByteArray& nameFromUrl);

}  // namespace app
