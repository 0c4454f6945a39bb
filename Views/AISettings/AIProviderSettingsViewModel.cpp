/*
 * Turns the provider preferences, the speech model's state and the host's callbacks into one page
 * map for the AI settings view, and carries out the view's actions. Most actions write to the
 * preferences or the model manager and then call refresh(), which rebuilds the whole map and emits
 * pageChanged. Channel switches edit an activation snapshot and apply it back, so that choosing
 * one channel clears the others. Navigation is a list of route strings; each change to it goes
 * through openRoute(), which replaces the editor object. Ports can be absent, and what depends on
 * them is then left out or treated as off.
 */
#include "Views/AISettings/AIProviderSettingsViewModel.h"

#include "Models/AIProviderPreferences.h"
#include "Models/L10n.h"
#include "Models/ProviderCatalog.h"
#include "Models/Settings.h"
#include "Models/TranscriptionPreferences.h"
#include "Services/ModelSettings/ProviderSettingsProjection.h"
#include "Services/ModelStore/ModelManager.h"
#include "Views/AISettings/AddProviderViewModel.h"

// Resources of a static library are initialised by name, outside any namespace.
static void initAISettingsResources() { Q_INIT_RESOURCE(ai_settings); }

namespace brintovale {

namespace {
QString tr_(const QString &key) { return L10n::translated(key); }
const QString gemmaLocal = QStringLiteral("gemma-local");
// editProvider() puts this before the provider's id and openRoute() strips it again, so both must
// use the same constant.
const QString editPrefix = QStringLiteral("editProvider:");
} // namespace

AIProviderSettingsViewModel::AIProviderSettingsViewModel(Ports ports, QObject *parent)
    : QObject(parent), m_ports(std::move(ports))
{
    initAISettingsResources();
    // Each of these changes can alter a switch or a row, so all of them rebuild the page,
    // including changes made outside this view.
    if (AIProviderPreferences *p = m_ports.prefs)
        for (auto signal : {&AIProviderPreferences::aiProviderChanged, &AIProviderPreferences::aiModelChanged,
                            &AIProviderPreferences::useBuiltInAPIKeyChanged, &AIProviderPreferences::builtInAIProviderChanged,
                            &AIProviderPreferences::customAIProvidersChanged, &AIProviderPreferences::activeCustomProviderIDChanged,
                            &AIProviderPreferences::braveSearchAPIKeyChanged})
            connect(p, signal, this, &AIProviderSettingsViewModel::refresh);
    // Queued, so the rebuild runs later from the event loop and not inside the model manager's own
    // emission.
    if (m_ports.models)
        connect(m_ports.models.get(), &ModelManager::changed, this, &AIProviderSettingsViewModel::refresh, Qt::QueuedConnection);
    // Gives the view a complete page before any signal has arrived.
    refresh();
}

QObject *AIProviderSettingsViewModel::editor() const { return m_editor.data(); }
AddProviderViewModel *AIProviderSettingsViewModel::editorModel() const { return m_editor.data(); }

// Builds the speech model's row. The "control" value tells the view which widget to show, and the
// other keys depend on the state, so the view must expect some of them to be absent.
QVariantMap AIProviderSettingsViewModel::speechRow() const
{
    using K = ModelAvailability::Kind;
    const TranscriptionModel model = Settings::shared().transcription->selectedModel();
    ModelAvailability av;
    if (m_ports.models)
        av = ModelAvailabilityProjection::availability(model, *m_ports.models);
    QVariantMap row;
    switch (av.kind) {
    case K::downloading: {
        // No reported progress counts as 0, which selects the "preparing" control below until the
        // first positive value arrives.
        const double progress = av.progress.value_or(0);
        row.insert(QStringLiteral("status"), QStringLiteral("downloading"));
        row.insert(QStringLiteral("statusText"), tr_(QStringLiteral("正在下载模型…")));
        row.insert(QStringLiteral("control"), progress > 0 ? QStringLiteral("progress") : QStringLiteral("preparing"));
        row.insert(QStringLiteral("progress"), progress);
        // The conversion truncates, so 0.999 shows as 99% and 100% appears only at 1.0.
        row.insert(QStringLiteral("percent"), QString(QString::number(int(progress * 100)) + QLatin1Char('%')));
        row.insert(QStringLiteral("preparingText"), tr_(QStringLiteral("准备中...")));
        break;
    }
    case K::failed:
        row.insert(QStringLiteral("status"), QStringLiteral("failed"));
        // The download's own messages are whole sentences about the download: they
        // stand alone rather than after a second "download failed".
        row.insert(QStringLiteral("statusText"),
                   av.reason.startsWith(QStringLiteral("下载")) ? L10n::render(av.reason, {})
                                                               : L10n::render(QStringLiteral("下载失败：{0}"), {av.reason}));
        row.insert(QStringLiteral("control"), QStringLiteral("download"));
        break;
    case K::idle:
        row.insert(QStringLiteral("status"), QStringLiteral("idle"));
        row.insert(QStringLiteral("statusText"), tr_(QStringLiteral("需要下载语音转写模型")));
        row.insert(QStringLiteral("control"), QStringLiteral("download"));
        break;
    case K::checking:
        row.insert(QStringLiteral("status"), QStringLiteral("checking"));
        row.insert(QStringLiteral("statusText"), tr_(QStringLiteral("正在检查模型…")));
        row.insert(QStringLiteral("control"), QStringLiteral("spinner"));
        break;
    case K::ready: {
        row.insert(QStringLiteral("status"), QStringLiteral("ready"));
        row.insert(QStringLiteral("control"), QStringLiteral("switch"));
        // Without the port a default phase and an empty text are used.
        const auto [phase, text] = m_ports.engineState ? m_ports.engineState() : std::pair<EngineActivationPhase, QString>{};
        QString engineKind, engineText;
        switch (phase.kind) {
        case EngineActivationPhase::Kind::idle:
            // The text from the port wins; the fixed message only fills in when it is empty.
            engineKind = QStringLiteral("idle");
            engineText = text.isEmpty() ? tr_(QStringLiteral("引擎未加载")) : text;
            break;
        case EngineActivationPhase::Kind::activating: engineKind = QStringLiteral("loading"); engineText = text; break;
        case EngineActivationPhase::Kind::ready: engineKind = QStringLiteral("ready"); engineText = tr_(QStringLiteral("就绪")); break;
        case EngineActivationPhase::Kind::failed: engineKind = QStringLiteral("failed"); engineText = phase.message; break;
        }
        row.insert(QStringLiteral("engineKind"), engineKind);
        row.insert(QStringLiteral("engineText"), engineText);
        break;
    }
    }
    // Added after the switch, so the confirmation flag is present whatever state the model is in.
    row.insert(QStringLiteral("showDeleteConfirm"), m_showSpeechDelete);
    return row;
}

// Builds the page from scratch, so no key survives from an earlier state. Without preferences it
// holds the speech row alone.
void AIProviderSettingsViewModel::refresh()
{
    AIProviderPreferences *p = m_ports.prefs;
    QVariantMap page;
    page.insert(QStringLiteral("speech"), speechRow());
    if (p) {
        const ProviderActivationSnapshot snapshot = ProviderSettingsProjection::activationSnapshot(*p);
        // A missing callback counts as no built-in key.
        const bool doubao = m_ports.builtInDoubaoKey && m_ports.builtInDoubaoKey();
        const bool openai = m_ports.builtInOpenAIKey && m_ports.builtInOpenAIKey();
        page.insert(QStringLiteral("builtInDoubao"), doubao);
        page.insert(QStringLiteral("builtInOpenAI"), openai);
        page.insert(QStringLiteral("doubaoOn"), ProviderActivationPolicy::officialChannelIsActive(QStringLiteral("doubao"), snapshot));
        page.insert(QStringLiteral("openaiOn"), ProviderActivationPolicy::officialChannelIsActive(QStringLiteral("openai"), snapshot));
        const bool gemma = m_ports.models && m_ports.models->gemmaDownloaded();
        const bool localChosen = AIProviderPreferences::normalizedAIProvider(p->aiProvider()) == gemmaLocal;
        // The local row stays visible while the local model is the chosen provider, even if its
        // files are gone; it is then shown disabled with the "not downloaded" detail.
        page.insert(QStringLiteral("localVisible"), gemma || localChosen);
        page.insert(QStringLiteral("localEnabled"), gemma);
        // An active custom provider takes precedence: with the local model stored as provider and
        // a custom id set, the local switch shows off.
        page.insert(QStringLiteral("localOn"), localChosen && !p->activeCustomProviderID());
        page.insert(QStringLiteral("localDetail"), tr_(gemma ? QStringLiteral("使用本地 Gemma 4 E4B 模型进行后处理，无需网络。")
                                                            : QStringLiteral("模型未下载，请先下载。")));
        QVariantList providers;
        // An empty name or address falls back to the one of the provider's type, so the row has
        // something to show.
        for (const CustomAIProvider &c : p->customAIProviders())
            providers.append(QVariantMap{
                {QStringLiteral("id"), c.idString()},
                {QStringLiteral("title"), c.name.isEmpty() ? displayName(c.providerType) : c.name},
                {QStringLiteral("badge"), displayName(c.providerType)},
                {QStringLiteral("baseURL"), c.baseURL.isEmpty() ? defaultBaseURL(c.providerType) : c.baseURL},
                {QStringLiteral("isOn"), c.isEnabled},
                {QStringLiteral("editLabel"), L10n::render(QStringLiteral("编辑 {0}"), {c.name})},
                {QStringLiteral("switchLabel"), L10n::render(QStringLiteral("启用 {0}"), {c.name})}});
        page.insert(QStringLiteral("providers"), providers);
        page.insert(QStringLiteral("webSearchOn"),
                    ProviderSettingsProjection::braveSearchIsActive(m_ports.builtInSearchKey && m_ports.builtInSearchKey(),
                                                                    p->braveSearchAPIKey()));
    }
    // Stored before the signal, so a slot that reads the page gets the new one.
    m_page = page;
    Q_EMIT pageChanged();
}

// Repairs the stored selection when the page is shown. The steps build on each other: the provider
// name is normalised first, since the model check looks up its catalog under that name.
void AIProviderSettingsViewModel::appear()
{
    AIProviderPreferences *p = m_ports.prefs;
    if (!p)
        return;
    ProviderCatalog::normalizeBundledAPIKeySelection(*p);
    const QString n = AIProviderPreferences::normalizedAIProvider(p->aiProvider());
    if (n != p->aiProvider())
        p->setAiProvider(n);
    // The model id is left as it is for doubao. For other providers an id that is not in the
    // catalog is replaced by the provider's default.
    if (n != QLatin1String("doubao")) {
        bool known = false;
        for (const ProviderModelOption &o : ProviderCatalog::availableModels(n))
            known = known || o.id == p->aiModel();
        if (!known)
            p->setAiModel(AIProviderPreferences::defaultAIModel(n));
    }
}

// Makes an official channel the only active one. It dereferences the preferences unchecked, so
// callers must have made sure they exist, as setOfficial() does.
void AIProviderSettingsViewModel::selectOfficialProvider(const QString &provider, const QString &model, const QString &builtIn)
{
    AIProviderPreferences &p = *m_ports.prefs;
    // The provider goes first: the built-in flag is held off while the local model is chosen.
    p.setAiProvider(provider);
    p.setAiModel(model);
    // Taken after the two setters, so that anything they changed in the activation state is part
    // of what gets applied back.
    ProviderActivationSnapshot s = ProviderSettingsProjection::activationSnapshot(p);
    s.useBuiltInAPIKey = true;
    s.builtInAIProvider = builtIn;
    s.activeCustomProviderID.reset();
    for (auto &entry : s.customProviders)
        entry.second = false;
    ProviderSettingsProjection::apply(s, p);
}

// Makes one custom provider the only active channel. The preferences must exist and the provider
// must already be stored: the loop only marks entries found in the snapshot, so an unknown id
// would leave none enabled.
void AIProviderSettingsViewModel::activateCustomProvider(const CustomAIProvider &provider)
{
    AIProviderPreferences &p = *m_ports.prefs;
    ProviderActivationSnapshot s = ProviderSettingsProjection::activationSnapshot(p);
    s.useBuiltInAPIKey = false;
    s.activeCustomProviderID = provider.id;
    for (auto &entry : s.customProviders)
        entry.second = entry.first == provider.id;
    ProviderSettingsProjection::apply(s, p);
}

// Leaves the built-in key flag alone; setLocal() clears it separately.
void AIProviderSettingsViewModel::deactivateAllCustomProviders()
{
    AIProviderPreferences &p = *m_ports.prefs;
    ProviderActivationSnapshot s = ProviderSettingsProjection::activationSnapshot(p);
    s.activeCustomProviderID.reset();
    for (auto &entry : s.customProviders)
        entry.second = false;
    ProviderSettingsProjection::apply(s, p);
}

// Picks the first official channel that has a built-in key, doubao before openai. With neither key
// nothing is written and no replacement channel is chosen.
void AIProviderSettingsViewModel::fallbackToDefaultOfficial()
{
    QString provider;
    if (m_ports.builtInDoubaoKey && m_ports.builtInDoubaoKey())
        provider = QStringLiteral("doubao");
    else if (m_ports.builtInOpenAIKey && m_ports.builtInOpenAIKey())
        provider = QStringLiteral("openai");
    else
        return;
    selectOfficialProvider(provider, AIProviderPreferences::defaultAIModel(provider), provider);
}

void AIProviderSettingsViewModel::setOfficial(const QString &provider, bool on)
{
    if (on && m_ports.prefs)
        selectOfficialProvider(provider, AIProviderPreferences::defaultAIModel(provider), provider);
    refresh(); // a switch turned off shows the stored state again
}

void AIProviderSettingsViewModel::setLocal(bool on)
{
    if (on && m_ports.prefs) {
        // The custom providers are switched off first, because refresh() shows the local switch as
        // on only when no custom provider is active.
        deactivateAllCustomProviders();
        m_ports.prefs->setAiProvider(gemmaLocal);
        m_ports.prefs->setAiModel(QStringLiteral("mlx-community/gemma-4-e4b-it-4bit"));
        m_ports.prefs->setUseBuiltInAPIKey(false);
    }
    refresh();
}

// Switches a custom provider by its id text. An id that matches no stored provider changes nothing
// and does not refresh the page.
void AIProviderSettingsViewModel::setCustom(const QString &id, bool on)
{
    AIProviderPreferences *p = m_ports.prefs;
    if (!p)
        return;
    const QUuid uuid(id);
    QList<CustomAIProvider> list = p->customAIProviders();
    // The iterator points into the local copy of the list, so it stays valid while the preferences
    // change, and edits through it count only once the list is stored again.
    const auto it = std::find_if(list.begin(), list.end(), [&](const CustomAIProvider &c) { return c.id == uuid; });
    if (it == list.end())
        return;
    if (on) {
        activateCustomProvider(*it);
    } else {
        it->isEnabled = false;
        p->setCustomAIProviders(list);
        p->setActiveCustomProviderID(std::nullopt);
        // The official fallback is used only when no custom provider is left enabled.
        if (std::none_of(list.begin(), list.end(), [](const CustomAIProvider &c) { return c.isEnabled; }))
            fallbackToDefaultOfficial();
    }
    refresh();
}

void AIProviderSettingsViewModel::push(const QString &route)
{
    m_routes.append(route);
    // Must follow the append, since it opens the editor for the route now current. The host is
    // told last, when the editor is in place.
    openRoute();
    if (m_ports.pushed)
        m_ports.pushed();
}

// With a host callback the route list is not touched here, so the host must answer by calling
// truncateRoutes(); otherwise the editor stays open.
void AIProviderSettingsViewModel::goBack()
{
    if (m_ports.goBack)
        m_ports.goBack(); // the host calls truncateRoutes
    else
        truncateRoutes(int(m_routes.size()) - 1);
}

// Keeps the first depth routes. With two routes a depth of 1 drops the second and reopens the
// first; a depth of 2 or more does nothing, and a negative one counts as 0.
void AIProviderSettingsViewModel::truncateRoutes(int depth)
{
    if (depth >= m_routes.size())
        return;
    m_routes = m_routes.mid(0, qMax(0, depth));
    openRoute();
}

// Makes the editor match the current route. A route that is neither an add nor a known edit route
// leaves no editor, and routeChanged is emitted either way.
void AIProviderSettingsViewModel::openRoute()
{
    // Deletion is deferred because the editor's own save or delete callback can lead here through
    // goBack(); destroying it at once would pull the object from under the running call.
    if (m_editor)
        m_editor->deleteLater();
    m_editor.clear();
    const QString r = route();
    AIProviderPreferences *p = m_ports.prefs;
    if (r == QLatin1String("addProvider") && p) {
        m_editor = new AddProviderViewModel(
            [this](const CustomAIProvider &n) -> std::optional<QString> {
                // The list is read when the user saves, not when the editor opens, so changes made
                // in between are kept.
                const QList<CustomAIProvider> before = m_ports.prefs->customAIProviders();
                QList<CustomAIProvider> list = before;
                list.append(n);
                // On failure the message goes back to the editor and goBack() is not reached, so
                // the page stays open with what was entered.
                if (const auto failure = storeProviders(list, before))
                    return failure;
                // Only works once the provider is stored, because activation marks entries of the
                // stored list.
                activateCustomProvider(n); // a new provider becomes the channel at once
                goBack();
                return std::nullopt;
            },
            m_ports.transport, this);
    } else if (r.startsWith(editPrefix) && p) {
        const QUuid id(r.mid(editPrefix.size()));
        const QList<CustomAIProvider> list = p->customAIProviders();
        // The null test keeps a malformed id, which parses to a null UUID, from matching a
        // provider whose own id is null.
        const auto it = std::find_if(list.begin(), list.end(), [&](const CustomAIProvider &c) { return !id.isNull() && c.id == id; });
        if (it != list.end())
            m_editor = new AddProviderViewModel(
                *it,
                [this](const CustomAIProvider &e) -> std::optional<QString> {
                    const QList<CustomAIProvider> before = m_ports.prefs->customAIProviders();
                    QList<CustomAIProvider> stored = before;
                    // Replaced in place, so the provider keeps its position. If it has been
                    // removed meanwhile, the list is stored as it was.
                    for (CustomAIProvider &c : stored)
                        if (c.id == e.id) {
                            c = e;
                            break;
                        }
                    if (const auto failure = storeProviders(stored, before))
                        return failure;
                    goBack();
                    return std::nullopt;
                },
                [this, id] {
                    // The id is captured by value because this runs long after openRoute() has
                    // returned; the list is read afresh for the same reason.
                    QList<CustomAIProvider> stored = m_ports.prefs->customAIProviders();
                    stored.removeIf([&](const CustomAIProvider &c) { return c.id == id; });
                    m_ports.prefs->setCustomAIProviders(stored);
                    // The channel changes only if the deleted provider was the active one. The
                    // fallback comes after the id is cleared, so if no built-in key exists no
                    // deleted provider stays selected.
                    if (m_ports.prefs->activeCustomProviderID() == id) {
                        m_ports.prefs->setActiveCustomProviderID(std::nullopt);
                        fallbackToDefaultOfficial();
                    }
                    goBack();
                },
                m_ports.transport, this);
    }
    // Emitted after the editor is set, so the view reads the new one.
    Q_EMIT routeChanged();
}

// Returns nothing on success, or a translated message for the editor to show. The caller passes
// the list as it was before its change, which is what a refused key restores.
std::optional<QString> AIProviderSettingsViewModel::storeProviders(const QList<CustomAIProvider> &next,
                                                                   const QList<CustomAIProvider> &before)
{
    const CredentialResult stored = m_ports.prefs->setCustomAIProviders(next);
    if (stored.ok())
        return std::nullopt;
    // A key the keyring refused: the list goes back to what it was, so no provider is
    // kept (or made the channel) without its key.
    m_ports.prefs->setCustomAIProviders(before);
    return L10n::render(QStringLiteral("API Key 未能保存到密钥环，渠道未保存：{0}"), {stored.error});
}

void AIProviderSettingsViewModel::addProvider() { push(QStringLiteral("addProvider")); }

void AIProviderSettingsViewModel::editProvider(const QString &id)
{
    // Brings the id to one spelling, upper case without braces. Text that is no UUID becomes the
    // null UUID, for which openRoute() creates no editor.
    push(editPrefix + QUuid(id).toString(QUuid::WithoutBraces).toUpper());
}

void AIProviderSettingsViewModel::downloadSpeechModel()
{
    // Acts on the model selected at the time of the call, the same one that speechRow() describes.
    if (m_ports.models)
        m_ports.models->downloadModel(Settings::shared().transcription->selectedModel());
}

void AIProviderSettingsViewModel::requestSpeechModelDelete()
{
    // Only raises the flag that the page shows as a confirmation; nothing is deleted until
    // confirmSpeechModelDelete().
    m_showSpeechDelete = true;
    refresh();
}

void AIProviderSettingsViewModel::cancelSpeechModelDelete()
{
    m_showSpeechDelete = false;
    refresh();
}

void AIProviderSettingsViewModel::confirmSpeechModelDelete()
{
    // The confirmation closes before the deletion starts.
    m_showSpeechDelete = false;
    refresh();
    // The selection is read again here, so the model deleted is the one selected at confirmation,
    // not at the request.
    if (m_ports.models)
        m_ports.models->deleteModel(Settings::shared().transcription->selectedModel());
}

void AIProviderSettingsViewModel::openHealthCheck()
{
    if (m_ports.openHealthCheck)
        m_ports.openHealthCheck();
}

} // namespace brintovale
