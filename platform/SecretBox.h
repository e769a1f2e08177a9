#pragma once

#include <QByteArray>
#include <QString>

#include <array>
#include <optional>

namespace platform {

// Seals short secrets (the stored proxy password) with a random key kept in a
// private file: $XDG_DATA_HOME/Vextoro/secret.key, else
// ~/.local/share/Vextoro/secret.key; the file is created on first use with mode
// 0600 in a directory created with mode 0700. The stored form is the marker
// "vxs1:" followed by Base64(nonce + sealed box); it never holds the secret.
class SecretBox {
 public:
  SecretBox();                                 // the default key path
  explicit SecretBox(const QString& keyPath);  // a key file elsewhere
  ~SecretBox();
  SecretBox(const SecretBox&) = delete;
  SecretBox& operator=(const SecretBox&) = delete;

  // The stored form of `plain`. An empty `plain` gives an empty text. When the key
  // cannot be read or created the error is reported (stderr, LastError) and an
  // empty text is returned, never the plain text.
  QString Protect(const QByteArray& plain);
  // Whether `stored` carries the marker of the stored form.
  static bool IsProtectedForm(const QString& stored);
  // The secret inside `stored`; an empty `stored` gives an empty secret. nullopt
  // when it is not in the stored form, is damaged, or the key is missing or wrong.
  std::optional<QByteArray> Unprotect(const QString& stored);

  QString KeyPath() const { return m_keyPath; }
  // The last key error, empty when none occurred.
  QString LastError() const { return m_lastError; }

  // $XDG_DATA_HOME/Vextoro/secret.key (an absolute XDG_DATA_HOME only), else
  // ~/.local/share/Vextoro/secret.key.
  static QString DefaultKeyPath();

 private:
  bool LoadKey(bool createIfMissing);
  void Fail(const QString& message);

  QString m_keyPath;
  QString m_lastError;
  std::array<unsigned char, 32> m_key{};
  bool m_haveKey = false;
};

}  // namespace platform
