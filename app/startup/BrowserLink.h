#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include "app/startup/HandOver.h"

namespace app {

// The browsers' side of Vextoro: its extension (browser/) and the native
// messaging host, which is the program itself. The host is named in the
// manifests that the installation writes where each browser looks.
inline constexpr const char* kNativeHostName = "io.github.vextoro.vextoro";
// The extension's id in Chromium, fixed by the public key in its manifest.
inline constexpr const char* kChromiumExtensionId = "hmmlgpjakokegldefhbjjmaihcpkcjgb";
// Its id in Firefox (browser_specific_settings.gecko.id).
inline constexpr const char* kFirefoxExtensionId = "vextoro@vextoro.github.io";
// The largest message a browser sends to a native messaging host.
inline constexpr int kMaxBrowserMessageBytes = 1 << 20;
// Cookies longer than this are refused (servers refuse far shorter headers).
inline constexpr int kMaxLinkCookieBytes = 32 * 1024;

// Whether the program was started as a native messaging host, and by whom.
// Browsers start it as the manifests say: Chromium with the calling origin
// ("chrome-extension://ID/"), Firefox with the manifest's path and the
// extension's id. "--native-messaging" followed by either form asks for the
// same by hand.
enum class NativeMessagingCall {
  None,      // an ordinary start
  Ours,      // the host, called by Vextoro's extension
  Stranger,  // the host, called by someone else: refused
};
NativeMessagingCall NativeMessagingCaller(const QStringList& arguments);

// A link the extension hands over.
struct LinkRequest {
  QString url;
  LinkExtras extras;
};

// Reads one message of the extension: a JSON object with the string "url"
// (http, https or ftp) and the optional strings "referrer" (http or https;
// another is left out), "cookie" and "filename". Other members are ignored.
// Empty on success, else the reason, and `request` is not to be used.
QString ParseLinkRequest(const QByteArray& json, LinkRequest* request);

// The host's answer: {"ok":true}, or {"ok":false,"error":reason} when `error`
// is not empty.
QByteArray NativeReply(const QString& error);

// The command line a link is handed over as: its URL, queued with its extras,
// and --START_QUEUE, so that a link from the browser starts downloading as a
// link from the desktop does (a run going on just takes it in).
HandedCommandLine LinkCommandLine(const LinkRequest& request, const QString& workingDir);

}  // namespace app
