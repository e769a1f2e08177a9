/*
 * Keeps string settings in an INI file through QSettings and holds the values that failed to save
 * in m_unsaved. Reads look in m_unsaved first, so the program sees its own writes even when the
 * file cannot be written, and each write tries every held value again.
 */
#include "platform/SettingsStore.h"

#include <QSettings>

#include <cstdio>

namespace platform {

TRegIniFile::TRegIniFile()
    : m_settings(std::make_unique<QSettings>(QSettings::IniFormat, QSettings::UserScope,
                                             QStringLiteral("qmv"), QStringLiteral("Vextoro"))) {}

TRegIniFile::TRegIniFile(const QString& iniPath)
    : m_settings(std::make_unique<QSettings>(iniPath, QSettings::IniFormat)) {}

TRegIniFile::~TRegIniFile() = default;

bool TRegIniFile::ValueExists(const QString& name) const {
  return m_unsaved.count(name) > 0 || m_settings->contains(name);
}

QString TRegIniFile::ReadString(const QString& name, const QString& defaultValue) const {
  if (const auto it = m_unsaved.find(name); it != m_unsaved.end()) return it->second;
  const QVariant value = m_settings->value(name);
  if (!value.isValid()) return defaultValue;
  // An unquoted "a, b" written by hand reads back as a list; keep its text.
  if (value.typeId() == QMetaType::QStringList) return value.toStringList().join(QStringLiteral(", "));
  return value.toString();
}

bool TRegIniFile::WriteString(const QString& name, const QString& value) {
  m_unsaved[name] = value;
  if (m_settings->status() != QSettings::NoError) {
    // QSettings keeps its first error for good: retry with a fresh one.
    m_settings = std::make_unique<QSettings>(m_settings->fileName(), QSettings::IniFormat);
  }
  // All held values are written again, not just this one, so a later success also saves the
  // earlier failures.
  for (const auto& [key, text] : m_unsaved) m_settings->setValue(key, text);
  m_settings->sync();
  if (m_settings->status() == QSettings::NoError) {
    // Cleared only after a sync without error; on failure the values stay held for the next write.
    m_unsaved.clear();
    return true;
  }
  // Reported once per store, however many writes fail.
  if (!m_failureReported) {
    m_failureReported = true;
    std::fprintf(stderr, "vextoro: cannot write the settings file %s\n", qPrintable(m_settings->fileName()));
  }
  return false;
}

QString TRegIniFile::FileName() const { return m_settings->fileName(); }

}  // namespace platform
