/*
 * Caches canonical paths in one process-wide table behind a mutex; canonical fills it on demand
 * and keepOnly prunes it when the rows change.
 */
#include "Services/DictationState/RecoveryRowPaths.h"
#include "Services/DictationState/CanonicalPath.h"

#include <QHash>
#include <QSet>
#include <mutex>

namespace brintovale {

namespace {

struct Forms {
    std::mutex lock;
    QHash<QString, QString> byStoredPath;
};

Forms &forms()
{
    static Forms f;
    return f;
}

} // namespace

QString RecoveryRowPaths::canonical(const QString &storedPath)
{
    Forms &f = forms();
    {
        std::lock_guard guard(f.lock);
        if (const auto it = f.byStoredPath.constFind(storedPath); it != f.byStoredPath.constEnd())
            return *it;
    }
    // Worked out outside the lock: it touches the disk.
    const QString form = canonicalPath(storedPath);
    // Two threads that miss the same path may both work it out; the later insert then replaces the
    // earlier entry.
    std::lock_guard guard(f.lock);
    f.byStoredPath.insert(storedPath, form);
    return form;
}

void RecoveryRowPaths::keepOnly(const QList<RecoveryRecording> &rows, const QStringList &dismissed)
{
    // Dismissed paths go in first, so their forms survive even without a row.
    QSet<QString> stored(dismissed.begin(), dismissed.end());
    for (const RecoveryRecording &row : rows)
        stored.insert(row.url);
    Forms &f = forms();
    std::lock_guard guard(f.lock);
    f.byStoredPath.removeIf([&](const auto &entry) { return !stored.contains(entry.key()); });
}

} // namespace brintovale
