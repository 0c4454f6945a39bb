#pragma once
#include <QObject>
#include <memory>

namespace brintovale {

class UserDefaults;

// Base of the preference groups: a main-thread QObject over one user-defaults store.
class PreferenceGroup : public QObject {
    Q_OBJECT
public:
    explicit PreferenceGroup(std::shared_ptr<UserDefaults> defaults, QObject *parent = nullptr);
    ~PreferenceGroup() override;

    const std::shared_ptr<UserDefaults> &defaults() const { return m_defaults; }

protected:
    std::shared_ptr<UserDefaults> m_defaults;
};

} // namespace brintovale
