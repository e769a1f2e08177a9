#pragma once

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>

#include <optional>

namespace app {

// What a browser gives with a link besides its URL: the page it was found on
// (sent as Referer), the cookies the browser would send for it, and the file
// name the browser suggests. UTF-8 bytes, none holding a control character.
struct LinkExtras {
  QByteArray referer;
  QByteArray cookie;
  QByteArray fileName;

  bool IsEmpty() const { return referer.isEmpty() && cookie.isEmpty() && fileName.isEmpty(); }
  bool operator==(const LinkExtras&) const = default;
};

// A command line that a later start hands to the running copy: the arguments
// after the program name, in order, and the directory they were given in (a
// relative file name in them means a file there).
struct HandedCommandLine {
  QString workingDir;
  QStringList arguments;
  // What goes with some of the URLs among the arguments, by the URL as it is
  // queued (blanks around it dropped).
  QMap<QString, LinkExtras> extras = {};

  bool operator==(const HandedCommandLine&) const = default;
};

// A command line without extras is encoded as copies before extras existed
// wrote it, so a running copy of that age still reads it.
QByteArray EncodeHandOver(const HandedCommandLine& commandLine);
// nullopt for anything EncodeHandOver did not make.
std::optional<HandedCommandLine> DecodeHandOver(const QByteArray& message);

// The extras of queued entries as one block of bytes (kept sealed beside the
// queue file), and back; nullopt for anything EncodeLinkExtras did not make.
QByteArray EncodeLinkExtras(const QMap<QByteArray, LinkExtras>& extras);
std::optional<QMap<QByteArray, LinkExtras>> DecodeLinkExtras(const QByteArray& bytes);

}  // namespace app
