/*
 * Backs the guide page with shortcut labels and the diagnostic export. Labels are computed on each
 * read from the shared preferences and a cached copy of the desktop's keys, so a change in either
 * only has to emit shortcutsChanged. An export takes the report first, asks for a path in a queued
 * call, then writes the file and publishes the outcome through exportChanged.
 */
#include "Views/Onboarding/GuideViewModel.h"

#include "Models/L10n.h"
#include "Models/ShortcutPreferences.h"
#include "Models/ShortcutString.h"
#include "Views/Onboarding/OnboardingWindow.h"

#include <QDir>
#include <QSaveFile>
#include <QUrl>

namespace brintovale {

GuideViewModel::GuideViewModel(Ports ports, QObject *parent) : QObject(parent), m_ports(std::move(ports))
{
    installOnboardingResources();
    ShortcutPreferences &keys = ShortcutPreferences::shared();
    for (auto signal : {&ShortcutPreferences::dictateShortcutChanged, &ShortcutPreferences::translateShortcutChanged,
                        &ShortcutPreferences::askAnythingShortcutChanged})
        connect(&keys, signal, this, &GuideViewModel::shortcutsChanged);
    // The result is ignored because no one can be connected to shortcutsChanged during
    // construction.
    m_desktopKeys.takeFrom(m_ports.desktopKeys);
}

void GuideViewModel::refreshDesktopKeys()
{
    if (m_desktopKeys.takeFrom(m_ports.desktopKeys))
        Q_EMIT shortcutsChanged();
}

QString GuideViewModel::dictateShortcut() const
{
    return m_desktopKeys.keyName(0, ShortcutPreferences::shared().dictateShortcut().displayName(), L10n::language());
}
QString GuideViewModel::translateShortcut() const
{
    return m_desktopKeys.keyName(1, ShortcutPreferences::shared().translateShortcut().displayName(), L10n::language());
}
QString GuideViewModel::askAnythingShortcut() const
{
    return m_desktopKeys.keyName(2, ShortcutPreferences::shared().askAnythingShortcut().displayName(), L10n::language());
}

void GuideViewModel::restartOnboarding()
{
    if (m_ports.restartOnboarding)
        m_ports.restartOnboarding();
}

QString GuideViewModel::takeReport() const { return m_ports.diagnosticReport ? m_ports.diagnosticReport() : QString(); }

bool GuideViewModel::writeReportFile(const QString &path, const QString &report, QString *error)
{
    QSaveFile file(path);
    const QByteArray bytes = report.toUtf8();
    // The checks run in order and stop at the first failure. The count is compared with the
    // encoded bytes, not the characters: "诊断" is 2 characters but 6 bytes. QSaveFile writes to a
    // temporary file that replaces the target in commit(), so a failed write leaves an existing
    // report untouched.
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit()) {
        if (error)
            *error = file.errorString();
        file.cancelWriting();
        return false;
    }
    return true;
}

void GuideViewModel::exportReport()
{
    if (!m_ports.chooseSaveFile)
        return;
    const QString report = takeReport();
    // Once the click (or a screen reader's press) has returned: the save window waits
    // for the user in an event loop of its own.
    QMetaObject::invokeMethod(
        this,
        [this, report] {
            const QString path = m_ports.chooseSaveFile(L10n::render(QStringLiteral("导出诊断日志"), {}),
                                                        QDir::homePath() + QLatin1Char('/') + QLatin1String(suggestedFileName));
            if (!path.isEmpty())
                writeReport(QUrl::fromLocalFile(path), report);
        },
        Qt::QueuedConnection);
}

bool GuideViewModel::writeReport(const QUrl &file, const QString &report)
{
    // Returns before touching the message or the failed flag, so the result of an earlier export
    // stays shown.
    if (file.isEmpty())
        return false;
    QString error;
    // A URL made from a bare path such as /tmp/a.txt has no file scheme, so it is not local and
    // its text serves as the path.
    const QString path = file.isLocalFile() ? file.toLocalFile() : file.toString();
    const bool ok = writeReportFile(path, report, &error);
    // Both values are set before the signal, so bindings that reread them see a matching pair.
    m_failed = !ok;
    m_message = ok ? L10n::render(QStringLiteral("诊断日志已保存到 {0}"), {path})
                   : L10n::render(QStringLiteral("诊断日志没有保存：{0}"), {error});
    Q_EMIT exportChanged();
    return ok;
}

} // namespace brintovale
