/*
 * Handles the requests answered before anything else starts. InfoRequested looks through the
 * arguments for a help or version request, and VersionText and UsageText supply the text that goes
 * with each.
 */
#include "app/startup/Usage.h"

namespace app {

// Help wins the moment it is seen, wherever it stands, while a version request is only noted and
// the scan goes on. So "--version --help" gives Help, "--version x" gives Version, and no
// arguments, or none of these words, gives None. Every other argument, whether switch or URL, is
// ignored here, so a help or version request can sit anywhere on a command line.
InfoRequest InfoRequested(const QStringList& arguments) {
  InfoRequest request = InfoRequest::None;
  for (const QString& argument : arguments) {
    // toLower folds full Unicode case, not only ASCII as ParseCommandLine does, so "--VERSION",
    // "--Help" and "-H" are all recognised.
    const QString folded = argument.toLower();
    if (folded == QLatin1String("--help") || folded == QLatin1String("-h")) return InfoRequest::Help;
    if (folded == QLatin1String("--version")) request = InfoRequest::Version;
  }
  return request;
}

// VEXTORO_VERSION must expand to a string literal: it is joined to "Vextoro " by literal
// concatenation at compile time, and anything else does not compile.
QString VersionText() { return QStringLiteral("Vextoro " VEXTORO_VERSION); }

// Nothing ties this text to kSwitches or CommandLineSwitch::Kind, so a switch that is added,
// renamed or removed there must be changed here by hand. The text also lists lines served
// elsewhere: --native-messaging is recognised by NativeMessagingCaller, and --help, -h and
// --version by InfoRequested, not by ParseCommandLine. Switch names are padded so that every
// description starts in the same column, and continuation lines are indented to that column; a new
// line should keep the alignment. The switches appear in their own order, not the table's.
QString UsageText() {
  // Adjacent literals are joined before QStringLiteral sees them, so the whole text is one
  // literal. In the example, "\\\n" prints a backslash followed by a newline, the shell's line
  // continuation, so the two printed lines can be pasted as one command. A literal newline ends
  // each printed line, and the text ends with one, so nothing needs to be appended when it is
  // printed.
  return QStringLiteral(
      "Usage: vextoro [SWITCH | URL]...\n"
      "\n"
      "Vextoro downloads the HTTP and FTP URLs of its queue, one after another.\n"
      "Switches and URLs take effect once the window is up, in the order given;\n"
      "each URL is queued. Switches are case-insensitive; one that changes a\n"
      "setting changes it for good. An argument that begins with - and is no\n"
      "switch is ignored.\n"
      "\n"
      "One copy runs per data directory: started again, vextoro hands its\n"
      "switches and URLs to the running copy, which applies them and comes to\n"
      "the front, and exits at once.\n"
      "\n"
      "  --MINIMIZE                    start minimised (to the tray where there is one)\n"
      "  --ENABLE_SAVE_DIALOG          ask for each target file in a \"Save As\" dialog\n"
      "  --DISABLE_SAVE_DIALOG         save into the default download directory\n"
      "  --ENABLE_RESUME               continue a file that exists already\n"
      "  --DISABLE_RESUME              download such a file anew\n"
      "  --ENABLE_CLIPMON              queue the URLs copied to the clipboard\n"
      "  --DISABLE_CLIPMON             leave the clipboard alone\n"
      "  --ENABLE_EXIT_WHEN_DONE       exit when the queue is done\n"
      "  --DISABLE_EXIT_WHEN_DONE      stay open when the queue is done\n"
      "  --ENABLE_SHUTDOWN_WHEN_DONE   power the computer off when the queue is done\n"
      "  --DISBALE_SHUTDOWN_WHEN_DONE  do not power off (the switch is spelt so)\n"
      "  --ENABLE_EXIT_DIALOG          ask before exiting\n"
      "  --DISABLE_EXIT_DIALOG         exit without asking\n"
      "  --ENABLE_HTTP_PROXY           send HTTP through the proxy\n"
      "  --DISABLE_HTTP_PROXY          connect to HTTP servers directly\n"
      "  --ENABLE_FTP_PROXY            send FTP through the proxy\n"
      "  --DISABLE_FTP_PROXY           connect to FTP servers directly\n"
      "  --ENABLE_HTTPS                download https URLs too (certificates checked)\n"
      "  --DISABLE_HTTPS               refuse https URLs\n"
      "  --ENABLE_FTP_PASSIVE          direct FTP in passive mode (the default)\n"
      "  --DISABLE_FTP_PASSIVE         direct FTP in active mode: the server connects back\n"
      "  --DEFAULT_DIR:DIR             set the default download directory\n"
      "  --HTTP_PROXY_HOST:HOST        set the HTTP proxy host or address\n"
      "  --HTTP_PROXY_PORT:PORT        set the HTTP proxy port\n"
      "  --HTTP_PROXY_USER:NAME        set the HTTP proxy user name\n"
      "  --HTTP_PROXY_PASS:PASSWORD    set the HTTP proxy password (other users can\n"
      "                                see it in the process list while it runs)\n"
      "  --FTP_PROXY_HOST:HOST         set the FTP proxy host or address\n"
      "  --FTP_PROXY_PORT:PORT         set the FTP proxy port\n"
      "  --LOAD_QUEUE_FILE:FILE        queue the URLs of a text file, one a line\n"
      "                                (empty lines and lines starting with # are skipped)\n"
      "  --START_QUEUE                 start the queue; switches after it act when the\n"
      "                                run has ended\n"
      "  --ENABLE_SOCKS_PROXY          send HTTP, HTTPS and FTP through the SOCKS proxy\n"
      "                                (also the way to the HTTP or FTP proxy when on)\n"
      "  --DISABLE_SOCKS_PROXY         use no SOCKS proxy\n"
      "  --SOCKS_PROXY_HOST:HOST       set the SOCKS proxy host or address\n"
      "  --SOCKS_PROXY_PORT:PORT       set the SOCKS proxy port (empty: 1080)\n"
      "  --SOCKS_PROXY_LEVEL:LEVEL     set the SOCKS level: 4, 4A or 5\n"
      "  --SOCKS_PROXY_USER:NAME       set the SOCKS user name (5: login, 4: user id)\n"
      "  --SOCKS_PROXY_PASS:PASSWORD   set the SOCKS password (seen in the process\n"
      "                                list like the HTTP proxy password)\n"
      "  --CONNECTIONS:N               fetch each HTTP or binary FTP item over up to\n"
      "                                N connections at once (1 to 16; 1, the\n"
      "                                default: one request)\n"
      "  --native-messaging ORIGIN     serve Vextoro's browser extension (ORIGIN: the\n"
      "                                caller the browser names) on stdin and stdout;\n"
      "                                browsers start vextoro so themselves\n"
      "  --help, -h                    show this text and exit\n"
      "  --version                     show the version and exit\n"
      "\n"
      "Environment:\n"
      "  VEXTORO_DATA_DIR              directory of the queue and history files (default:\n"
      "                                $XDG_DATA_HOME/Vextoro for an installed copy,\n"
      "                                else the program's directory when writable)\n"
      "  VEXTORO_POWEROFF_COMMAND      command that powers the computer off (default:\n"
      "                                systemctl poweroff -i)\n"
      "  VEXTORO_CA_FILE               PEM file of CAs trusted for https besides the\n"
      "                                system's\n"
      "  XDG_CONFIG_HOME               base of the settings file qmv/Vextoro.ini\n"
      "                                (default: ~/.config)\n"
      "  XDG_DATA_HOME                 base of Vextoro/ with the password key (default:\n"
      "                                ~/.local/share)\n"
      "  XDG_RUNTIME_DIR               holds vextoro/, where the running copy listens\n"
      "                                (default: /tmp/vextoro-UID)\n"
      "  QT_QPA_PLATFORM=offscreen     run without a display\n"
      "\n"
      "Example, a batch run without a display:\n"
      "  QT_QPA_PLATFORM=offscreen vextoro --DISABLE_SAVE_DIALOG --DEFAULT_DIR:$HOME/Downloads/ \\\n"
      "    --LOAD_QUEUE_FILE:urls.txt --ENABLE_EXIT_WHEN_DONE --START_QUEUE\n");
}

}  // namespace app
