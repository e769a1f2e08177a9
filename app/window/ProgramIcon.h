#pragma once

#include <QIcon>

namespace app {

// The program's own icon (a download arrow over a queue), drawn from the SVG
// built into the program at the sizes that menus, title bars and trays use.
// Null only when the built-in image cannot be read.
QIcon ProgramIcon();

}  // namespace app
