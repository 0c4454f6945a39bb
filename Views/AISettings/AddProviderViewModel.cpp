#include "Views/AISettings/AddProviderViewModel.h"

#include "Models/L10n.h"
#include "Models/ProviderCatalog.h"

#include <QPointer>

namespace brintovale {

namespace {
QString addProviderTr(const QString &key) { return L10n::translated(key); }
} // namespace

AddProviderViewModel::AddProviderViewModel(SaveAction onSave, std::shared_ptr<ProviderConnectionTransport> transport,
                                           QObject *parent)
    : QObject(parent), m_onSave(std::move(onSave)), m_transport(std::move(transport))
{
    m_provider.id = QUuid::createUuid();
    m_provider.providerType = CustomProviderType::openai;
    m_provider.baseURL = defaultBaseURL(CustomProviderType::openai);
    m_provider.isEnabled = true;
}

AddProviderViewModel::AddProviderViewModel(const CustomAIProvider &provider, SaveAction onSave,
                                           std::function<void()> onDelete,
                                           std::shared_ptr<ProviderConnectionTransport> transport, QObject *parent)
    : QObject(parent), m_provider(provider), m_isEditing(true), m_onSave(std::move(onSave)),
      m_onDelete(std::move(onDelete)), m_transport(std::move(transport))
{
}

void AddProviderViewModel::setName(const QString &v)
{
    m_provider.name = v;
    Q_EMIT changed();
}

void AddProviderViewModel::setType(const QString &raw)
{
    const auto next = fromRawValue<CustomProviderType>(raw);
    if (!next || *next == m_provider.providerType)
        return;
    bool isSomeDefault = m_provider.baseURL.isEmpty();
    for (CustomProviderType t : allCases<CustomProviderType>())
        isSomeDefault = isSomeDefault || m_provider.baseURL == defaultBaseURL(t);
    m_provider.providerType = *next;
    if (isSomeDefault)
        m_provider.baseURL = defaultBaseURL(*next);
    m_result.reset();
    Q_EMIT changed();
}

void AddProviderViewModel::setBaseURL(const QString &v)
{
    m_provider.baseURL = v;
    Q_EMIT changed();
}

void AddProviderViewModel::setApiKey(const QString &v)
{
    m_provider.apiKey = v;
    Q_EMIT changed();
}

void AddProviderViewModel::setModel(const QString &v)
{
    m_provider.model = v;
    Q_EMIT changed();
}

bool AddProviderViewModel::isFormComplete() const
{
    return !m_provider.name.trimmed().isEmpty() && ProviderCatalog::validatedAPIKey(m_provider.apiKey)
        && !m_provider.model.trimmed().isEmpty()
        && (!m_provider.baseURL.isEmpty() || m_provider.providerType != CustomProviderType::openaiCompatible);
}

QVariantList AddProviderViewModel::types() const
{
    QVariantList out;
    for (CustomProviderType t : allCases<CustomProviderType>())
        out.append(QVariantMap{{QStringLiteral("text"), displayName(t)}, {QStringLiteral("value"), rawValue(t)}});
    return out;
}

QVariantMap AddProviderViewModel::form() const
{
    const CustomProviderType t = m_provider.providerType;
    QVariantMap f{{QStringLiteral("title"), addProviderTr(m_isEditing ? QStringLiteral("编辑渠道") : QStringLiteral("添加渠道"))},
                  {QStringLiteral("saveTitle"), addProviderTr(m_isEditing ? QStringLiteral("保存") : QStringLiteral("创建"))},
                  {QStringLiteral("complete"), isFormComplete()},
                  {QStringLiteral("baseURLPlaceholder"), defaultBaseURL(t)},
                  {QStringLiteral("modelLabel"), addProviderTr(t == CustomProviderType::doubao ? QStringLiteral("模型 / Endpoint ID") : QStringLiteral("模型"))},
                  {QStringLiteral("modelHint"), defaultModelHint(t)},
                  {QStringLiteral("doubaoHint"), t == CustomProviderType::doubao},
                  {QStringLiteral("testing"), m_testing},
                  {QStringLiteral("canTest"), !m_testing && ProviderCatalog::validatedAPIKey(m_provider.apiKey).has_value()},
                  {QStringLiteral("showDeleteConfirm"), m_showDeleteConfirm},
                  {QStringLiteral("deleteMessage"),
                   L10n::render(QStringLiteral("确定要删除「{0}」吗？API Key 将一并删除，无法恢复。"), {m_provider.name})}};
    if (const auto doc = modelsDocURL(t); doc && QUrl(*doc).isValid()) {
        f.insert(QStringLiteral("docURL"), *doc);
        f.insert(QStringLiteral("docLabel"), L10n::render(QStringLiteral("查看 {0} 可用模型列表"), {displayName(t)}));
    }
    if (m_saveError)
        f.insert(QStringLiteral("saveError"), *m_saveError);
    if (m_result)
        f.insert(QStringLiteral("result"), QVariantMap{{QStringLiteral("success"), m_result->first}, {QStringLiteral("text"), m_result->second}});
    return f;
}

void AddProviderViewModel::testConnection()
{
    const std::optional<QString> key = ProviderCatalog::validatedAPIKey(m_provider.apiKey);
    if (!key) {
        m_result = std::pair{false, addProviderTr(QStringLiteral("请先填写 API Key"))};
        Q_EMIT changed();
        return;
    }
    m_testing = true;
    m_result.reset();
    Q_EMIT changed();
    const CustomProviderType t = m_provider.providerType;
    const QString base = m_provider.baseURL.isEmpty() ? defaultBaseURL(t) : m_provider.baseURL;
    const QString model = m_provider.model.trimmed().isEmpty() ? defaultModelHint(t) : m_provider.model.trimmed();
    ProviderConnectionRequest request{usesAnthropicAuth(t) ? ProviderConnectionKind::anthropic : ProviderConnectionKind::openAICompatible,
                                      *key, model, resolvedEndpoint(t, base), 15};
    QPointer<AddProviderViewModel> self(this);
    [](QPointer<AddProviderViewModel> self, ProviderConnectionTester tester, ProviderConnectionRequest request) -> QCoro::Task<> {
        std::pair<bool, QString> result;
        try {
            QCoro::Task<std::optional<QString>> testing = tester.test(request);
            const std::optional<QString> name = co_await std::move(testing);
            result = {true, name ? L10n::render(QStringLiteral("连接成功 — {0}"), {*name}) : addProviderTr(QStringLiteral("连接成功"))};
        } catch (...) {
            result = {false, ProviderConnectionTester::describe(std::current_exception())};
        }
        if (!self)
            co_return; // the page was left: the result is dropped
        self->m_result = result;
        self->m_testing = false;
        Q_EMIT self->changed();
        Q_EMIT self->testFinished();
    }(self, ProviderConnectionTester(m_transport), request);
}

CustomAIProvider AddProviderViewModel::recordToSave() const
{
    CustomAIProvider record = m_provider;
    // What passed the test is what is stored: a pasted key's stray spaces or line
    // break would otherwise pass the test and then fail in use.
    record.apiKey = ProviderCatalog::validatedAPIKey(m_provider.apiKey).value_or(QString());
    return record;
}

void AddProviderViewModel::save()
{
    if (!isFormComplete() || !m_onSave)
        return;
    QPointer<AddProviderViewModel> self(this);
    const std::optional<QString> failure = m_onSave(recordToSave());
    if (!self)
        return; // stored, and the page was left
    m_saveError = failure;
    Q_EMIT changed();
}

void AddProviderViewModel::requestDelete()
{
    m_showDeleteConfirm = true;
    Q_EMIT changed();
}

void AddProviderViewModel::cancelDelete()
{
    m_showDeleteConfirm = false;
    Q_EMIT changed();
}

void AddProviderViewModel::confirmDelete()
{
    m_showDeleteConfirm = false;
    Q_EMIT changed();
    if (m_onDelete)
        m_onDelete();
}

} // namespace brintovale
