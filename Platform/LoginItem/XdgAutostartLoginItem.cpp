/*
 * Implements launch at login as one desktop entry in the user's autostart directory. Registering,
 * unregistering and the status query all take the path from desktopFilePath() and remember no
 * result, so the file itself is the record and a change made by another program shows at the next
 * status() call. Registering fills a fixed template with the program path quoted by execLine().
 */
#include "Platform/LoginItem/XdgAutostartLoginItem.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSaveFile>
#include <QStandardPaths>

namespace brintovale {

XdgAutostartLoginItem::XdgAutostartLoginItem(QString executable)
    : m_executable(std::move(executable))
{
}

QString XdgAutostartLoginItem::desktopFilePath()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation)
        + QStringLiteral("/autostart/brintovale.desktop");
}

QString XdgAutostartLoginItem::execLine(const QString &program)
{
    // Quote the argument; inside quotes ", `, $ and \ are escaped with a backslash,
    // and a literal % is written %%.
    QString escaped;
    // For example, /opt/a$b/50%/app becomes "/opt/a\$b/50%%/app", the outer quotes included.
    for (const QChar c : program) {
        if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') || c == QLatin1Char('\\'))
            escaped += QLatin1Char('\\');
        if (c == QLatin1Char('%'))
            escaped += QLatin1Char('%');
        escaped += c;
    }
    return QLatin1Char('"') + escaped + QLatin1Char('"');
}

LoginItemStatus XdgAutostartLoginItem::status() const
{
    // A file that cannot be opened counts as not registered, whether it is missing or unreadable.
    QFile file(desktopFilePath());
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return LoginItemStatus::notRegistered;
    const QList<QByteArray> lines = file.readAll().split('\n');
    bool inEntry = false;
    for (const QByteArray &raw : lines) {
        const QByteArray line = raw.trimmed();
        if (line.startsWith('['))
            inEntry = line == "[Desktop Entry]";
        else if (inEntry && line.startsWith("Hidden")) {
            // The prefix test also lets through longer keys such as HiddenX, so the whole trimmed
            // key is compared; spaces around the equals sign are accepted.
            const int eq = line.indexOf('=');
            if (eq > 0 && line.left(eq).trimmed() == "Hidden" && line.mid(eq + 1).trimmed() == "true")
                return LoginItemStatus::notRegistered;
        }
    }
    return LoginItemStatus::enabled;
}

bool XdgAutostartLoginItem::registerItem(QString *error)
{
    const QString path = desktopFilePath();
    if (!QDir().mkpath(QFileInfo(path).absolutePath())) {
        if (error)
            *error = QStringLiteral("cannot create %1").arg(QFileInfo(path).absolutePath());
        return false;
    }
    // The running program's path is read at registration, so a program moved later has to register
    // again.
    const QString program = m_executable.isEmpty() ? QCoreApplication::applicationFilePath() : m_executable;
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        if (error)
            *error = file.errorString();
        return false;
    }
    const QString content = QStringLiteral("[Desktop Entry]\n"
                                           "Type=Application\n"
                                           "Name=Brintovale\n"
                                           "Comment=Voice input and transcription\n"
                                           "Exec=%1\n"
                                           "Icon=audio-input-microphone\n"
                                           "Terminal=false\n"
                                           "X-GNOME-Autostart-enabled=true\n")
                                .arg(execLine(program));
    // A failed write surfaces in commit(), which then leaves an existing entry as it was.
    file.write(content.toUtf8());
    if (!file.commit()) {
        if (error)
            *error = file.errorString();
        return false;
    }
    return true;
}

bool XdgAutostartLoginItem::unregisterItem(QString *error)
{
    QFile file(desktopFilePath());
    // An entry that is already absent counts as success, so unregistering twice works.
    if (!file.exists() || file.remove())
        return true;
    if (error)
        *error = file.errorString();
    return false;
}

} // namespace brintovale
