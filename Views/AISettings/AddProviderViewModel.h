#pragma once
#include "Models/CustomAIProvider.h"
#include "Services/ModelSettings/ProviderConnectionTester.h"

#include <QObject>
#include <QVariantList>
#include <functional>
#include <memory>
#include <optional>

namespace brintovale {

// The add-and-edit provider page: a private copy of one provider, the type presets,
// the completeness rule, the connection test and the delete confirmation. It stores
// nothing; save and delete go to its caller. A save the caller could not store keeps
// the form open with the reason.
class AddProviderViewModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isEditing READ isEditing CONSTANT)
    Q_PROPERTY(bool canDelete READ canDelete CONSTANT)
    Q_PROPERTY(QString name READ name WRITE setName NOTIFY changed)
    Q_PROPERTY(QString type READ type WRITE setType NOTIFY changed)
    Q_PROPERTY(QString baseURL READ baseURL WRITE setBaseURL NOTIFY changed)
    Q_PROPERTY(QString apiKey READ apiKey WRITE setApiKey NOTIFY changed)
    Q_PROPERTY(QString model READ model WRITE setModel NOTIFY changed)
    Q_PROPERTY(QVariantMap form READ form NOTIFY changed)
    Q_PROPERTY(QVariantList types READ types CONSTANT)
public:
    // Stores the record; none when stored, else the reason shown on the form.
    using SaveAction = std::function<std::optional<QString>(const CustomAIProvider &)>;
    // The add form: a new provider of type OpenAI with its default address.
    AddProviderViewModel(SaveAction onSave, std::shared_ptr<ProviderConnectionTransport> transport, QObject *parent = nullptr);
    // The edit form of a stored provider.
    AddProviderViewModel(const CustomAIProvider &provider, SaveAction onSave, std::function<void()> onDelete,
                         std::shared_ptr<ProviderConnectionTransport> transport, QObject *parent = nullptr);

    bool isEditing() const { return m_isEditing; }
    bool canDelete() const { return bool(m_onDelete); }
    QString name() const { return m_provider.name; }
    void setName(const QString &v);
    QString type() const { return rawValue(m_provider.providerType); }
    // Another type: an empty or default address follows the type; the result clears.
    void setType(const QString &raw);
    QString baseURL() const { return m_provider.baseURL; }
    void setBaseURL(const QString &v);
    QString apiKey() const { return m_provider.apiKey; }
    void setApiKey(const QString &v);
    QString model() const { return m_provider.model; }
    void setModel(const QString &v);
    QVariantMap form() const;
    QVariantList types() const;
    bool isFormComplete() const;
    bool isTesting() const { return m_testing; }
    const CustomAIProvider &provider() const { return m_provider; }

    Q_INVOKABLE void testConnection();
    Q_INVOKABLE void save();
    Q_INVOKABLE void requestDelete();
    Q_INVOKABLE void cancelDelete();
    Q_INVOKABLE void confirmDelete();

    // The record save hands on: as typed, except the key, trimmed as the test trims it.
    CustomAIProvider recordToSave() const;

Q_SIGNALS:
    void changed();
    void testFinished();

private:
    CustomAIProvider m_provider;
    bool m_isEditing = false;
    SaveAction m_onSave;
    std::function<void()> m_onDelete;
    std::shared_ptr<ProviderConnectionTransport> m_transport;
    bool m_testing = false;
    std::optional<std::pair<bool, QString>> m_result; // success, line
    std::optional<QString> m_saveError;
    bool m_showDeleteConfirm = false;
};

} // namespace brintovale
