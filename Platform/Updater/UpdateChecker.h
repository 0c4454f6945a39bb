#pragma once
#include "Platform/Updater/AppcastFeed.h"

#include <QObject>
#include <QStringList>
#include <functional>
#include <optional>

class QProcess;

namespace brintovale {

// One check against the release feed: fetches it (20 s at most), parses it and
// answers the newest release after the running version. Main thread.
//
// The feed is fetched by a curl child process: an https request made in this
// process would load the TLS library (some MB that stay for the process's life)
// for one small answer a day.
class UpdateChecker : public QObject {
    Q_OBJECT
public:
    struct Outcome {
        enum class Kind { upToDate, available, failed };
        Kind kind = Kind::failed;
        std::optional<AppcastItem> item;
        // Why the check failed, as a text key (Chinese) and its arguments.
        QString message;
        QStringList messageArgs;
    };
    using Done = std::function<void(const Outcome &)>;

    explicit UpdateChecker(QObject *parent = nullptr);
    ~UpdateChecker() override;

    void check(const QUrl &feed, const QString &currentVersion, Done done);
    static constexpr int timeoutMs = 20000;
    // A feed is a few kB; anything past this is not one.
    static constexpr qint64 maxFeedBytes = 4 * 1024 * 1024;

    // The curl program the checks run (tests point it elsewhere).
    void setCurlProgram(const QString &program) { m_curlProgram = program; }

private:
    QString m_curlProgram = QStringLiteral("/usr/bin/curl");
};

} // namespace brintovale
