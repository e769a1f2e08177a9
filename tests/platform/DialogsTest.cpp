#include "platform/Dialogs.h"

#include <gtest/gtest.h>

#include "tests/support/FakeDesktop.h"
#include "tests/support/FakeDialogs.h"

namespace {

TEST(Dialogs, PipeFiltersBecomeQtFilters) {
  const std::pair<const char*, const char*> cases[] = {
      {"All files (*.*)|*.*", "All files [*.*] (*)"},
      {"Executables|*.exe|All files|*.*", "Executables (*.exe);;All files (*)"},
      {"Text|*.txt;*.lst|Any|*", "Text (*.txt *.lst);;Any (*)"},
      {"Broken|", ""},
      {"Name without pattern", ""},
      {"", ""},
  };
  for (const auto& [pipe, qt] : cases)
    EXPECT_EQ(platform::QtFilterFromPipeFilter(QString::fromLatin1(pipe)), QString::fromLatin1(qt)) << pipe;
}

TEST(Dialogs, DefaultExtensionsBecomeSuffixes) {
  const std::pair<const char*, const char*> cases[] = {
      {"*.exe", "exe"}, {".exe", "exe"}, {"exe", "exe"}, {"*.*", ""}, {"*", ""}, {"", ""},
  };
  for (const auto& [ext, suffix] : cases)
    EXPECT_EQ(platform::DefaultSuffixFromExt(QString::fromLatin1(ext)), QString::fromLatin1(suffix)) << ext;
}

TEST(FakeDialogs, AnswersFromItsScriptThenCancelsAndLogsEveryCall) {
  testsupport::FakeDialogs dialogs;
  dialogs.inputAnswers = {QStringLiteral("http://127.0.0.1/a"), std::nullopt};
  dialogs.confirmAnswers = {true};
  dialogs.folderAnswers = {QStringLiteral("/tmp/dl")};

  QString value = QStringLiteral("preset");
  EXPECT_TRUE(dialogs.InputQuery(QStringLiteral("Add URL"), QStringLiteral("URL:"), value));
  EXPECT_EQ(value, QStringLiteral("http://127.0.0.1/a"));
  EXPECT_FALSE(dialogs.InputQuery(QStringLiteral("Add URL"), QStringLiteral("URL:"), value));
  EXPECT_FALSE(dialogs.InputQuery(QStringLiteral("Add URL"), QStringLiteral("URL:"), value));
  EXPECT_EQ(value, QStringLiteral("http://127.0.0.1/a")) << "a cancelled input leaves the value alone";
  EXPECT_TRUE(dialogs.Confirm(QStringLiteral("Do you really want to exit?")));
  EXPECT_FALSE(dialogs.Confirm(QStringLiteral("Do you really want to exit?")));
  QString dir = QStringLiteral("/start");
  EXPECT_TRUE(dialogs.BrowseFolder(QStringLiteral("Select a directory"), dir));
  EXPECT_EQ(dir, QStringLiteral("/tmp/dl"));
  QString file = QStringLiteral("keep");
  EXPECT_FALSE(dialogs.OpenFile(QStringLiteral("All files (*.*)|*.*"), QStringLiteral("*.*"), file));
  EXPECT_FALSE(dialogs.SaveFile(QStringLiteral("/tmp/dl/"), file));
  EXPECT_EQ(file, QStringLiteral("keep"));
  dialogs.Information(QStringLiteral("No URLs in queue"));
  dialogs.ShowError(QStringLiteral("Cannot write"));

  EXPECT_EQ(dialogs.log, (std::vector<QString>{
                             QStringLiteral("InputQuery: Add URL | URL: | preset"),
                             QStringLiteral("InputQuery: Add URL | URL: | http://127.0.0.1/a"),
                             QStringLiteral("InputQuery: Add URL | URL: | http://127.0.0.1/a"),
                             QStringLiteral("Confirm: Do you really want to exit?"),
                             QStringLiteral("Confirm: Do you really want to exit?"),
                             QStringLiteral("BrowseFolder: Select a directory | /start"),
                             QStringLiteral("OpenFile: All files (*.*)|*.* | *.*"),
                             QStringLiteral("SaveFile: /tmp/dl/ | keep"),
                             QStringLiteral("Information: No URLs in queue"),
                             QStringLiteral("ShowError: Cannot write"),
                         }));
  EXPECT_EQ(dialogs.LastEntry(), QStringLiteral("ShowError: Cannot write"));
  EXPECT_EQ(dialogs.LastOf(QStringLiteral("Information")), QStringLiteral("No URLs in queue"));
  EXPECT_EQ(dialogs.LastOf(QStringLiteral("Nothing")), QString());
  EXPECT_EQ(dialogs.CountOf(QStringLiteral("InputQuery")), 3);
}

TEST(FakeDesktop, RecordsRequestsInOrderAndAnswersAsTold) {
  testsupport::FakeDesktop desktop;
  desktop.startProgramResult = false;
  EXPECT_TRUE(desktop.OpenPath(QStringLiteral("/tmp/dl/")));
  EXPECT_FALSE(desktop.StartProgram(QStringLiteral("/bin/prog"), QStringLiteral("\"/tmp/dl/a b.zip\"")));
  EXPECT_TRUE(desktop.RequestPowerOff());
  ASSERT_EQ(desktop.startedPrograms.size(), 1u);
  EXPECT_EQ(desktop.startedPrograms[0].arguments, QStringLiteral("\"/tmp/dl/a b.zip\""));
  EXPECT_EQ(desktop.powerOffRequests, 1);
  EXPECT_EQ(desktop.log,
            (std::vector<QString>{QStringLiteral("OpenPath: /tmp/dl/"),
                                  QStringLiteral("StartProgram: /bin/prog | \"/tmp/dl/a b.zip\""),
                                  QStringLiteral("RequestPowerOff")}));
}

}  // namespace
