#pragma once
#include "Platform/Credentials/CredentialStore.h"

#include <QHash>
#include <QSet>
#include <mutex>

namespace brintovale {

// The test double: a map with injectable failures.
class InMemoryCredentialStore : public CredentialStore {
public:
    CredentialLookup read(const QString &name) const override;
    CredentialResult write(const QString &name, const QString &value) override;
    CredentialResult remove(const QString &name) override;

    // Every call answers `unavailable` (no keyring / locked).
    void setUnavailable(bool unavailable);
    // Reads / writes (and removals) of these items fail with `failed`; "*" means all.
    void failReads(const QString &name);
    void failWrites(const QString &name);
    void clearFailures();

    // Direct access that bypasses failure injection.
    QHash<QString, QString> items() const;
    void seed(const QString &name, const QString &value);
    int writeCount() const;
    int removeCount() const;

private:
    bool failing(const QSet<QString> &set, const QString &name) const;

    mutable std::mutex m_mutex;
    QHash<QString, QString> m_items;
    QSet<QString> m_readFailures;
    QSet<QString> m_writeFailures;
    bool m_unavailable = false;
    int m_writes = 0;
    int m_removes = 0;
};

} // namespace brintovale
