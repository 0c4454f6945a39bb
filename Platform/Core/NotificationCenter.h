#pragma once
#include <QString>
#include <QVariantMap>
#include <functional>
#include <mutex>
#include <vector>

namespace brintovale {

struct Notification {
    QString name;
    QVariantMap userInfo;
};

// The process-wide named-notification hub. post() calls every observer of the
// name synchronously on the posting thread, in registration order.
class NotificationCenter {
public:
    using Observer = std::function<void(const Notification &)>;

    static NotificationCenter &shared();

    // Returns a token for removeObserver.
    int addObserver(const QString &name, Observer observer);
    void removeObserver(int token);
    void post(const QString &name, const QVariantMap &userInfo = {});

private:
    struct Entry {
        int token;
        QString name;
        std::shared_ptr<Observer> observer;
    };
    std::mutex m_mutex;
    std::vector<Entry> m_entries;
    int m_nextToken = 1;
};

// Removes its observer when destroyed; keep it as a member of the observing object.
class NotificationObservation {
public:
    NotificationObservation() = default;
    NotificationObservation(const QString &name, NotificationCenter::Observer observer,
                            NotificationCenter &center = NotificationCenter::shared());
    ~NotificationObservation();
    NotificationObservation(NotificationObservation &&other) noexcept;
    NotificationObservation &operator=(NotificationObservation &&other) noexcept;
    NotificationObservation(const NotificationObservation &) = delete;
    NotificationObservation &operator=(const NotificationObservation &) = delete;

private:
    NotificationCenter *m_center = nullptr;
    int m_token = 0;
};

} // namespace brintovale
