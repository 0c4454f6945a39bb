#pragma once
#include "Platform/Updater/AppcastFeed.h"

#include <QObject>
#include <QStringList>
#include <functional>
#include <optional>

class QNetworkAccessManager;

namespace brintovale {

// One check against the release feed: fetches it (20 s at most), parses it and
// answers the newest release after the running version. Main thread.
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

private:
    void fetch(const QUrl &feed, const QString &currentVersion, int timeout, Done done);

    QNetworkAccessManager *m_network;
};

} // namespace brintovale
