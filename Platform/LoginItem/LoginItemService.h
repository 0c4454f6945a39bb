#pragma once
#include <QString>

namespace brintovale {

enum class LoginItemStatus { notRegistered, enabled, requiresApproval, notFound };

// The application's own login item: read its status, register, unregister.
class LoginItemService {
public:
    virtual ~LoginItemService();

    virtual LoginItemStatus status() const = 0;
    // On failure the text says why.
    virtual bool registerItem(QString *error) = 0;
    virtual bool unregisterItem(QString *error) = 0;
};

// The test double; failures are injectable.
class InMemoryLoginItemService : public LoginItemService {
public:
    LoginItemStatus status() const override { return m_status; }
    bool registerItem(QString *error) override;
    bool unregisterItem(QString *error) override;

    void setStatus(LoginItemStatus status) { m_status = status; }
    void setFailing(bool failing) { m_failing = failing; }
    int calls() const { return m_calls; }

private:
    LoginItemStatus m_status = LoginItemStatus::notRegistered;
    bool m_failing = false;
    int m_calls = 0;
};

} // namespace brintovale
