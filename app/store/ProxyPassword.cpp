/*
 * Converts the stored proxy password: new values are sealed through the platform secret box, while
 * reading accepts the sealed form or the older form, every byte exclusive-or'ed with a fixed key.
 */
#include "app/store/ProxyPassword.h"

#include "platform/SecretBox.h"

namespace app {

QByteArray ScrambleProxyPassword(const QByteArray& text, char key) {
  QByteArray out(text);
  // Example: 'a' (0x61) with the key 0xA7 gives 0xC6, and applying the key again gives back 0x61.
  for (char& c : out) c = static_cast<char>(c ^ key);
  return out;
}

QString ProtectProxyPassword(platform::SecretBox& box, const QString& password) {
  if (password.isEmpty()) return {};
  return box.Protect(password.toUtf8());
}

QString UnprotectProxyPassword(platform::SecretBox& box, const QString& stored) {
  if (stored.isEmpty()) return {};
  if (platform::SecretBox::IsProtectedForm(stored)) {
    const std::optional<QByteArray> plain = box.Unprotect(stored);
    // A sealed text that cannot be opened yields an empty password, the same as none stored.
    return plain ? QString::fromUtf8(*plain) : QString();
  }
  // The older form held 8-bit characters; one above U+00FF cannot come from it.
  for (QChar c : stored) {
    if (c.unicode() > 0xFF) return {};
  }
  return QString::fromLatin1(ScrambleProxyPassword(stored.toLatin1(), kProxyPasswordKey));
}

}  // namespace app
