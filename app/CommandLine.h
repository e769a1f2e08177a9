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
  };
  Kind kind;
  QString value;  // prefix switches only: the argument after the prefix, case kept, not trimmed

  bool operator==(const CommandLineSwitch&) const = default;
};

// The switches among `arguments` (the program name not included), in command-line order.
// Names match without regard to ASCII case; arguments that match no switch are left out.
std::vector<CommandLineSwitch> ParseCommandLine(const QStringList& arguments);

}  // namespace app
