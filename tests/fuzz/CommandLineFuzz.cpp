// Arbitrary command lines (the input's NUL bytes separate the arguments): the
// parser finds at most one switch per argument, a prefix switch's value is the
// end of its argument unchanged, a URL is an argument without its surrounding
// blanks, and --help/--version are recognised without touching anything.
#include <QString>
#include <QStringList>

#include <cstddef>
#include <cstdint>

#include "app/startup/CommandLine.h"
#include "app/startup/Usage.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  QStringList arguments;
  for (const QByteArray& word :
       QByteArray(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size)).split('\0')) {
    arguments.append(QString::fromLocal8Bit(word));
  }
  const std::vector<app::CommandLineSwitch> switches = app::ParseCommandLine(arguments);
  if (switches.size() > static_cast<size_t>(arguments.size())) __builtin_trap();
  for (const app::CommandLineSwitch& s : switches) {
    if (s.value.isEmpty()) continue;
    bool found = false;
    for (const QString& argument : arguments) {
      found = found || (s.kind == app::CommandLineSwitch::Kind::Url ? argument.trimmed() == s.value
                                                                    : argument.endsWith(s.value));
    }
    if (!found) __builtin_trap();
  }
  (void)app::InfoRequested(arguments);
  return 0;
}
