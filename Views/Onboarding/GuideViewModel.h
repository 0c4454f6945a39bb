#pragma once
#include <QObject>
#include <QString>
#include <functional>

namespace brintovale {

// The main window's getting-started page: the three voice features with the
// shortcuts configured now, a restart of the walkthrough, and the export of the
// diagnostic report to a file the user picks. A failed write shows its error.
class GuideViewModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString dictateShortcut READ dictateShortcut NOTIFY shortcutsChanged)
    Q_PROPERTY(QString translateShortcut READ translateShortcut NOTIFY shortcutsChanged)
    Q_PROPERTY(QString askAnythingShortcut READ askAnythingShortcut NOTIFY shortcutsChanged)
    Q_PROPERTY(QString exportMessage READ exportMessage NOTIFY exportChanged)
    Q_PROPERTY(bool exportFailed READ exportFailed NOTIFY exportChanged)
public:
    struct Ports {
        std::function<void()> restartOnboarding;
        std::function<QString()> diagnosticReport;
        // The desktop's save window (title, file it suggests); empty: cancelled.
        std::function<QString(const QString &title, const QString &suggested)> chooseSaveFile;
    };
    static constexpr const char *suggestedFileName = "Brintovale-Diagnostic.txt";

    explicit GuideViewModel(Ports ports, QObject *parent = nullptr);

    QString dictateShortcut() const;
    QString translateShortcut() const;
    QString askAnythingShortcut() const;
    QString exportMessage() const { return m_message; }
    bool exportFailed() const { return m_failed; }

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
    QString m_message;
    bool m_failed = false;
};

} // namespace brintovale
