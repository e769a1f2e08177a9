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

QString TRegIniFile::ReadString(const QString& name, const QString& defaultValue) const {
  const QVariant value = m_settings->value(name);
  if (!value.isValid()) return defaultValue;
  // An unquoted "a, b" written by hand reads back as a list; keep its text.
  if (value.typeId() == QMetaType::QStringList) return value.toStringList().join(QStringLiteral(", "));
  return value.toString();
}

bool TRegIniFile::WriteString(const QString& name, const QString& value) {
  m_settings->setValue(name, value);
  m_settings->sync();
  if (m_settings->status() == QSettings::NoError) return true;
  if (!m_failureReported) {
    m_failureReported = true;
    std::fprintf(stderr, "vextoro: cannot write the settings file %s\n", qPrintable(m_settings->fileName()));
  }
  return false;
}

QString TRegIniFile::FileName() const { return m_settings->fileName(); }

}  // namespace platform
