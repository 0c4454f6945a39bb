#include "Services/Account/AuthLocalStorage.h"

#include "Platform/Credentials/CredentialStore.h"
#include "Services/Account/AuthErrors.h"

#include <QHash>
#include <mutex>

namespace brintovale {

AuthLocalStorage::~AuthLocalStorage() = default;

namespace {
// The keyring reports no numeric status, so the issue carries none.
[[noreturn]] void raise(const QString &error)
{
    throw AuthStorageError(error.isEmpty() ? QStringLiteral("Keyring operation failed") : error);
}
} // namespace

KeyringSessionStorage::KeyringSessionStorage(std::shared_ptr<CredentialStore> store) : m_store(std::move(store)) {}

void KeyringSessionStorage::store(const QString &key, const QByteArray &value)
{
    // Values are the client's JSON (UTF-8 text); Secret Service items are text too.
    const CredentialResult r = m_store->write(key, QString::fromUtf8(value));
    if (!r.ok())
        raise(r.error);
}

std::optional<QByteArray> KeyringSessionStorage::retrieve(const QString &key)
{
    const CredentialLookup r = m_store->read(key);
    if (r.status == CredentialStatus::notFound)
        return std::nullopt;
    if (!r.found())
        raise(r.error);
    return r.value.toUtf8();
}

void KeyringSessionStorage::remove(const QString &key)
{
    const CredentialResult r = m_store->remove(key);
    if (!r.ok())
        raise(r.error);
}

bool KeyringSessionStorage::isAvailable(CredentialStore &store, const QString &service)
{
    const QString key = service + QStringLiteral(".dp-availability-probe");
    if (!store.write(key, QString::fromUtf8(probeValue())).ok())
        return false;
    const CredentialLookup read = store.read(key);
    if (!read.answered())
        return false; // the probe item stays; the next probe overwrites it
    const bool same = read.found() && read.value.toUtf8() == probeValue();
    store.remove(key);
    return same;
}

struct MemorySessionStorage::State {
    std::mutex mutex;
    QHash<QString, QByteArray> items;
};

std::shared_ptr<MemorySessionStorage::State> MemorySessionStorage::makeState() { return std::make_shared<State>(); }

void MemorySessionStorage::store(const QString &key, const QByteArray &value)
{
    std::lock_guard lock(m_state->mutex);
    m_state->items.insert(key, value);
}

std::optional<QByteArray> MemorySessionStorage::retrieve(const QString &key)
{
    std::lock_guard lock(m_state->mutex);
    auto it = m_state->items.constFind(key);
    if (it == m_state->items.constEnd())
        return std::nullopt;
    return *it;
}

void MemorySessionStorage::remove(const QString &key)
{
    std::lock_guard lock(m_state->mutex);
    m_state->items.remove(key);
}

} // namespace brintovale
