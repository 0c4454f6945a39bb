#pragma once
#include "Platform/Updater/AppcastFeed.h"

#include <QObject>
#include <QStringList>
#include <QUrl>
#include <functional>
#include <memory>
#include <optional>

namespace brintovale {

class AppState;
class UpdateChecker;
class UpdateDialogPresenting;

// Update checks on Linux: reads the release feed, compares its newest release
// with the running version, publishes each step as AppState's update status and
// offers the release's download page. It installs nothing: packages do that.
class SoftwareUpdateService : public QObject {
    Q_OBJECT
public:
    static constexpr const char *feedURLKey = "com.brintovale.updates.feedURL";
    static QUrl defaultFeedURL();

    // feedURL: read at every check (the preference, or the default feed).
    // dialogs: the panels of a user's check (the application's own when absent).
    SoftwareUpdateService(AppState &state, QString currentVersion, std::function<QUrl()> feedURL = {},
                          std::shared_ptr<UpdateDialogPresenting> dialogs = nullptr, QObject *parent = nullptr);
    ~SoftwareUpdateService() override;

    // Once per process: one quiet check; `reason` only goes into the log.
    void startUpdaterIfNeeded(const QString &reason);
    // The user's request: a check shown in the update dialog. A release a quiet
    // check already found opens its page at once; a failed check is retried;
    // with a dialog on screen, it only comes to the front.
    void checkForUpdates();
    bool isChecking() const { return m_checking; }
    const std::optional<AppcastItem> &availableUpdate() const { return m_available; }
    // Opens the newest release's page in the browser; false when there is none.
    bool openDownloadPage();
    // After a switch of the interface language: a failed check's status says why
    // in the new language.
    void retranslate();

Q_SIGNALS:
    void updateFound(const QString &displayVersion, const QUrl &downloadPage);
    void checkFinished();

private:
    void run(bool userInitiated);
    void cancelCheck();
    void showOutcomeDialog();
    QString failureText() const;

    std::shared_ptr<UpdateDialogPresenting> m_dialogs;
    quint64 m_checkGeneration = 0;

    AppState &m_state;
    QString m_currentVersion;
    std::function<QUrl()> m_feedURL;
    UpdateChecker *m_checker;
    bool m_started = false;
    bool m_checking = false;
    // The user asked while a quiet check was under way: its answer is theirs to see.
    bool m_userAwaitsCheck = false;
    std::optional<AppcastItem> m_available;
    // Why the last check failed, as its text key and values.
    QString m_failureKey;
    QStringList m_failureArgs;
};

} // namespace brintovale
