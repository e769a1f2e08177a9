#pragma once

#include <QString>

namespace app {

// The notice of authorship carried by the window caption and the user agent.
QString AuthorshipNotice();

// The caption of the main window and the task-bar title.
QString WindowCaption();

// The HTTP user agent: "Vextoro/2.0; " + the OS description + "; " + the notice.
QString BuildUserAgent(const QString& osDescription);

}  // namespace app
