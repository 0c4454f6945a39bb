/*
 * Keeps secrets in a hash and can be told to answer as if the keyring were absent or single items
 * were broken. Reads, writes and removals first check the unavailable flag, then the injected
 * failures, and only then touch the items. One mutex guards all of this state.
 */
#include "Platform/Credentials/InMemoryCredentialStore.h"

namespace brintovale {

// The caller must hold m_mutex. A "*" entry matches whatever name is asked for.
bool InMemoryCredentialStore::failing(const QSet<QString> &set, const QString &name) const
{
    return set.contains(name) || set.contains(QStringLiteral("*"));
}

CredentialLookup InMemoryCredentialStore::read(const QString &name) const
{
    std::lock_guard lock(m_mutex);
    if (m_unavailable)
        return {CredentialStatus::unavailable, {}, QStringLiteral("keyring unavailable")};
    // Tested before the lookup, so an item set to fail reports failed even if it does not exist.
    if (failing(m_readFailures, name))
        return {CredentialStatus::failed, {}, QStringLiteral("read failed")};
    auto it = m_items.constFind(name);
    if (it == m_items.constEnd())
        return {CredentialStatus::notFound, {}, {}};
    return {CredentialStatus::ok, *it, {}};
}

CredentialResult InMemoryCredentialStore::write(const QString &name, const QString &value)
{
    std::lock_guard lock(m_mutex);
    if (m_unavailable)
        return {CredentialStatus::unavailable, QStringLiteral("keyring unavailable")};
    // A refused write leaves the old value in place and is not counted.
    if (failing(m_writeFailures, name))
        return {CredentialStatus::failed, QStringLiteral("write failed")};
    m_items.insert(name, value);
    ++m_writes;
    return {};
}

CredentialResult InMemoryCredentialStore::remove(const QString &name)
{
    std::lock_guard lock(m_mutex);
    if (m_unavailable)
        return {CredentialStatus::unavailable, QStringLiteral("keyring unavailable")};
    if (failing(m_writeFailures, name))
        return {CredentialStatus::failed, QStringLiteral("remove failed")};
    m_items.remove(name);
    // Rises even when the item was absent, since that removal succeeds as well.
    ++m_removes;
    return {};
}

void InMemoryCredentialStore::setUnavailable(bool unavailable)
{
    std::lock_guard lock(m_mutex);
    m_unavailable = unavailable;
}

void InMemoryCredentialStore::failReads(const QString &name)
{
    std::lock_guard lock(m_mutex);
    m_readFailures.insert(name);
}

void InMemoryCredentialStore::failWrites(const QString &name)
{
    std::lock_guard lock(m_mutex);
    m_writeFailures.insert(name);
}

// Also ends the unavailable state; items and counters are kept.
void InMemoryCredentialStore::clearFailures()
{
    std::lock_guard lock(m_mutex);
    m_readFailures.clear();
    m_writeFailures.clear();
    m_unavailable = false;
}

QHash<QString, QString> InMemoryCredentialStore::items() const
{
    std::lock_guard lock(m_mutex);
    return m_items;
}

// Leaves the write counter alone, so prepared items do not show up in writeCount().
void InMemoryCredentialStore::seed(const QString &name, const QString &value)
{
    std::lock_guard lock(m_mutex);
    m_items.insert(name, value);
}

int InMemoryCredentialStore::writeCount() const
{
    std::lock_guard lock(m_mutex);
    return m_writes;
}

int InMemoryCredentialStore::removeCount() const
{
    std::lock_guard lock(m_mutex);
    return m_removes;
}

} // namespace brintovale
