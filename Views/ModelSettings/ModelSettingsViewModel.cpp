/*
 * Builds the speech-model settings page as one variant map and carries out what the user does on
 * it. refresh() gathers the preferences, the model store, the engine state and the device binding
 * into a new map and emits pageChanged once; cardFor() supplies its card entries. Many actions
 * only write to the preferences, whose change signals, connected in the constructor, lead back to
 * refresh(). A port may be empty: its action is then skipped or a fallback is used. The pending
 * deletion and the last cloud test result live here between refreshes.
 */
#include "Views/ModelSettings/ModelSettingsViewModel.h"

#include "Models/AudioPreferences.h"
#include "Models/InterfacePreferences.h"
#include "Models/L10n.h"
#include "Models/Qwen3ASRLanguageMode.h"
#include "Models/SenseVoiceLanguageMode.h"
#include "Models/SenseVoicePreset.h"
#include "Models/Settings.h"
#include "Models/TranscriptionPreferences.h"
#include "Platform/Credentials/CredentialStore.h"
#include "Services/ModelSettings/ProviderSettingsProjection.h"
#include "Services/ModelStore/ModelManager.h"
#include "Views/ModelSettings/ModelCardProjection.h"

#include <QPointer>

// Resources of a static library are initialised by name, outside any namespace.
static void initModelSettingsResources()
{
    // A linker may leave out resource objects of a static library that nothing refers to. These
    // calls make the reference, so they have to run before the resources are used.
    Q_INIT_RESOURCE(model_settings);
    Q_INIT_RESOURCE(qmlcache_model_settings);
}

namespace brintovale {

namespace {

using M = TranscriptionModel;
// The Chinese source text is itself the lookup key, so rewording a literal at a call site also
// changes the key it is looked up by.
QString modelSettingsViewModelText(const QString &key) { return L10n::translated(key); }
// Hands out the shared object, not a copy: a setter called through it raises the signals the
// constructor listens to.
TranscriptionPreferences &prefs() { return *Settings::shared().transcription; }
// Empty when the directory URL is not a local file URL.
QString modelsFolder() { return prefs().modelDirectoryURL().toLocalFile(); }

// These strings go to the page as the banner's "kind". Note that activating is spelled "loading"
// there, so renaming an enumerator must not change the string.
QString phaseName(EngineActivationPhase::Kind k)
{
    switch (k) {
    case EngineActivationPhase::Kind::idle: return QStringLiteral("idle");
    case EngineActivationPhase::Kind::activating: return QStringLiteral("loading");
    case EngineActivationPhase::Kind::ready: return QStringLiteral("ready");
    case EngineActivationPhase::Kind::failed: return QStringLiteral("failed");
    }
    // Reached only by a value outside the enumerators; with no default branch, compilers can warn
    // when a new kind is left unhandled.
    return {};
}

// Gives the page's word for a card's control; deleteButton becomes "delete", without the "Button".
QString accessoryName(ModelCardDisplay::Accessory a)
{
    switch (a) {
    case ModelCardDisplay::Accessory::progress: return QStringLiteral("progress");
    case ModelCardDisplay::Accessory::download: return QStringLiteral("download");
    case ModelCardDisplay::Accessory::checkmark: return QStringLiteral("checkmark");
    case ModelCardDisplay::Accessory::deleteButton: return QStringLiteral("delete");
    case ModelCardDisplay::Accessory::none: return QStringLiteral("none");
    }
    return {};
}

} // namespace

ModelSettingsViewModel::ModelSettingsViewModel(Ports ports, QObject *parent) : QObject(parent), m_ports(std::move(ports))
{
    initModelSettingsResources();
    TranscriptionPreferences *t = &prefs();
    m_showAllModels = !primaryModels().contains(ModelCardProjection::selectedCardModel(t->selectedModel()));
    // The banner is brought in line first, because refresh() reads the engine state and would
    // otherwise copy the text that belonged to the previous model.
    connect(t, &TranscriptionPreferences::selectedModelChanged, this, [this] {
        syncEngineStatusBanner();
        refresh();
    });
    // Changing the variant concerns the engine only while a Qwen3-ASR model is selected. With
    // another model selected the card still changes, so refresh() runs either way.
    connect(t, &TranscriptionPreferences::qwen3ASRVariantChanged, this, [this] {
        if (isQwen3ASR(prefs().selectedModel()))
            syncEngineStatusBanner();
        refresh();
    });
    // The store looks up its downloaded models again before the banner and the cards ask about
    // them, as both are to reflect the new preset.
    connect(t, &TranscriptionPreferences::senseVoicePresetChanged, this, [this] {
        if (m_ports.models)
            m_ports.models->refreshDownloadedModels();
        if (prefs().selectedModel() == M::senseVoiceSmall)
            syncEngineStatusBanner();
        refresh();
    });
    // A result obtained with the old token says nothing about the new one, so it is dropped before
    // the redraw.
    connect(t, &TranscriptionPreferences::doubaoSentenceRecognitionAccessTokenChanged, this, [this] {
        m_testResult.reset();
        refresh();
    });
    // One list can hold these signals because their member pointers have the same type; a signal
    // with other parameters needs its own connect. None of them needs more than a redraw.
    for (auto signal : {&TranscriptionPreferences::qwen3ASRLanguageModeChanged, &TranscriptionPreferences::appleSpeechLanguageChanged,
                        &TranscriptionPreferences::whisperLanguageChanged, &TranscriptionPreferences::senseVoiceLanguageModeChanged,
                        &TranscriptionPreferences::doubaoSentenceRecognitionAppIDChanged,
                        &TranscriptionPreferences::doubaoSentenceRecognitionClusterChanged,
                        &TranscriptionPreferences::modelDirectoryURLChanged})
        connect(t, signal, this, &ModelSettingsViewModel::refresh);
    connect(Settings::shared().audio.get(), &AudioPreferences::deviceBindingChanged, this, &ModelSettingsViewModel::refresh);
    // The map holds finished translated strings, so a new interface language shows only after it
    // is rebuilt.
    connect(Settings::shared().interface.get(), &InterfacePreferences::appLanguageChanged, this, &ModelSettingsViewModel::refresh);
    // Queued, so refresh() runs from the event loop after the store has finished the call that
    // emitted the signal. A direct call would query the store again in the middle of its own
    // change.
    if (m_ports.models)
        connect(m_ports.models.get(), &ModelManager::changed, this, &ModelSettingsViewModel::refresh, Qt::QueuedConnection);
    // Fills the map at once, so a page bound right after construction does not read an empty one.
    refresh();
}

// Joins the runtime and download checks into one report and returns the issues that block. The
// caller passes the download state, since refresh() asks for the default model and cardFor() for
// the model its card shows.
std::vector<ModelDependencyIssue> ModelSettingsViewModel::blockingIssuesFor(bool downloaded) const
{
    const QString folder = modelsFolder();
    // One machine description serves both checks, so they judge the same state. The port can
    // replace the real probe, for example with fixed values in a test.
    const ModelDependencyChecker::Machine machine =
        m_ports.machine ? m_ports.machine(folder) : ModelDependencyChecker::probe(folder);
    ModelDependencyReport report;
    // The runtime issues go in ahead of the download issues; the callers show just the front entry
    // of what comes back.
    report.issues = ModelDependencyChecker::packagedRuntimeIssues(M::qwen3ASR06B4Bit, machine);
    for (const ModelDependencyIssue &i : ModelDependencyChecker::downloadPreparationIssues(M::qwen3ASR06B4Bit, downloaded, folder, machine))
        report.issues.push_back(i);
    return report.blockingIssues();
}

// Reads the inputs, lets ModelCardProjection decide what to show, and flattens the result for QML.
// Two models are involved: the card's own, which identifies it, and the shown one, which follows
// the chosen variant and is used for the store, scores, name and size.
QVariantMap ModelSettingsViewModel::cardFor(TranscriptionModel model) const
{
    TranscriptionPreferences &t = prefs();
    ModelCardInputs in;
    in.model = model;
    // Compares card models and not the raw selection, so a selected Qwen3-ASR model of another
    // variant still marks the family's card.
    in.isSelected = ModelCardProjection::selectedCardModel(t.selectedModel()) == model;
    in.variant = t.qwen3ASRVariant();
    const M shown = ModelCardProjection::shownModel(model, in.variant);
    // Without a store the availability keeps its default and there is no legacy model or install
    // message, yet the card is still built.
    if (m_ports.models) {
        in.availability = ModelAvailabilityProjection::availability(shown, *m_ports.models);
        in.hasLegacyModel = m_ports.models->legacyMigratableModels().contains(rawValue(shown));
        const auto messages = m_ports.models->postInstallMessages();
        // The map is kept in a local so that the iterator and constEnd() belong to the same
        // container and stay valid while the message is copied.
        if (const auto it = messages.constFind(rawValue(shown)); it != messages.constEnd())
            in.postInstallMessage = *it;
    }
    // Depends on the availability read above: only the ready kind counts as downloaded, so a model
    // still downloading is checked as absent.
    const auto blocking = blockingIssuesFor(in.availability.kind == ModelAvailability::Kind::ready);
    if (!blocking.empty())
        in.firstBlockingIssue = blocking.front();
    in.cloudConfigurationComplete = t.hasCompleteDoubaoSentenceRecognitionConfiguration();
    const ModelCardDisplay d = ModelCardProjection::card(in);
    const auto [accuracy, speed] = ModelCardProjection::scores(shown);
    // The page reads these keys by name. "model" is the value to hand back to select(),
    // downloadOrMigrate() and requestDelete(), which work out the shown model again themselves.
    return {{QStringLiteral("model"), rawValue(model)},
            {QStringLiteral("shownModel"), rawValue(shown)},
            {QStringLiteral("shownName"), displayName(shown)},
            {QStringLiteral("title"), d.title},
            {QStringLiteral("variantBadge"), d.variantBadge},
            {QStringLiteral("recommendationBadge"), d.recommendationBadge ? modelSettingsViewModelText(QStringLiteral("最适合多语言")) : QString()},
            {QStringLiteral("description"), d.description},
            {QStringLiteral("isSelected"), in.isSelected},
            {QStringLiteral("accessory"), accessoryName(d.accessory)},
            {QStringLiteral("downloadLabel"), d.downloadLabel},
            {QStringLiteral("downloadIcon"), d.downloadIcon},
            {QStringLiteral("progressMessage"), d.progressMessage},
            {QStringLiteral("indeterminate"), d.indeterminate},
            {QStringLiteral("progress"), d.progress},
            {QStringLiteral("percentText"), d.percentText},
            {QStringLiteral("statusText"), d.statusText},
            {QStringLiteral("statusColor"), d.statusColor},
            {QStringLiteral("options"), ModelCardProjection::optionSection(model, t)},
            {QStringLiteral("importNote"), ModelCardProjection::importNote(shown, in.variant)},
            {QStringLiteral("accuracy"), accuracy},
            {QStringLiteral("speed"), speed},
            {QStringLiteral("size"), sizeLabel(shown)},
            {QStringLiteral("cloud"), model == M::doubaoSentenceRecognition}};
}

// Rebuilds everything from the sources instead of patching the old map, so no entry can outlive
// the state it came from. Callers change their own state first and call this last.
void ModelSettingsViewModel::refresh()
{
    TranscriptionPreferences &t = prefs();
    QVariantMap page;
    QVariantList cards;
    QList<M> listed = primaryModels();
    for (M m : listed)
        cards.append(cardFor(m));
    page.insert(QStringLiteral("cards"), cards);
    page.insert(QStringLiteral("selectedCard"), rawValue(ModelCardProjection::selectedCardModel(t.selectedModel())));

    // With no engine port a value-initialised phase and an empty text stand in, so the code below
    // needs no separate case.
    const auto [phase, text] = m_ports.engineState ? m_ports.engineState() : std::pair<EngineActivationPhase, QString>{};
    // A failed phase brings its own message, which replaces the port's text. An idle phase with no
    // text gets the "not loaded" wording; other phases may show an empty line.
    QString bannerText = phase.kind == EngineActivationPhase::Kind::failed ? phase.message : text;
    if (phase.kind == EngineActivationPhase::Kind::idle && bannerText.isEmpty())
        bannerText = modelSettingsViewModelText(QStringLiteral("引擎未加载"));
    page.insert(QStringLiteral("engine"), QVariantMap{{QStringLiteral("kind"), phaseName(phase.kind)}, {QStringLiteral("text"), bannerText}});

    // No store counts as not downloaded, which keeps the dependency check running.
    const bool defaultDownloaded = m_ports.models && m_ports.models->isDownloaded(M::qwen3ASR06B4Bit);
    const auto blocking = blockingIssuesFor(defaultDownloaded);
    // "visible" is present in every map; the other three keys exist only with a blocking issue, so
    // the page has to test "visible" before using them.
    QVariantMap dependency{{QStringLiteral("visible"), !blocking.empty()}};
    if (!blocking.empty()) {
        dependency.insert(QStringLiteral("packaging"), blocking.front().kind == ModelDependencyIssueKind::appPackaging);
        dependency.insert(QStringLiteral("title"), blocking.front().title);
        dependency.insert(QStringLiteral("message"), blocking.front().message);
    }
    page.insert(QStringLiteral("dependency"), dependency);
    page.insert(QStringLiteral("legacyNotice"), m_ports.models && !m_ports.models->legacyMigratableModels().isEmpty());

    const std::optional<DeviceBinding> binding = Settings::shared().audio->deviceBinding();
    page.insert(QStringLiteral("binding"),
                QVariantMap{{QStringLiteral("bound"), binding.has_value()},
                            {QStringLiteral("device"), binding ? L10n::render(QStringLiteral("当前已绑定: {0}"), {binding->deviceName})
                                                               : modelSettingsViewModelText(QStringLiteral("未绑定 DJI Mic，将使用系统默认麦克风"))},
                            {QStringLiteral("path"), binding ? L10n::render(QStringLiteral("路径: {0}"), {binding->audioRelativePath}) : QString()},
                            {QStringLiteral("available"), bool(m_ports.bindDevice)}});
    // The row depends on the callback being set, the same condition openHealthCheck() tests.
    page.insert(QStringLiteral("healthCheckAvailable"), bool(m_ports.openHealthCheck));

    // The cloud recogniser's card, shown only while that model is the selected card.
    const bool cloud = ModelCardProjection::selectedCardModel(t.selectedModel()) == M::doubaoSentenceRecognition;
    // App ID and cluster are sent back for display. The access token is not put in the map,
    // although setCloudAccessToken() can write it.
    QVariantMap cloudCard{{QStringLiteral("visible"), cloud},
                          {QStringLiteral("appID"), t.doubaoSentenceRecognitionAppID()},
                          {QStringLiteral("cluster"), t.doubaoSentenceRecognitionCluster()}};
    // The note is left out when the stored cluster yields no option to describe.
    if (const auto option = ModelSettingsProjection::doubaoSentenceRecognitionClusterOption(t.doubaoSentenceRecognitionCluster()))
        cloudCard.insert(QStringLiteral("clusterNote"), L10n::render(QStringLiteral("当前集群：{0}"), {option->detail}));
    QVariantList clusters;
    for (const auto &o : DoubaoSentenceRecognitionClusterOption::all())
        clusters.append(QVariantMap{{QStringLiteral("text"), o.title}, {QStringLiteral("value"), o.id}});
    cloudCard.insert(QStringLiteral("clusters"), clusters);
    // Absent until a test has ended or been refused, and again while a new one runs, because the
    // test clears the old result first.
    if (m_testResult)
        cloudCard.insert(QStringLiteral("result"), QVariantMap{{QStringLiteral("success"), m_testResult->succeeded},
                                                               {QStringLiteral("text"), m_testResult->text}});
    page.insert(QStringLiteral("cloudCard"), cloudCard);

    // The text names the model captured by requestDelete(), not the one the card shows now.
    if (m_modelToDelete)
        page.insert(QStringLiteral("deleteMessage"),
                    L10n::render(QStringLiteral("将删除本机的「{0}」模型文件。再次使用前需要重新下载。已有音频和文稿不会删除。"),
                                 {displayName(*m_modelToDelete)}));
    page.insert(QStringLiteral("deletePending"), m_modelToDelete.has_value());
    // Stored in one step before the signal, so a reader reacting to pageChanged gets the complete
    // new map.
    m_page = page;
    Q_EMIT pageChanged();
}

// Permissions and the store are brought up to date before the banner is synced, since the banner's
// use case checks the store.
void ModelSettingsViewModel::appear()
{
    if (m_ports.refreshPermissions)
        m_ports.refreshPermissions();
    if (m_ports.models)
        m_ports.models->refreshDownloadedModels();
    syncEngineStatusBanner();
}

void ModelSettingsViewModel::syncEngineStatusBanner()
{
    if (m_ports.makeUseCase)
        m_ports.makeUseCase().syncBannerStatus(prefs().selectedModel());
}

// Unknown raw values are ignored. Otherwise the card's model is turned into the one of the current
// variant, saved, and then activated; a change signal from the save is handled before the
// activation starts.
void ModelSettingsViewModel::select(const QString &cardModel)
{
    const auto model = fromRawValue<M>(cardModel);
    if (!model)
        return;
    const M chosen = ModelCardProjection::shownModel(*model, prefs().qwen3ASRVariant());
    prefs().setSelectedModel(chosen);
    // The chosen model is activated, not the stored one.
    if (m_ports.makeUseCase)
        m_ports.makeUseCase().activate(chosen);
}

// Files of an older layout that can be migrated take precedence, which spares a new download. The
// closing refresh() is direct because the store's own signal arrives queued, one event loop turn
// later.
void ModelSettingsViewModel::downloadOrMigrate(const QString &cardModel)
{
    const auto model = fromRawValue<M>(cardModel);
    if (!model || !m_ports.models)
        return;
    const M shown = ModelCardProjection::shownModel(*model, prefs().qwen3ASRVariant());
    if (m_ports.models->legacyMigratableModels().contains(rawValue(shown)))
        m_ports.models->migrateLegacyModel(shown);
    else
        m_ports.models->downloadModel(shown);
    refresh();
}

// Fixes the model at the moment of asking: if the variant is switched while the question is open,
// confirming still deletes the model that the message named.
void ModelSettingsViewModel::requestDelete(const QString &cardModel)
{
    const auto model = fromRawValue<M>(cardModel);
    if (!model)
        return;
    m_modelToDelete = ModelCardProjection::shownModel(*model, prefs().qwen3ASRVariant());
    refresh();
}

void ModelSettingsViewModel::cancelDelete()
{
    m_modelToDelete.reset();
    refresh();
}

// Without a pending request nothing is deleted. The request is cleared even when there is no
// store, so the question closes in either case.
void ModelSettingsViewModel::confirmDelete()
{
    if (m_modelToDelete && m_ports.models)
        m_ports.models->deleteModel(*m_modelToDelete);
    m_modelToDelete.reset();
    refresh();
}

// Saves the choice and syncs the banner; unlike select(), it does not call activate() itself.
void ModelSettingsViewModel::switchToDefaultModel()
{
    prefs().setSelectedModel(M::qwen3ASR06B4Bit);
    syncEngineStatusBanner();
}

void ModelSettingsViewModel::openHealthCheck()
{
    if (m_ports.openHealthCheck)
        m_ports.openHealthCheck();
}

void ModelSettingsViewModel::bindDevice()
{
    if (m_ports.bindDevice)
        m_ports.bindDevice();
}

// The key is a picker's key from optionSection(). Two languages are stored as plain strings, the
// other four values must parse as an enum's raw value. An unknown key or value changes nothing. No
// refresh() is needed here, because each of these settings has its change signal connected in the
// constructor.
void ModelSettingsViewModel::setOption(const QString &key, const QString &value)
{
    TranscriptionPreferences &t = prefs();
    if (key == QLatin1String("appleSpeechLanguage"))
        t.setAppleSpeechLanguage(value);
    else if (key == QLatin1String("whisperLanguage"))
        t.setWhisperLanguage(value);
    else if (key == QLatin1String("senseVoicePreset")) {
        if (const auto v = fromRawValue<SenseVoicePreset>(value))
            t.setSenseVoicePreset(*v);
    } else if (key == QLatin1String("senseVoiceLanguageMode")) {
        if (const auto v = fromRawValue<SenseVoiceLanguageMode>(value))
            t.setSenseVoiceLanguageMode(*v);
    } else if (key == QLatin1String("qwen3ASRVariant")) {
        if (const auto v = fromRawValue<Qwen3ASRVariant>(value))
            t.setQwen3ASRVariant(*v);
    } else if (key == QLatin1String("qwen3ASRLanguageMode")) {
        if (const auto v = fromRawValue<Qwen3ASRLanguageMode>(value))
            t.setQwen3ASRLanguageMode(*v);
    }
}

void ModelSettingsViewModel::setCloudAppID(const QString &v) { prefs().setDoubaoSentenceRecognitionAppID(v); }
void ModelSettingsViewModel::setCloudCluster(const QString &v) { prefs().setDoubaoSentenceRecognitionCluster(v); }
void ModelSettingsViewModel::setCloudAccessToken(const QString &v) { prefs().setDoubaoSentenceRecognitionAccessToken(v); }

// Checks the selection, the configuration, the sample and the use case in that order. A missing
// configuration or sample is reported as a failed result without contacting the service; a
// different selected model or a missing use case ends the call silently.
void ModelSettingsViewModel::testDoubaoSentenceRecognition()
{
    TranscriptionPreferences &t = prefs();
    if (t.selectedModel() != M::doubaoSentenceRecognition)
        return;
    if (!t.hasCompleteDoubaoSentenceRecognitionConfiguration()) {
        m_testResult = DoubaoSentenceRecognitionTestResult::failure(modelSettingsViewModelText(QStringLiteral("请先填写完整配置")));
        refresh();
        return;
    }
    const std::optional<QString> sample = m_ports.sampleURL ? m_ports.sampleURL() : std::nullopt;
    if (!sample) {
        m_testResult = DoubaoSentenceRecognitionTestResult::failure(modelSettingsViewModelText(QStringLiteral("缺少测试音频资源")));
        refresh();
        return;
    }
    if (!m_ports.makeUseCase)
        return;
    // Set before refresh(), because the testing property shares pageChanged and is read again when
    // that signal fires.
    m_testing = true;
    m_testResult.reset();
    refresh();
    QPointer<ModelSettingsViewModel> self(this);
    // The values are passed as arguments and not captured: a coroutine keeps copies of its
    // parameters in its frame, whereas captures would vanish with the temporary lambda at the
    // first suspension. The returned task is dropped, and the coroutine runs on by itself.
    [](QPointer<ModelSettingsViewModel> self, EngineActivationUseCase useCase, QString sample) -> QCoro::Task<> {
        QCoro::Task<DoubaoSentenceRecognitionTestResult> testing = useCase.runDoubaoSentenceRecognitionTest(sample);
        const DoubaoSentenceRecognitionTestResult result = co_await std::move(testing);
        // The page may have been closed during the wait; the guarded pointer is then null and the
        // result is discarded.
        if (!self)
            co_return;
        // Result and flag change together before the one refresh(), so the page does not show a
        // finished result beside a running test.
        self->m_testResult = result;
        self->m_testing = false;
        self->refresh();
    }(self, m_ports.makeUseCase(), *sample);
}

} // namespace brintovale
