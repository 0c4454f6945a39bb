#pragma once
#include "Platform/LoginItem/LoginItemService.h"

namespace brintovale {

// Launch at login as an XDG autostart entry:
// $XDG_CONFIG_HOME/autostart/brintovale.desktop. Enabled means the file exists
// and is not marked Hidden=true; registering writes it atomically, unregistering
// removes it.
class XdgAutostartLoginItem : public LoginItemService {
public:
    // An empty executable means the running program.
    explicit XdgAutostartLoginItem(QString executable = QString());

    LoginItemStatus status() const override;
    bool registerItem(QString *error) override;
    bool unregisterItem(QString *error) override;

    static QString desktopFilePath();
    // The Exec= value for a program path, quoted as the desktop-entry format asks.
    static QString execLine(const QString &program);

private:
    QString m_executable;
};

} // namespace brintovale
