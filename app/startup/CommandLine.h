// app/startup: what start-up needs before and beside the window: the command
// line (this header), the usage text, the hand-over of a second start, the
// user agent, the system version and the external program. It uses Qt Core
// and the platform core only.
#pragma once

#include <QString>
#include <QStringList>

#include <vector>

namespace app {

// One recognised command-line switch, with the value of a prefix switch.
struct CommandLineSwitch {
  enum class Kind {
    Minimize,
    DisableSaveDialog,
    EnableSaveDialog,
    EnableResume,
    DisableResume,
    EnableClipMon,
    DisableClipMon,
    EnableExitWhenDone,
    DisableExitWhenDone,
    EnableShutdownWhenDone,
    DisableShutdownWhenDone,
    EnableExitDialog,
    DisableExitDialog,
    EnableHttpProxy,
    DisableHttpProxy,
    EnableFtpProxy,
    DisableFtpProxy,
    EnableHttps,
    DisableHttps,
    EnableFtpPassive,
    DisableFtpPassive,
    DefaultDir,
    HttpProxyHost,
    HttpProxyPort,
    HttpProxyUser,
    HttpProxyPass,
    FtpProxyHost,
    FtpProxyPort,
    LoadQueueFile,
    StartQueue,
    // The SOCKS proxy.
    EnableSocksProxy,
    DisableSocksProxy,
    SocksProxyHost,
    SocksProxyPort,
    SocksProxyLevel,
    SocksProxyUser,
    SocksProxyPass,
    Connections,
    Url,  // an argument that is no switch: a URL to queue
  };
  Kind kind;
  // Prefix switches: the argument after the prefix, case kept, not trimmed.
  // Url: the argument, blanks around it dropped.
  QString value;

  bool operator==(const CommandLineSwitch&) const = default;
};

// The switches among `arguments` (the program name not included), in command-line order.
// Names match without regard to ASCII case. An argument that matches no switch
// is a URL unless it begins with "-" (a switch misspelt) or holds only blanks;
// those are left out.
std::vector<CommandLineSwitch> ParseCommandLine(const QStringList& arguments);

}  // namespace app
