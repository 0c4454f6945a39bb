#pragma once
#include <QHash>
#include <QString>
#include <mutex>

namespace brintovale {

struct ModelPostInstallMessage {
    QString message;
    bool isError = false;
    bool operator==(const ModelPostInstallMessage &) const = default;
};

// Post-install messages per model identifier. With the present catalogue only a
// blocked download records one (no scanned model has runtime messages).
class ModelDependencyStage {
public:
    QHash<QString, ModelPostInstallMessage> messages() const
    {
        std::lock_guard lock(m_mutex);
        return m_messages;
    }
    void setMessage(const QString &model, const ModelPostInstallMessage &message)
    {
        std::lock_guard lock(m_mutex);
        m_messages.insert(model, message);
    }
    void removeMessage(const QString &model)
    {
        std::lock_guard lock(m_mutex);
        m_messages.remove(model);
    }
    void clearMessages()
    {
        std::lock_guard lock(m_mutex);
        m_messages.clear();
    }

private:
    mutable std::mutex m_mutex;
    QHash<QString, ModelPostInstallMessage> m_messages;
};

} // namespace brintovale
