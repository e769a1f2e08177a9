#pragma once

#include <QIcon>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>

class QMenu;
class QSystemTrayIcon;
class QWidget;

namespace platform {

// The program's tray icon, bound to its main window. Properties keep their
// values even where no system tray is available.
class TCoolTrayIcon : public QObject {
  Q_OBJECT
 public:
  // Owned by (a child of) `mainWindow`.
  explicit TCoolTrayIcon(QWidget* mainWindow);
  ~TCoolTrayIcon() override;

  QString Hint() const;  // the tooltip
  void SetHint(const QString& hint);
  QIcon Icon() const;
  void SetIcon(const QIcon& icon);
  bool IconVisible() const;
  void SetIconVisible(bool visible);  // the icon shows once it also has an image
  QMenu* PopupMenu() const;           // shown on a right click; not owned
  void SetPopupMenu(QMenu* menu);
  // When on, minimising the main window hides it, leaving the tray icon to bring
  // it back; but only while a system tray is available and the icon is visible
  // with an image, so a window is never hidden with nothing left to restore it.
  bool MinimizeToTray() const;
  void SetMinimizeToTray(bool on);

  // Brings the main window back: out of the minimised state, shown normal,
  // raised and activated.
  void Restore();

  // Fires on a double click on the icon.
  std::function<void(TCoolTrayIcon*)> OnDblClick;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  // Whether a system tray can show the icon (virtual: the answer can be replaced).
  virtual bool TrayAvailable() const;

 private:
  void HideToTray();

  QPointer<QWidget> m_mainWindow;
  QSystemTrayIcon* m_tray;
  QPointer<QMenu> m_menu;
  QString m_hint;
  QIcon m_icon;
  bool m_iconVisible = false;
  bool m_minimizeToTray = false;
};

}  // namespace platform
