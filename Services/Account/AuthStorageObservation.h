#pragma once
#include "Services/Account/AuthLocalStorage.h"
#include "Services/Account/AuthSession.h"

#include <mutex>

namespace brintovale {

// Sits between the backend client and its storage: every call is forwarded
// unchanged, and the outcome of calls on the session's own key is recorded so that
// each change report can say how healthy the storage is and what the read of the
// stored session found.
class AuthStorageObservation : public AuthLocalStorage {
public:
    AuthStorageObservation(std::shared_ptr<AuthLocalStorage> storage, AuthStorageIssue::Kind kind,
                           QString sessionKey);

    void store(const QString &key, const QByteArray &value) override;
    std::optional<QByteArray> retrieve(const QString &key) override;
    void remove(const QString &key) override;

    struct Reading {
        std::optional<AuthStorageIssue> issue;
        bool confirmedHealthyOperation = false;
        AuthInitialReadEvidence sessionReadEvidence = AuthInitialReadEvidence::unobserved;
    };
    // The three recorded fields, read together.
    Reading reading() const;
    AuthStorageIssue::Kind kind() const { return m_kind; }
    const QString &sessionKey() const { return m_sessionKey; }

private:
    void record(const QString &key, AuthStorageIssue::Operation op, const std::exception *error,
                std::optional<bool> dataCameBack);

    std::shared_ptr<AuthLocalStorage> m_storage;
    AuthStorageIssue::Kind m_kind;
    QString m_sessionKey;
    mutable std::mutex m_lock;
    Reading m_state;
};

} // namespace brintovale
