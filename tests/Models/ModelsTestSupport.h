/*
 * Helpers for the preference tests: an in-memory settings store, a sorted list of the keys in it,
 * and a recorder of posted notifications.
 */
#pragma once
#include "Platform/Core/NotificationCenter.h"
#include "Platform/Core/UserDefaults.h"

#include <QSignalSpy>
#include <QStringList>
#include <memory>

namespace brintovale::test {

// Records the names posted on the shared notification centre while alive.
class PostedNames {
public:
    explicit PostedNames(const QStringList &names)
    {
        // The callback captures this, so the recorder must not be moved or copied while it is
        // listening.
        for (const QString &n : names)
            m_observations.emplace_back(n, [this](const Notification &note) { posted << note.name; });
    }
    QStringList posted;

private:
    // Declared after posted and therefore destroyed first, so the list outlives the callbacks that
    // append to it.
    std::vector<NotificationObservation> m_observations;
};

inline std::shared_ptr<InMemoryUserDefaults> store(const QVariantMap &initial = {})
{
    return std::make_shared<InMemoryUserDefaults>(initial);
}

inline QStringList keysOf(const UserDefaults &d)
{
    QStringList keys = d.dictionaryRepresentation().keys();
    // Sorted so that comparisons do not depend on the store's order.
    keys.sort();
    return keys;
}

} // namespace brintovale::test
