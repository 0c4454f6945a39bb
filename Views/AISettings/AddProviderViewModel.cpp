/*
 * Backs the form on which a provider is added or edited. Setters write into one working copy of
 * the provider and emit changed, upon which the page reads form() again, a map holding the texts,
 * flags and last results. testConnection checks the typed values, then runs a coroutine that may
 * outlive the page and writes its result back only while the page exists. save hands a cleaned
 * copy to the caller's action, and confirmDelete calls the caller's delete action. Either callback
 * may close the page, so this object must not be touched blindly afterwards.
 */
#include "Views/AISettings/AddProviderViewModel.h"

#include "Models/L10n.h"
#include "Models/ProviderCatalog.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QRegularExpression>
#include <QUrl>

namespace brintovale {

namespace {
QString addProviderTr(const QString &key) { return L10n::translated(key); }
} // namespace

// m_onDelete stays unset here, so canDelete() is false for a provider that has not been stored
// yet.
AddProviderViewModel::AddProviderViewModel(SaveAction onSave, std::shared_ptr<ProviderConnectionTransport> transport,
                                           QObject *parent)
    : QObject(parent), m_onSave(std::move(onSave)), m_transport(std::move(transport))
{
    // The id is made when the form opens, not when it is saved, so repeated saves after a failure
    // carry the same id.
    m_provider.id = QUuid::createUuid();
    m_provider.providerType = CustomProviderType::openai;
    m_provider.baseURL = defaultBaseURL(CustomProviderType::openai);
    m_provider.isEnabled = true;
}

// The stored provider is copied whole, id and enabled state included, and edits stay in that copy
// until save() passes it on. An empty onDelete is accepted and makes canDelete() false.
AddProviderViewModel::AddProviderViewModel(const CustomAIProvider &provider, SaveAction onSave,
                                           std::function<void()> onDelete,
                                           std::shared_ptr<ProviderConnectionTransport> transport, QObject *parent)
    : QObject(parent), m_provider(provider), m_isEditing(true), m_onSave(std::move(onSave)),
      m_onDelete(std::move(onDelete)), m_transport(std::move(transport))
{
}

void AddProviderViewModel::setName(const QString &v)
{
    // The text is kept as typed; isFormComplete() trims only for its check, so a name of blanks
    // alone does not count as filled in.
    m_provider.name = v;
    Q_EMIT changed();
}

void AddProviderViewModel::setType(const QString &raw)
{
    // Takes the raw values that types() offers. An unknown value or the current type returns
    // without a signal and leaves the last test result standing.
    const auto next = fromRawValue<CustomProviderType>(raw);
    if (!next || *next == m_provider.providerType)
        return;
    // The address is compared with the defaults of all types, not just the current one. An address
    // the user typed matches none of them and survives the change of type, while an untouched
    // default is replaced by the new type's default.
    bool isSomeDefault = m_provider.baseURL.isEmpty();
    for (CustomProviderType t : allCases<CustomProviderType>())
        isSomeDefault = isSomeDefault || m_provider.baseURL == defaultBaseURL(t);
    m_provider.providerType = *next;
    if (isSomeDefault)
        m_provider.baseURL = defaultBaseURL(*next);
    // The last result was obtained with the old type's request format and endpoint, so it says
    // nothing about the new type.
    m_result.reset();
    Q_EMIT changed();
}

void AddProviderViewModel::setBaseURL(const QString &v)
{
    // The address also decides whether a key is required, so this edit can change both "complete"
    // and "canTest" in form().
    m_provider.baseURL = v;
    Q_EMIT changed();
}

void AddProviderViewModel::setApiKey(const QString &v)
{
    // The key is stored unvalidated. isFormComplete(), testConnection() and recordToSave() each
    // run validatedAPIKey on it when they need a usable key.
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
    // The key rule has two ways through: a key that validates, or an address for which none is
    // needed. A missing address blocks only the openaiCompatible type. save() checks this again
    // itself, so a page that ignores "complete" still cannot store an unfinished record.
    return !m_provider.name.trimmed().isEmpty()
        && (ProviderCatalog::validatedAPIKey(m_provider.apiKey) || keyIsOptional(m_provider.baseURL))
        && !m_provider.model.trimmed().isEmpty()
        && (!m_provider.baseURL.isEmpty() || m_provider.providerType != CustomProviderType::openaiCompatible);
}

QVariantList AddProviderViewModel::types() const
{
    QVariantList out;
    // "value" is the raw value that type() returns and setType() parses back; "text" is for
    // display only.
    for (CustomProviderType t : allCases<CustomProviderType>())
        out.append(QVariantMap{{QStringLiteral("text"), displayName(t)}, {QStringLiteral("value"), rawValue(t)}});
    return out;
}

QVariantMap AddProviderViewModel::form() const
{
    const CustomProviderType t = m_provider.providerType;
    // "complete" and "canTest" follow different rules: with a valid key but no name, "canTest" is
    // true while "complete" is false. "canTest" also turns false while a test is running, which
    // keeps the page from offering a second one.
    QVariantMap f{{QStringLiteral("title"), addProviderTr(m_isEditing ? QStringLiteral("编辑渠道") : QStringLiteral("添加渠道"))},
                  {QStringLiteral("saveTitle"), addProviderTr(m_isEditing ? QStringLiteral("保存") : QStringLiteral("创建"))},
                  {QStringLiteral("complete"), isFormComplete()},
                  {QStringLiteral("baseURLPlaceholder"), defaultBaseURL(t)},
                  {QStringLiteral("modelLabel"), addProviderTr(t == CustomProviderType::doubao ? QStringLiteral("模型 / Endpoint ID") : QStringLiteral("模型"))},
                  {QStringLiteral("modelHint"), addProviderTr(defaultModelHint(t))},
                  {QStringLiteral("doubaoHint"), t == CustomProviderType::doubao},
                  {QStringLiteral("testing"), m_testing},
                  {QStringLiteral("canTest"), !m_testing
                                                  && (ProviderCatalog::validatedAPIKey(m_provider.apiKey).has_value()
                                                      || keyIsOptional(m_provider.baseURL))},
                  {QStringLiteral("showDeleteConfirm"), m_showDeleteConfirm},
                  {QStringLiteral("deleteMessage"),
                   L10n::render(QStringLiteral("确定要删除「{0}」吗？API Key 将一并删除，无法恢复。"), {m_provider.name})}};
    // "docURL", "docLabel", "saveError" and "result" are inserted only when there is something to
    // show, so the page must cope with these keys being absent.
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

namespace {

// What is wrong with a base address before anything is sent, if anything: a local
// server's address typed without its scheme otherwise fails as a bare "invalid URL".
std::optional<QString> baseAddressProblem(const QString &base)
{
    // testConnection() substitutes the type's default before calling this, so an empty address
    // here means the type has no default either.
    if (base.isEmpty())
        return addProviderTr(QStringLiteral("请先填写 Base URL"));
    const QUrl url(base, QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || (scheme != u"http" && scheme != u"https"))
        return L10n::render(QStringLiteral("Base URL 需以 http:// 或 https:// 开头，例如 http://{0}"),
                            {base.section(QLatin1String("://"), -1)});
    if (url.host().isEmpty())
        return addProviderTr(QStringLiteral("Base URL 缺少主机名，例如 http://127.0.0.1:8080/v1"));
    return std::nullopt;
}

// A refused request in words: the server's own message when its body carries one (the
// usual JSON error shapes), never the body itself; a short plain-text body is a message.
QString apiErrorLine(const ProviderConnectionError &e)
{
    const QString body = e.payload().trimmed();
    QString message;
    QJsonParseError parse{};
    const QJsonDocument doc = QJsonDocument::fromJson(body.toUtf8(), &parse);
    if (parse.error == QJsonParseError::NoError && doc.isObject()) {
        const QJsonObject o = doc.object();
        const QJsonValue error = o.value(QStringLiteral("error"));
        // The candidates are tried from the most specific to the least, and the first non-blank
        // string wins. {"error":{"message":"bad key"}} gives "bad key". With {"error":"bad key"},
        // toObject() yields an empty object, so the first candidate fails and the second matches.
        for (const QJsonValue &v : {error.toObject().value(QStringLiteral("message")), error,
                                    o.value(QStringLiteral("message")), o.value(QStringLiteral("detail"))})
            if (v.isString() && !v.toString().trimmed().isEmpty()) {
                message = v.toString().trimmed();
                break;
            }
    } else if (!body.startsWith(u'{') && !body.startsWith(u'[') && !body.startsWith(u'<')) {
        message = body; // not a cut JSON or HTML body
    }
    const QString status = QString::number(e.status());
    return message.isEmpty() ? L10n::render(QStringLiteral("API 错误 ({0})"), {status})
                             : L10n::render(QStringLiteral("API 错误 ({0}): {1}"), {status, message});
}

// A model hint that explains what to type rather than naming a model.
bool hintIsExplanation(CustomProviderType t)
{
    // testConnection() relies on this to avoid sending such a hint to the server as a model name.
    return t == CustomProviderType::openaiCompatible || t == CustomProviderType::doubao;
}

} // namespace

void AddProviderViewModel::testConnection()
{
    // A server on this computer's loopback address may need no key; any other does.
    std::optional<QString> key = ProviderCatalog::validatedAPIKey(m_provider.apiKey);
    // An optional holding an empty key means "test without a key" and passes the next check; an
    // optional without a value stops the test.
    if (!key && keyIsOptional(m_provider.baseURL))
        key = QString();
    if (!key) {
        m_result = std::pair{false, addProviderTr(QStringLiteral("请先填写 API Key"))};
        Q_EMIT changed();
        return;
    }
    const CustomProviderType t = m_provider.providerType;
    // A pasted address's stray blanks are no part of it.
    const QString typed = m_provider.baseURL.trimmed();
    const QString base = typed.isEmpty() ? defaultBaseURL(t) : typed;
    const QString typedModel = m_provider.model.trimmed();
    // Problems are reported one at a time, in the order key, address, model. Each ends here,
    // before m_testing is set, so testFinished is not emitted for them.
    std::optional<QString> problem = baseAddressProblem(base);
    if (!problem && typedModel.isEmpty() && hintIsExplanation(t))
        problem = addProviderTr(QStringLiteral("请先填写模型名称"));
    if (problem) {
        m_result = std::pair{false, *problem};
        Q_EMIT changed();
        return;
    }
    // Set and announced before the coroutine starts, so the page shows the running state and the
    // old result is gone even if the answer comes at once.
    m_testing = true;
    m_result.reset();
    Q_EMIT changed();
    // With no model typed, the type's hint serves as the model name. Types whose hint is an
    // explanation were turned away above.
    const QString model = typedModel.isEmpty() ? defaultModelHint(t) : typedModel;
    const bool anthropic = usesAnthropicAuth(t);
    ProviderConnectionRequest request{anthropic ? ProviderConnectionKind::anthropic : ProviderConnectionKind::openAICompatible,
                                      *key, model, resolvedEndpoint(t, base), 15};
    // Servers of the compatible format answer under ".../v1"; a base without it reaches
    // no operation, and the bare 404 does not say so.
    QString trimmedBase = base;
    // Trailing slashes go so that the suggestion below reads ".../v1" and not "...//v1".
    while (trimmedBase.endsWith(u'/'))
        trimmedBase.chop(1);
    const bool mayLackVersion =
        !anthropic && !QUrl(trimmedBase).path().contains(QRegularExpression(QStringLiteral("/v\\d")));
    QPointer<AddProviderViewModel> self(this);
    // The lambda captures nothing and takes its data as parameters by value. Parameters are kept
    // in the coroutine frame across co_await, whereas captures would live in the temporary
    // closure, which is gone once this statement ends.
    [](QPointer<AddProviderViewModel> self, ProviderConnectionTester tester, ProviderConnectionRequest request,
       bool mayLackVersion, QString trimmedBase) -> QCoro::Task<> {
        std::pair<bool, QString> result;
        // Failures are turned into a result pair here, so control still reaches the code below
        // that clears m_testing; otherwise the page would stay in its testing state.
        try {
            QCoro::Task<std::optional<QString>> testing = tester.test(request);
            const std::optional<QString> name = co_await std::move(testing);
            result = {true, name ? L10n::render(QStringLiteral("连接成功 — {0}"), {*name}) : addProviderTr(QStringLiteral("连接成功"))};
        } catch (const ProviderConnectionError &e) {
            result = {false, e.kind() == ProviderConnectionError::Kind::apiError ? apiErrorLine(e)
                                                                                 : e.localizedDescription()};
            if (mayLackVersion && e.kind() == ProviderConnectionError::Kind::apiError && e.status() == 404)
                result.second += QStringLiteral("\n")
                    + L10n::render(QStringLiteral("地址可能缺少 /v1：试试 {0}/v1"), {trimmedBase});
        } catch (...) {
            result = {false, ProviderConnectionTester::describe(std::current_exception())};
        }
        if (!self)
            co_return; // the page was left: the result is dropped
        // Both fields are set before changed is emitted, so form() sees the result and the
        // finished state together.
        self->m_result = result;
        self->m_testing = false;
        Q_EMIT self->changed();
        Q_EMIT self->testFinished();
    }(self, ProviderConnectionTester(m_transport), request, mayLackVersion, trimmedBase);
}

CustomAIProvider AddProviderViewModel::recordToSave() const
{
    // Works on a copy, so the form keeps showing what was typed if the save fails.
    CustomAIProvider record = m_provider;
    // What passed the test is what is stored: a pasted key's stray spaces or line
    // break would otherwise pass the test and then fail in use.
    record.apiKey = ProviderCatalog::validatedAPIKey(m_provider.apiKey).value_or(QString());
    // So is the address the test used: the blanks a paste brings are no part of it.
    record.baseURL = m_provider.baseURL.trimmed();
    return record;
}

void AddProviderViewModel::save()
{
    if (!isFormComplete() || !m_onSave)
        return;
    // The save action may close the page and destroy this object, hence the guard before
    // m_saveError is written.
    QPointer<AddProviderViewModel> self(this);
    const std::optional<QString> failure = m_onSave(recordToSave());
    if (!self)
        return; // stored, and the page was left
    // A successful save returns no reason, which also clears the message of an earlier failure.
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
    // The question is closed and announced before the callback, because the callback may destroy
    // this object; nothing after it may use a member.
    m_showDeleteConfirm = false;
    Q_EMIT changed();
    if (m_onDelete)
        m_onDelete();
}

} // namespace brintovale
