#pragma once

#include <QByteArray>
#include <QList>

namespace http {

// The body decoder of THttpCli: a registry of content codings from which the
// "Accept-Encoding" line is built, and the per-response choice of decoding.
// Only "identity" and the wildcard "*" are registered; both hand every block on
// unchanged, so a response in any coding is delivered as it arrived.
class THttpContentCoding {
 public:
  struct TCoding {
    QByteArray name;
    double quality;  // 0 to 1
    bool enabled;
  };

  THttpContentCoding();

  // httpoEnableContentCoding: send "Accept-Encoding" and decode by
  // "content-encoding". httpoUseQuality: add ";q=" qualities to the list.
  bool Enabled() const { return m_enabled; }
  void SetEnabled(bool on) { m_enabled = on; }
  bool UseQuality() const { return m_useQuality; }
  void SetUseQuality(bool on) { m_useQuality = on; }

  const QList<TCoding>& Codings() const { return m_codings; }
  // Changes the quality of a registered coding (clamped to 0..1); false when
  // the name is not registered.
  bool SetQuality(const QByteArray& name, double quality);
  bool SetCodingEnabled(const QByteArray& name, bool enabled);

  // The enabled codings joined by ", ", each followed by ";q=" and its quality
  // formatted "0.###" when UseQuality is on. Empty when none is enabled.
  QByteArray AcceptEncoding() const;

  // Chooses the decoding of one response from its "content-encoding" value.
  // Every registered coding passes bytes through, so this only records it.
  void Prepare(const QByteArray& contentCoding) { m_current = contentCoding; }
  QByteArray Current() const { return m_current; }

  // "0.###": at most three decimals, trailing zeros and a trailing point cut.
  static QByteArray FormatQuality(double quality);

 private:
  QList<TCoding> m_codings;
  bool m_enabled = false;
  bool m_useQuality = false;
  QByteArray m_current;
};

}  // namespace http
