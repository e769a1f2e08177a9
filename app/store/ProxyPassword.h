#pragma once

#include <QByteArray>
#include <QString>

namespace platform {
class SecretBox;
}

namespace app {

// Key byte of the older scrambled "HPPass" form. Outside ASCII, so no ASCII
// password byte scrambles to 0.
inline constexpr char kProxyPasswordKey = static_cast<char>(0xA7);

// The older stored form: every byte exclusive-or'ed with `key`. Its own
// inverse; same length as `text`.
QByteArray ScrambleProxyPassword(const QByteArray& text, char key);

// The text stored under "HPPass" for `password`: sealed by `box`, never the
// password itself. An empty password is stored as an empty text.
QString ProtectProxyPassword(platform::SecretBox& box, const QString& password);

// The password for a stored "HPPass" text: empty for an empty text; the sealed
// form is opened with `box` (empty when it cannot be opened); any other text is
// the older scrambled form, whose characters are bytes of the 8-bit code page.
QString UnprotectProxyPassword(platform::SecretBox& box, const QString& stored);

}  // namespace app
