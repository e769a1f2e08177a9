#include "platform/TrayIcon.h"

#include <QEvent>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QWidget>

namespace platform {

TCoolTrayIcon::TCoolTrayIcon(QWidget* mainWindow)
    : QObject(mainWindow), m_mainWindow(mainWindow), m_tray(new QSystemTrayIcon(this)) {
  connect(m_tray, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
    if (reason != QSystemTrayIcon::DoubleClick) return;
    const auto handler = OnDblClick;
    if (handler) handler(this);
  });
  if (mainWindow) mainWindow->installEventFilter(this);
}

TCoolTrayIcon::~TCoolTrayIcon() {
  if (m_mainWindow) m_mainWindow->removeEventFilter(this);
}

QString TCoolTrayIcon::Hint() const { return m_hint; }

void TCoolTrayIcon::SetHint(const QString& hint) {
  m_hint = hint;
  m_tray->setToolTip(hint);
}

QIcon TCoolTrayIcon::Icon() const { return m_icon; }

void TCoolTrayIcon::SetIcon(const QIcon& icon) {
  m_icon = icon;
  m_tray->setIcon(icon);
  m_tray->setVisible(m_iconVisible && !m_icon.isNull());
}

bool TCoolTrayIcon::IconVisible() const { return m_iconVisible; }

void TCoolTrayIcon::SetIconVisible(bool visible) {
  m_iconVisible = visible;
  // An icon without an image would show as an empty slot; it appears once SetIcon gives it one.
  m_tray->setVisible(visible && !m_icon.isNull());
}

QMenu* TCoolTrayIcon::PopupMenu() const { return m_menu; }

void TCoolTrayIcon::SetPopupMenu(QMenu* menu) {
  m_menu = menu;
  m_tray->setContextMenu(menu);
}

bool TCoolTrayIcon::MinimizeToTray() const { return m_minimizeToTray; }

void TCoolTrayIcon::SetMinimizeToTray(bool on) { m_minimizeToTray = on; }

bool TCoolTrayIcon::TrayAvailable() const { return QSystemTrayIcon::isSystemTrayAvailable(); }

void TCoolTrayIcon::Restore() {
  if (!m_mainWindow) return;
  m_mainWindow->setWindowState((m_mainWindow->windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
  m_mainWindow->show();
  m_mainWindow->raise();
  m_mainWindow->activateWindow();
}

bool TCoolTrayIcon::eventFilter(QObject* watched, QEvent* event) {
  if (watched == m_mainWindow && event->type() == QEvent::WindowStateChange && m_mainWindow->isMinimized()) {
    // Hiding from inside the state change confuses some window managers; hide
    // once the change has been handled.
    QTimer::singleShot(0, this, &TCoolTrayIcon::HideToTray);
  }
  return QObject::eventFilter(watched, event);
}

void TCoolTrayIcon::HideToTray() {
  if (!m_mainWindow || !m_mainWindow->isMinimized()) return;
  // Only hide when the icon is really there to bring the window back.
  if (!m_minimizeToTray || !m_iconVisible || m_icon.isNull() || !TrayAvailable()) return;
  m_mainWindow->hide();
}

}  // namespace platform
