#include "Services/Account/AuthStorageObservation.h"

#include "Services/Account/AuthErrors.h"

namespace brintovale {

AuthStorageObservation::AuthStorageObservation(std::shared_ptr<AuthLocalStorage> storage, AuthStorageIssue::Kind kind,
                                               QString sessionKey)
    : m_storage(std::move(storage)), m_kind(kind), m_sessionKey(std::move(sessionKey))
{
}

void AuthStorageObservation::store(const QString &key, const QByteArray &value)
{
    try {
        m_storage->store(key, value);
    } catch (const std::exception &e) {
        record(key, AuthStorageIssue::Operation::store, &e, std::nullopt);
        throw;
    }
    record(key, AuthStorageIssue::Operation::store, nullptr, std::nullopt);
}

std::optional<QByteArray> AuthStorageObservation::retrieve(const QString &key)
{
    std::optional<QByteArray> data;
    try {
        data = m_storage->retrieve(key);
    } catch (const std::exception &e) {
        record(key, AuthStorageIssue::Operation::retrieve, &e, std::nullopt);
        throw;
    }
    record(key, AuthStorageIssue::Operation::retrieve, nullptr, data.has_value());
    return data;
}

void AuthStorageObservation::remove(const QString &key)
{
    try {
        m_storage->remove(key);
    } catch (const std::exception &e) {
        record(key, AuthStorageIssue::Operation::remove, &e, std::nullopt);
        throw;
    }
    record(key, AuthStorageIssue::Operation::remove, nullptr, std::nullopt);
}

AuthStorageObservation::Reading AuthStorageObservation::reading() const
{
    std::lock_guard lock(m_lock);
    return m_state;
}

void AuthStorageObservation::record(const QString &key, AuthStorageIssue::Operation op, const std::exception *error,
                                    std::optional<bool> dataCameBack)
{
    if (key != m_sessionKey)
        return;
    std::lock_guard lock(m_lock);
    if (op == AuthStorageIssue::Operation::retrieve) {
        if (!dataCameBack)
            m_state.sessionReadEvidence = AuthInitialReadEvidence::unobserved;
        else
            m_state.sessionReadEvidence = *dataCameBack ? AuthInitialReadEvidence::dataPresent : AuthInitialReadEvidence::empty;
    }
    if (error) {
        AuthStorageIssue issue{m_kind, op, std::nullopt};
        if (const auto *storageError = dynamic_cast<const AuthStorageError *>(error))
            issue.osStatus = storageError->status();
        m_state.issue = issue;
        m_state.confirmedHealthyOperation = false;
        return;
    }
    if (!m_state.issue) {
        m_state.confirmedHealthyOperation = true;
        return;
    }
    // A successful read does not vouch for a failed store or remove.
    if (m_state.issue->operation == op || op != AuthStorageIssue::Operation::retrieve) {
        m_state.issue.reset();
        m_state.confirmedHealthyOperation = true;
    }
}

} // namespace brintovale
