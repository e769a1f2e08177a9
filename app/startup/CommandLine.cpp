/*
 * Turns the program's arguments into an ordered list of recognised switches and URLs. Each
 * argument is folded to ASCII upper case by FoldAscii, then Match walks kSwitches from the top and
 * stops at the first entry that fits: an exact entry must equal the folded argument, while a
 * prefix entry only has to begin it. The value of a prefix switch is cut from the unfolded
 * argument, so its case survives. ParseCommandLine keeps every matched switch and turns each other
 * argument into a trimmed Url entry, dropping empty ones and ones that begin with "-".
 */
#include "app/startup/CommandLine.h"

#include <array>
#include <optional>

namespace app {
namespace {

using Kind = CommandLineSwitch::Kind;

// One name in the switch table. When `prefix` is set, the name ends with ':' and whatever follows
// it in the argument becomes the switch's value.
struct SwitchEntry {
  const char* text;
  Kind kind;
  bool prefix;
};

// Tested in this order; no two entries match the same argument. The misspelt
// "DISBALE" is the switch's real name.
constexpr std::array<SwitchEntry, 38> kSwitches{{
    {"--MINIMIZE", Kind::Minimize, false},
    {"--DISABLE_SAVE_DIALOG", Kind::DisableSaveDialog, false},
    {"--ENABLE_SAVE_DIALOG", Kind::EnableSaveDialog, false},
    {"--ENABLE_RESUME", Kind::EnableResume, false},
    {"--DISABLE_RESUME", Kind::DisableResume, false},
    {"--ENABLE_CLIPMON", Kind::EnableClipMon, false},
    {"--DISABLE_CLIPMON", Kind::DisableClipMon, false},
    {"--ENABLE_EXIT_WHEN_DONE", Kind::EnableExitWhenDone, false},
    {"--DISABLE_EXIT_WHEN_DONE", Kind::DisableExitWhenDone, false},
    {"--ENABLE_SHUTDOWN_WHEN_DONE", Kind::EnableShutdownWhenDone, false},
    {"--DISBALE_SHUTDOWN_WHEN_DONE", Kind::DisableShutdownWhenDone, false},
    {"--ENABLE_EXIT_DIALOG", Kind::EnableExitDialog, false},
    {"--DISABLE_EXIT_DIALOG", Kind::DisableExitDialog, false},
    {"--ENABLE_HTTP_PROXY", Kind::EnableHttpProxy, false},
    {"--DISABLE_HTTP_PROXY", Kind::DisableHttpProxy, false},
    {"--ENABLE_FTP_PROXY", Kind::EnableFtpProxy, false},
    {"--DISABLE_FTP_PROXY", Kind::DisableFtpProxy, false},
    {"--ENABLE_HTTPS", Kind::EnableHttps, false},
    {"--DISABLE_HTTPS", Kind::DisableHttps, false},
    {"--ENABLE_FTP_PASSIVE", Kind::EnableFtpPassive, false},
    {"--DISABLE_FTP_PASSIVE", Kind::DisableFtpPassive, false},
    {"--DEFAULT_DIR:", Kind::DefaultDir, true},
    {"--HTTP_PROXY_HOST:", Kind::HttpProxyHost, true},
    {"--HTTP_PROXY_PORT:", Kind::HttpProxyPort, true},
    {"--HTTP_PROXY_USER:", Kind::HttpProxyUser, true},
    {"--HTTP_PROXY_PASS:", Kind::HttpProxyPass, true},
    {"--FTP_PROXY_HOST:", Kind::FtpProxyHost, true},
    {"--FTP_PROXY_PORT:", Kind::FtpProxyPort, true},
    {"--LOAD_QUEUE_FILE:", Kind::LoadQueueFile, true},
    {"--START_QUEUE", Kind::StartQueue, false},
    // The SOCKS proxy.
    {"--ENABLE_SOCKS_PROXY", Kind::EnableSocksProxy, false},
    {"--DISABLE_SOCKS_PROXY", Kind::DisableSocksProxy, false},
    {"--SOCKS_PROXY_HOST:", Kind::SocksProxyHost, true},
    {"--SOCKS_PROXY_PORT:", Kind::SocksProxyPort, true},
    {"--SOCKS_PROXY_LEVEL:", Kind::SocksProxyLevel, true},
    {"--SOCKS_PROXY_USER:", Kind::SocksProxyUser, true},
    {"--SOCKS_PROXY_PASS:", Kind::SocksProxyPass, true},
    {"--CONNECTIONS:", Kind::Connections, true},
}};

// Only a to z are changed, each by subtracting the distance from 'a' to 'A'. Every other character
// stays, so the folded text is as long as the argument and positions line up, which lets Match cut
// the value from the original at the prefix's length.
QString FoldAscii(const QString& text) {
  QString folded = text;
  for (QChar& c : folded) {
    if (c.unicode() >= u'a' && c.unicode() <= u'z') c = QChar(c.unicode() - (u'a' - u'A'));
  }
  return folded;
}

// Returns the first entry that matches, or nullopt. For example, "--default_dir:/Tmp/X" folds to
// "--DEFAULT_DIR:/TMP/X", which begins with the 14-character "--DEFAULT_DIR:", so the value is
// argument.mid(14), "/Tmp/X". A prefix switch with nothing after its colon gives an empty value.
std::optional<CommandLineSwitch> Match(const QString& argument) {
  const QString folded = FoldAscii(argument);
  for (const SwitchEntry& entry : kSwitches) {
    const QLatin1String text(entry.text);
    if (entry.prefix) {
      // The value comes from `argument`, not `folded`, so a directory, host or password keeps its
      // case. It is not trimmed.
      if (folded.startsWith(text)) return CommandLineSwitch{entry.kind, argument.mid(text.size())};
    } else if (folded == text) {
      // An exact entry must match the whole argument: "--MINIMIZE2" matches no entry, and
      // ParseCommandLine then drops it for its leading dash.
      return CommandLineSwitch{entry.kind, QString()};
    }
  }
  return std::nullopt;
}

}  // namespace

// Switch matching runs on the untrimmed argument, and only the URL test trims. So " --MINIMIZE"
// with a leading blank matches no entry, trims to "--MINIMIZE", and is then dropped for its
// leading "-" instead of being taken as the switch.
std::vector<CommandLineSwitch> ParseCommandLine(const QStringList& arguments) {
  std::vector<CommandLineSwitch> switches;
  for (const QString& argument : arguments) {
    if (auto matched = Match(argument)) {
      switches.push_back(*matched);
      continue;
    }
    const QString url = argument.trimmed();
    // The dash test looks at the trimmed text, so no blank-led switch-like argument is ever queued
    // as a URL.
    if (!url.isEmpty() && !url.startsWith(QLatin1Char('-'))) switches.push_back({Kind::Url, url});
  }
  // An empty argument list gives an empty vector.
  return switches;
}

}  // namespace app
