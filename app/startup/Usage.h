#pragma once

#include <QString>
#include <QStringList>

namespace app {

// The reverse-DNS id of the program: the name of its desktop entry, icon and
// AppStream component.
inline constexpr const char* kApplicationId = "io.github.vextoro.Vextoro";

// What the command line asks for before any window: --help (or -h) and
// --version, in any letter case, wherever they stand; --help wins.
enum class InfoRequest { None, Help, Version };
InfoRequest InfoRequested(const QStringList& arguments);

// "Vextoro " and the version.
QString VersionText();
// How to call the program: every switch with a line each, and the environment.
QString UsageText();

}  // namespace app
