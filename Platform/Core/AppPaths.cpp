#include "Platform/Core/AppPaths.h"

#include "Platform/Core/DravikTestIsolation.h"

#include <QDir>
#include <QStandardPaths>

namespace brintovale {

QString AppPaths::userDataRoot()
{
    // GenericDataLocation honours XDG_DATA_HOME and falls back to ~/.local/share.
    QString base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    if (base.isEmpty())
        base = QDir::home().filePath(QStringLiteral(".local/share"));
    return base;
}

QString AppPaths::applicationSupportURL()
{
    const QString root = DravikTestIsolation::rootURL();
    if (!root.isEmpty())
        return QDir(root).filePath(QStringLiteral("app-support"));
    return QDir(userDataRoot()).filePath(QStringLiteral("Brintovale"));
}

} // namespace brintovale
