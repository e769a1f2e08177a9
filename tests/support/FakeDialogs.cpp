#include "tests/support/FakeDialogs.h"

#include <QStringList>

namespace testsupport {

namespace {

// Takes the next scripted answer; false (Cancel) when the script is used up or
// says Cancel. `out` is changed only on a confirmed answer.
bool TakeAnswer(std::deque<std::optional<QString>>& queue, QString& out) {
  if (queue.empty()) return false;
  const bool confirmed = queue.front().has_value();
  if (confirmed) out = *queue.front();
  queue.pop_front();
  return confirmed;
}

QString Prefix(const QString& kind) { return kind + QStringLiteral(": "); }

}  // namespace

void FakeDialogs::Record(const QString& kind, const QStringList& texts) {
  const QString entry = Prefix(kind) + texts.join(QStringLiteral(" | "));
  log.push_back(entry);
  const auto hook = onCall;
  if (hook) hook(entry);
}

bool FakeDialogs::InputQuery(const QString& caption, const QString& prompt, QString& value) {
  Record(QStringLiteral("InputQuery"), {caption, prompt, value});
  return TakeAnswer(inputAnswers, value);
}

void FakeDialogs::Information(const QString& text) { Record(QStringLiteral("Information"), {text}); }

bool FakeDialogs::Confirm(const QString& text) {
  Record(QStringLiteral("Confirm"), {text});
  if (confirmAnswers.empty()) return false;
  const bool yes = confirmAnswers.front();
  confirmAnswers.pop_front();
  return yes;
}

bool FakeDialogs::OpenFile(const QString& filter, const QString& defaultExt, QString& fileName) {
  Record(QStringLiteral("OpenFile"), {filter, defaultExt});
  return TakeAnswer(openAnswers, fileName);
}

bool FakeDialogs::SaveFile(const QString& initialDir, QString& fileName) {
  Record(QStringLiteral("SaveFile"), {initialDir, fileName});
  return TakeAnswer(saveAnswers, fileName);
}

bool FakeDialogs::BrowseFolder(const QString& title, QString& directory) {
  Record(QStringLiteral("BrowseFolder"), {title, directory});
  return TakeAnswer(folderAnswers, directory);
}

void FakeDialogs::ShowError(const QString& text) { Record(QStringLiteral("ShowError"), {text}); }

void FakeDialogs::Notice(const QString& text) { Record(QStringLiteral("Notice"), {text}); }

QString FakeDialogs::LastEntry() const { return log.empty() ? QString() : log.back(); }

QString FakeDialogs::LastOf(const QString& kind) const {
  const QString prefix = Prefix(kind);
  for (auto it = log.rbegin(); it != log.rend(); ++it)
    if (it->startsWith(prefix)) return it->mid(prefix.size());
  return QString();
}

int FakeDialogs::CountOf(const QString& kind) const { return static_cast<int>(AllOf(kind).size()); }

std::vector<QString> FakeDialogs::AllOf(const QString& kind) const {
  const QString prefix = Prefix(kind);
  std::vector<QString> texts;
  for (const QString& entry : log)
    if (entry.startsWith(prefix)) texts.push_back(entry.mid(prefix.size()));
  return texts;
}

}  // namespace testsupport
