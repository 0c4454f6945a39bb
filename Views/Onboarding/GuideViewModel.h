#pragma once
#include <QObject>
#include <QString>
#include <functional>

#include "Views/Onboarding/DesktopKeys.h"

namespace brintovale {

// The main window's getting-started page: the three voice features with the
// shortcuts configured now, a restart of the walkthrough, and the export of the
// diagnostic report to a file the user picks. A failed write shows its error.
class GuideViewModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString dictateShortcut READ dictateShortcut NOTIFY shortcutsChanged)
    Q_PROPERTY(QString translateShortcut READ translateShortcut NOTIFY shortcutsChanged)
    Q_PROPERTY(QString askAnythingShortcut READ askAnythingShortcut NOTIFY shortcutsChanged)
    // Holding the dictation key talks (false: the desktop reports taps only).
    Q_PROPERTY(bool holdToTalk READ holdToTalk NOTIFY shortcutsChanged)
    // Where the desktop's shortcut service owns the keys: what it bound and where to change them.
    Q_PROPERTY(QString desktopKeysText READ desktopKeysText NOTIFY shortcutsChanged)
    Q_PROPERTY(QString exportMessage READ exportMessage NOTIFY exportChanged)
    Q_PROPERTY(bool exportFailed READ exportFailed NOTIFY exportChanged)
public:
    struct Ports {
        std::function<void()> restartOnboarding;
        std::function<QString()> diagnosticReport;
        // The desktop's save window (title, file it suggests); empty: cancelled.
        std::function<QString(const QString &title, const QString &suggested)> chooseSaveFile;
        // Null or not owned: the keys are ours, as the shortcut settings hold them.
        std::function<DesktopKeys()> desktopKeys;
    };
    static constexpr const char *suggestedFileName = "Brintovale-Diagnostic.txt";

    explicit GuideViewModel(Ports ports, QObject *parent = nullptr);

    QString dictateShortcut() const;
    QString translateShortcut() const;
    QString askAnythingShortcut() const;
    bool holdToTalk() const { return m_desktopKeys.holdToTalk(); }
    QString desktopKeysText() const { return m_desktopKeys.owned ? m_desktopKeys.text : QString(); }
    QString exportMessage() const { return m_message; }
    bool exportFailed() const { return m_failed; }

    // Reads the desktop's keys again (it binds them a while after the start, or
    // the user changes them in its settings).
    void refreshDesktopKeys();
    Q_INVOKABLE void restartOnboarding();
    // The report as it is now: what the file receives, taken before the save panel opens.
    Q_INVOKABLE QString takeReport() const;
    // The report as it is now, into the file the user picks in the save window.
    Q_INVOKABLE void exportReport();
    // Writes the report atomically in UTF-8; false with the message shown on failure.
    Q_INVOKABLE bool writeReport(const QUrl &file, const QString &report);
    // The user's save-panel choice: an empty URL (cancelled) writes nothing.
    static bool writeReportFile(const QString &path, const QString &report, QString *error);

Q_SIGNALS:
    void shortcutsChanged();
    void exportChanged();

private:
    Ports m_ports;
    DesktopKeys m_desktopKeys;
    QString m_message;
    bool m_failed = false;
};

} // namespace brintovale
