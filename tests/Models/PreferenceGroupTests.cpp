/*
 * Tests the preference groups, objects that load their settings from a shared store when built and
 * write them back through setters. The tests fill an in-memory store, build a group on it, and
 * then look at the getters, the stored keys, the signals and the posted notifications. Loading
 * itself can write: some defaults, moved keys and one-time derivations go into the store during
 * construction, so counts are taken after a group is built. Building a second group on the same
 * store plays the part of the next application start. Credentials and login items are replaced by
 * in-memory versions, so no test touches the user's desktop.
 */
#include <gtest/gtest.h>

#include "Models/AIProviderPreferences.h"
#include "Models/AgentPreferences.h"
#include "Models/AudioPreferences.h"
#include "Models/DeliveryPreferences.h"
#include "Models/InterfacePreferences.h"
#include "Models/OutputPreferences.h"
#include "Models/PostProcessingPreferences.h"
#include "Models/RealtimePreferences.h"
#include "Models/ShortcutPreferences.h"
#include "Models/TranscriptionPreferences.h"
#include "Platform/Core/AppPaths.h"
#include "Platform/Core/UtcZone.h"
#include "Platform/Credentials/InMemoryCredentialStore.h"
#include "Platform/LoginItem/LoginItemService.h"
#include "tests/Models/ModelsTestSupport.h"

#include <functional>

using namespace brintovale;
using test::keysOf;
using test::store;

namespace {

// A new, empty credential store per call, so one group's keys cannot influence another.
std::shared_ptr<InMemoryCredentialStore> creds()
{
    return std::make_shared<InMemoryCredentialStore>();
}

// The maker returns the group as a QObject, which lets unrelated group classes share one table;
// keysAfter is the complete set of keys expected once it has loaded.
struct FreshCase {
    const char *group;
    std::function<std::shared_ptr<QObject>(std::shared_ptr<UserDefaults>)> make;
    QStringList keysAfter;
};

} // namespace

// Exactly which keys a group writes into an empty store while it loads.
TEST(PreferenceGroups, FreshStoreWritesOnlyTheListedKeys)
{
    // The lists are exact, not minimal. A group that starts to store another default while
    // loading, or stops storing one, fails here. Delivery and output write nothing, so their
    // defaults stay implicit and can change later without old stores holding on to them.
    const std::vector<FreshCase> cases{
        {"audio", [](auto d) { return std::make_shared<AudioPreferences>(d); },
         {QStringLiteral("com.brintovale.enableAudioPreservation")}},
        {"realtime", [](auto d) { return std::make_shared<RealtimePreferences>(d); },
         {QStringLiteral("com.brintovale.realtimePreviewAggressiveness"),
          QStringLiteral("com.brintovale.realtimePunctuationMode")}},
        {"shortcuts", [](auto d) { return std::make_shared<ShortcutPreferences>(d); },
         {QStringLiteral("com.brintovale.shortcut.askAnything"), QStringLiteral("com.brintovale.shortcut.dictate"),
          QStringLiteral("com.brintovale.shortcut.translate"), QStringLiteral("com.brintovale.shortcutsMigrated"),
          QStringLiteral("com.brintovale.useFnKey")}},
        {"agent", [](auto d) { return std::make_shared<AgentPreferences>(d); },
         {QStringLiteral("com.brintovale.agent.island.enabled")}},
        {"postProcessing", [](auto d) { return std::make_shared<PostProcessingPreferences>(d); },
         {QStringLiteral("com.brintovale.enableAskAnythingPostProcessing"),
          QStringLiteral("com.brintovale.enableAutoVocabularyLearning"),
          QStringLiteral("com.brintovale.enableDictatePostProcessing"),
          QStringLiteral("com.brintovale.enableTranslatePostProcessing")}},
        {"delivery", [](auto d) { return std::make_shared<DeliveryPreferences>(d); }, {}},
        {"output", [](auto d) { return std::make_shared<OutputPreferences>(d); }, {}},
        {"interface",
         [](auto d) { return std::make_shared<InterfacePreferences>(d, std::make_shared<InMemoryLoginItemService>()); },
         {QStringLiteral("com.brintovale.loadingStyle"), QStringLiteral("com.brintovale.showInDock"),
          QStringLiteral("com.brintovale.showInMenuBar")}},
        {"provider", [](auto d) { return std::make_shared<AIProviderPreferences>(d, creds()); },
         {QStringLiteral("com.brintovale.aiModel"), QStringLiteral("com.brintovale.aiProvider"),
          QStringLiteral("com.brintovale.useBuiltInAPIKey")}},
        {"transcription", [](auto d) { return std::make_shared<TranscriptionPreferences>(d, creds()); },
         {QStringLiteral("com.brintovale.doubao.sentenceRecognition.cluster"),
          QStringLiteral("com.brintovale.migration.qwen3DirectInjectionReset"),
          QStringLiteral("com.brintovale.qwen3.directInjection"), QStringLiteral("com.brintovale.qwen3asr.variant"),
          QStringLiteral("com.brintovale.selectedModel"), QStringLiteral("com.brintovale.whisperLanguage")}},
    };
    for (const auto &c : cases) {
        auto d = store();
        // Building the group is the whole action under test; no setter is called before the keys
        // are compared.
        auto group = c.make(d);
        QStringList expected = c.keysAfter;
        // The table lists keys in a readable order, while keysOf returns them sorted.
        expected.sort();
        EXPECT_EQ(keysOf(*d), expected) << c.group;
    }
}

// The groups are built one after another on one store, as they would share it in the application,
// so this also shows that what one group writes while loading does not disturb the defaults of the
// next.
TEST(PreferenceGroups, FreshStoreValues)
{
    auto d = store();
    AudioPreferences audio(d);
    EXPECT_FALSE(audio.deviceBinding());
    EXPECT_EQ(audio.sliceDurationMinutes(), 30);
    EXPECT_EQ(audio.djiMicAutoTranscriptionMode(), DJIMicAutoTranscriptionMode::askBeforeStart);
    EXPECT_TRUE(audio.enableAudioPreservation());
    EXPECT_EQ(audio.audioRetentionPeriod(), AudioRetentionPeriod::forever);
    EXPECT_EQ(audio.preferredMicrophoneUID(), QString());
    EXPECT_FALSE(audio.muteWhenDictating());

    // The magic key is the common first part of the three shortcuts: alone for dictation, with
    // LeftShift for translation and with Space for asking.
    ShortcutPreferences shortcuts(d);
    EXPECT_EQ(shortcuts.magicKey(), MagicKey::controlRight);
    // Read from the store rather than from the group, because the derived strings are written
    // there during loading.
    EXPECT_EQ(d->optString(ShortcutPreferences::dictateShortcutKey), QStringLiteral("RightCtrl"));
    EXPECT_EQ(d->optString(ShortcutPreferences::translateShortcutKey), QStringLiteral("RightCtrl+LeftShift"));
    EXPECT_EQ(d->optString(ShortcutPreferences::askAnythingShortcutKey), QStringLiteral("RightCtrl+Space"));
    // The same combination in its other form: a trigger holds the modifier and the secondary key
    // as enum values, while a shortcut is text.
    EXPECT_EQ(shortcuts.translateTrigger(),
              (FeatureTrigger{MagicKey::controlRight, FeatureTrigger::SecondaryKey::shift}));
    EXPECT_TRUE(shortcuts.useFnKey());
    EXPECT_FALSE(shortcuts.escapeToCancel());

    AgentPreferences agent(d);
    EXPECT_FALSE(agent.agentModeEnabled());
    EXPECT_TRUE(agent.agentIslandEnabled());
    EXPECT_EQ(agent.defaultAgentIdentifier(), QStringLiteral("auto"));
    EXPECT_EQ(agent.agentDispatchTimeout(), 120.0);

    PostProcessingPreferences post(d);
    EXPECT_EQ(post.asrProcessingMode(), ASRProcessingMode::postprocessing);
    EXPECT_EQ(post.targetLanguage(), QStringLiteral("en"));
    EXPECT_EQ(post.codeSwitchingMode(), CodeSwitchingMode::preserve);
    EXPECT_EQ(post.structureLevel(), StructureLevel::high);

    DeliveryPreferences delivery(d);
    EXPECT_FALSE(delivery.enableAppleScriptPasteFallback());
    EXPECT_EQ(delivery.systemEventsAutomationStatus(), AutomationAuthorizationStatus::notPrepared);

    // A new in-memory service has nothing registered, which is why launch at login reads false.
    InterfacePreferences ui(d, std::make_shared<InMemoryLoginItemService>());
    EXPECT_FALSE(ui.launchAtLogin());
    EXPECT_EQ(ui.appearance(), AppAppearance::system);
    EXPECT_TRUE(ui.showInDock());
    EXPECT_EQ(ui.appLanguage(), QStringLiteral("zh"));
    EXPECT_EQ(ui.hudPosition(), HUDPosition::bottom);

    OutputPreferences output(d);
    // The default folder is worked out from the application's support folder on reading. The next
    // check makes sure it is not stored, so the default keeps following that location.
    EXPECT_EQ(output.outputDirectoryURL(),
              QUrl::fromLocalFile(AppPaths::applicationSupportURL() + QStringLiteral("/File Transcripts/")));
    EXPECT_FALSE(d->contains(OutputPreferences::outputDirectoryKey));

    TranscriptionPreferences tp(d, creds());
    // The selected model and the Qwen variant are stored under separate keys; on a fresh store
    // both name the small 4-bit model and have to agree.
    EXPECT_EQ(tp.selectedModel(), TranscriptionModel::qwen3ASR06B4Bit);
    EXPECT_EQ(tp.qwen3ASRVariant(), Qwen3ASRVariant::small4Bit);
    EXPECT_EQ(tp.transcriptionMode(), TranscriptionMode::local);
    EXPECT_EQ(tp.appleSpeechLanguage(), QStringLiteral("zh-CN"));
    EXPECT_EQ(tp.senseVoicePreset(), SenseVoicePreset::fp16);
    // Counts UTF-8 bytes, not characters, so nearly any edit of the long default prompt shows up
    // here without the text being repeated in the test.
    EXPECT_EQ(tp.gemmaLocalSystemPrompt().toUtf8().size(), 483);
    EXPECT_EQ(tp.doubaoSentenceRecognitionCluster(), QStringLiteral("volcengine_input_common"));
    EXPECT_EQ(tp.modelDirectoryURL(),
              QUrl::fromLocalFile(AppPaths::applicationSupportURL() + QStringLiteral("/Models/")));
}

// Stored values of another kind, or strings that are not exact raw values, load
// as the property's default; a present-but-invalid value is not rewritten.
TEST(PreferenceGroups, MismatchedStoredValuesFallBackToDefaults)
{
    // The values fail in different ways: text where a number or a boolean belongs, data that is
    // not JSON, a number outside the allowed ones such as 14 or -3.0, and strings that differ from
    // a raw value in case alone. One entry is valid, the dictate trigger, so that the test also
    // shows a good value surviving among bad ones.
    auto d = store({
        {QStringLiteral("com.brintovale.sliceDuration"), QStringLiteral("forty")},
        {QStringLiteral("com.brintovale.djiMic.autoTranscriptionMode"), QStringLiteral("AutoStart")},
        {QStringLiteral("com.brintovale.audio.retentionDays"), 14},
        {QStringLiteral("com.brintovale.audio.muteWhenDictating"), QStringLiteral("true")},
        {QStringLiteral("com.brintovale.deviceBinding"), QByteArray("{not json")},
        {QStringLiteral("com.brintovale.realtimePunctuationMode"), QStringLiteral("loud")},
        {QStringLiteral("com.brintovale.realtimeDictateEngine"), QStringLiteral("whisper")},
        {QStringLiteral("com.brintovale.appearance"), QStringLiteral("dark")},
        {QStringLiteral("com.brintovale.hudPosition"), QStringLiteral("top")},
        {QStringLiteral("com.brintovale.loadingStyle"), QStringLiteral("双纽线")},
        {QStringLiteral("com.brintovale.systemEventsAutomationStatus"), QStringLiteral("Denied")},
        {QStringLiteral("com.brintovale.dictate.structureLevel"), QStringLiteral("HIGH")},
        {QStringLiteral("com.brintovale.dictate.codeSwitchingMode"), QStringLiteral("Naturalize")},
        {QStringLiteral("com.brintovale.agent.timeout"), -3.0},
        {QStringLiteral("com.brintovale.sensevoice.preset"), QStringLiteral("FP16")},
        {QStringLiteral("com.brintovale.qwen3asr.languageMode"), QStringLiteral("fr")},
        {QStringLiteral("com.brintovale.gemma.local.languageMode"), QStringLiteral("ja")},
        {QStringLiteral("com.brintovale.magicKey"), QStringLiteral("Fn")},
        {QStringLiteral("com.brintovale.trigger.dictate"), QByteArray(R"({"modifier":"option"})")},
        {QStringLiteral("com.brintovale.trigger.translate"), QByteArray(R"({"modifier":"option","secondary":"tab"})")},
        {QStringLiteral("com.brintovale.trigger.askAnything"), QStringLiteral(R"({"modifier":"option"})")},
    });
    AudioPreferences audio(d);
    // A word is not converted to a number, and the string "true" further down does not count as a
    // boolean.
    EXPECT_EQ(audio.sliceDurationMinutes(), 30);
    EXPECT_EQ(audio.djiMicAutoTranscriptionMode(), DJIMicAutoTranscriptionMode::askBeforeStart);
    EXPECT_EQ(audio.audioRetentionPeriod(), AudioRetentionPeriod::forever);
    EXPECT_EQ(d->optInteger(AudioPreferences::retentionKey), 14); // not rewritten
    EXPECT_FALSE(audio.muteWhenDictating());
    EXPECT_FALSE(audio.deviceBinding());
    // The unreadable binding is reported as absent, yet its bytes remain in the store.
    EXPECT_TRUE(d->contains(AudioPreferences::bindingKey));

    RealtimePreferences realtime(d);
    EXPECT_EQ(realtime.realtimePunctuationMode(), RealtimePunctuationMode::conservative);
    // Loading writes this key when it is absent, as the fresh-store test shows, but here a value
    // is present and is left alone even though it cannot be used.
    EXPECT_EQ(d->optString(RealtimePreferences::punctuationKey), QStringLiteral("loud"));
    EXPECT_EQ(realtime.realtimeDictateEngine(), RealtimeDictateEngine::qwen3ASR);

    InterfacePreferences ui(d, std::make_shared<InMemoryLoginItemService>());
    EXPECT_EQ(ui.appearance(), AppAppearance::system);
    EXPECT_EQ(ui.hudPosition(), HUDPosition::bottom);
    EXPECT_EQ(ui.loadingStyle(), LoadingStyle::pixelScan);
    // The loading style behaves differently from the punctuation mode: after loading, the store
    // holds the default's raw value in place of the unreadable string.
    EXPECT_EQ(d->optString(InterfacePreferences::loadingStyleKey), QStringLiteral("像素扫描"));

    EXPECT_EQ(DeliveryPreferences(d).systemEventsAutomationStatus(), AutomationAuthorizationStatus::notPrepared);
    PostProcessingPreferences post(d);
    EXPECT_EQ(post.structureLevel(), StructureLevel::high);
    EXPECT_EQ(post.codeSwitchingMode(), CodeSwitchingMode::preserve);
    // A negative timeout is replaced by the default of 120 rather than used or clamped to zero.
    EXPECT_EQ(AgentPreferences(d).agentDispatchTimeout(), 120.0);

    TranscriptionPreferences tp(d, creds());
    EXPECT_EQ(tp.senseVoicePreset(), SenseVoicePreset::fp16);
    EXPECT_EQ(tp.qwen3ASRLanguageMode(), Qwen3ASRLanguageMode::auto_);
    EXPECT_EQ(tp.gemmaLocalLanguageMode(), GemmaLocalLanguageMode::preserveSource);

    ShortcutPreferences sp(d);
    EXPECT_EQ(sp.magicKey(), MagicKey::controlRight);
    // A trigger without a secondary key is complete, since the secondary key is optional; the
    // stored modifier is used even though the stored magic key was not readable.
    EXPECT_EQ(sp.dictateTrigger(), (FeatureTrigger{MagicKey::option, std::nullopt}));
    // The modifier "option" was readable here, but the unknown secondary key "tab" discards the
    // whole trigger, so no half-read combination results.
    EXPECT_EQ(sp.translateTrigger(), ShortcutPreferences::defaultTrigger(DictationMode::translate));
    // A string instead of data is not a stored trigger.
    EXPECT_EQ(sp.askAnythingTrigger(), ShortcutPreferences::defaultTrigger(DictationMode::askAnything));
    // The one-time derivation used the stored dictate trigger.
    EXPECT_EQ(sp.dictateShortcut().rawValue, QStringLiteral("LeftOption"));
}

namespace {
// One property in a form that suits all groups: how to build the group, which key and signal
// belong to the property, and how to set it. The signal is a string made by SIGNAL, which
// QSignalSpy accepts for any QObject, so signals of different classes fit in one field. The cast
// inside set must name the class that make builds, because nothing checks it.
struct SetterCase {
    const char *name;
    QString key;
    QString notification; // empty: the setter posts nothing
    std::function<std::shared_ptr<QObject>(std::shared_ptr<UserDefaults>)> make;
    const char *signal;
    std::function<void(QObject *)> set; // sets the same non-default value each call
};
} // namespace

// Every group's one rule: the key is written on every set, the property's signal
// fires only on a change, the named notification is posted on every set.
TEST(PreferenceGroups, WriteEverySetNotifyOnChangePostEverySet)
{
    // Shared by the interface cases; neither of them changes a login item, so no state passes from
    // one to the other.
    auto loginItems = std::make_shared<InMemoryLoginItemService>();
    // Each value must differ from the default the group loads on an empty store. With an equal
    // value the first set would be no change and the signal count would be 0 instead of 1. The
    // slice case uses 0, which the setter keeps although loading would replace it.
    const std::vector<SetterCase> cases{
        {"mute", AudioPreferences::muteKey, {}, [](auto d) { return std::make_shared<AudioPreferences>(d); },
         SIGNAL(muteWhenDictatingChanged()), [](QObject *o) { static_cast<AudioPreferences *>(o)->setMuteWhenDictating(true); }},
        {"slice", AudioPreferences::sliceKey, {}, [](auto d) { return std::make_shared<AudioPreferences>(d); },
         SIGNAL(sliceDurationMinutesChanged()), [](QObject *o) { static_cast<AudioPreferences *>(o)->setSliceDurationMinutes(0); }},
        {"retention", AudioPreferences::retentionKey, {}, [](auto d) { return std::make_shared<AudioPreferences>(d); },
         SIGNAL(audioRetentionPeriodChanged()),
         [](QObject *o) { static_cast<AudioPreferences *>(o)->setAudioRetentionPeriod(AudioRetentionPeriod::sevenDays); }},
        {"island", AgentPreferences::islandKey, QStringLiteral("AgentIslandEnabledDidChange"),
         [](auto d) { return std::make_shared<AgentPreferences>(d); }, SIGNAL(agentIslandEnabledChanged()),
         [](QObject *o) { static_cast<AgentPreferences *>(o)->setAgentIslandEnabled(false); }},
        {"aggressiveness", RealtimePreferences::aggressivenessKey, QStringLiteral("RealtimeDictationConfigChanged"),
         [](auto d) { return std::make_shared<RealtimePreferences>(d); }, SIGNAL(realtimePreviewAggressivenessChanged()),
         [](QObject *o) {
             static_cast<RealtimePreferences *>(o)->setRealtimePreviewAggressiveness(RealtimePreviewAggressiveness::fast);
         }},
        {"processorChoice", RealtimePreferences::processorChoiceKey, {},
         [](auto d) { return std::make_shared<RealtimePreferences>(d); }, SIGNAL(twoStageProcessorChoiceChanged()),
         [](QObject *o) {
             static_cast<RealtimePreferences *>(o)->setTwoStageProcessorChoice(TwoStageProcessorChoice::configuredText);
         }},
        {"status", DeliveryPreferences::statusKey, QStringLiteral("SystemEventsAutomationStatusChanged"),
         [](auto d) { return std::make_shared<DeliveryPreferences>(d); }, SIGNAL(systemEventsAutomationStatusChanged()),
         [](QObject *o) {
             static_cast<DeliveryPreferences *>(o)->setSystemEventsAutomationStatus(AutomationAuthorizationStatus::denied);
         }},
        {"hud", InterfacePreferences::hudPositionKey, QStringLiteral("HUDPositionChanged"),
         [loginItems](auto d) { return std::make_shared<InterfacePreferences>(d, loginItems); },
         SIGNAL(hudPositionChanged()), [](QObject *o) { static_cast<InterfacePreferences *>(o)->setHudPosition(HUDPosition::top); }},
        {"dock", InterfacePreferences::showInDockKey, QStringLiteral("ShowInDockChanged"),
         [loginItems](auto d) { return std::make_shared<InterfacePreferences>(d, loginItems); },
         SIGNAL(showInDockChanged()), [](QObject *o) { static_cast<InterfacePreferences *>(o)->setShowInDock(false); }},
        {"useFn", ShortcutPreferences::useFnKeyKey, QStringLiteral("UseFnKeyChanged"),
         [](auto d) { return std::make_shared<ShortcutPreferences>(d); }, SIGNAL(useFnKeyChanged()),
         [](QObject *o) { static_cast<ShortcutPreferences *>(o)->setUseFnKey(false); }},
        {"targetLanguage", PostProcessingPreferences::targetLanguageKey, {},
         [](auto d) { return std::make_shared<PostProcessingPreferences>(d); }, SIGNAL(targetLanguageChanged()),
         [](QObject *o) { static_cast<PostProcessingPreferences *>(o)->setTargetLanguage(QStringLiteral("ja")); }},
        {"senseVoicePreset", TranscriptionPreferences::senseVoicePresetKey, QStringLiteral("SenseVoicePresetChanged"),
         [](auto d) { return std::make_shared<TranscriptionPreferences>(d, creds()); }, SIGNAL(senseVoicePresetChanged()),
         [](QObject *o) { static_cast<TranscriptionPreferences *>(o)->setSenseVoicePreset(SenseVoicePreset::quantized); }},
        {"qwenLanguage", TranscriptionPreferences::qwenLanguageKey, QStringLiteral("Qwen3ASRLanguageModeChanged"),
         [](auto d) { return std::make_shared<TranscriptionPreferences>(d, creds()); },
         SIGNAL(qwen3ASRLanguageModeChanged()),
         [](QObject *o) { static_cast<TranscriptionPreferences *>(o)->setQwen3ASRLanguageMode(Qwen3ASRLanguageMode::ja); }},
        {"builtInProvider", AIProviderPreferences::builtInProviderKey, {},
         [](auto d) { return std::make_shared<AIProviderPreferences>(d, creds()); }, SIGNAL(builtInAIProviderChanged()),
         [](QObject *o) { static_cast<AIProviderPreferences *>(o)->setBuiltInAIProvider(QStringLiteral("OpenAI")); }},
    };
    for (const auto &c : cases) {
        // A fresh store per case, so that every property starts from its default.
        auto d = store();
        auto group = c.make(d);
        // The spy, the recorder and the write count all start after the group is built, which
        // keeps the writes made while loading out of the totals.
        QSignalSpy spy(group.get(), c.signal);
        // When the property has no notification, the recorder listens for "-" and its list is
        // expected to stay empty.
        test::PostedNames posted({c.notification.isEmpty() ? QStringLiteral("-") : c.notification});
        const int writesBefore = d->writeCount();
        // The first call changes the value and the second repeats it, which separates what happens
        // on every set from what happens on a change.
        c.set(group.get());
        c.set(group.get());
        // Exactly two writes for two sets: the repeated value is written again, and a setter does
        // not touch a second key on the side.
        EXPECT_EQ(d->writeCount() - writesBefore, 2) << c.name;
        EXPECT_TRUE(d->contains(c.key)) << c.name;
        // The second set brings no new value and must stay silent, otherwise bindings would be
        // evaluated again for nothing.
        EXPECT_EQ(spy.count(), 1) << c.name;
        // Unlike the signal, the notification is posted for the repeated value too, so observers
        // have to cope with a post that brings no change.
        EXPECT_EQ(posted.posted.size(), c.notification.isEmpty() ? 0 : 2) << c.name;
    }
}

// The range check belongs to loading, not to the setter, so an unusable duration lives on in the
// running object until the settings are read again.
TEST(PreferenceGroups, SliceDurationKeepsAssignedValueUntilNextLoad)
{
    // Zero and negative durations load as 30, while positive ones are kept as stored; 100000 shows
    // that no upper limit applies up to there.
    for (const auto &[stored, loaded] : std::vector<std::pair<qint64, qint64>>{{0, 30}, {-5, 30}, {45, 45}, {100000, 100000}}) {
        auto d = store({{AudioPreferences::sliceKey, stored}});
        EXPECT_EQ(AudioPreferences(d).sliceDurationMinutes(), loaded) << stored;
    }
    auto d = store();
    AudioPreferences audio(d);
    audio.setSliceDurationMinutes(0);
    // The getter and the store both show the assigned 0; only the second group, built on the same
    // store below, turns it into 30.
    EXPECT_EQ(audio.sliceDurationMinutes(), 0);
    EXPECT_EQ(d->optInteger(AudioPreferences::sliceKey), 0);
    EXPECT_EQ(AudioPreferences(d).sliceDurationMinutes(), 30);
}

TEST(PreferenceGroups, DeviceBindingRoundTripsAndNoneRemovesTheKey)
{
    auto d = store();
    AudioPreferences audio(d);
    // The time lies 123 ms past a full second and is in UTC, so a stored form cut to whole seconds
    // would not come back equal.
    const DeviceBinding binding{QStringLiteral("ABCD-1234"), QStringLiteral("DJI_Audio"), QStringLiteral("MIC3"),
                                QDateTime::fromMSecsSinceEpoch(1700000000123, utcZone())};
    audio.setDeviceBinding(binding);
    // The binding is stored as data rather than as a string, and it is read back by a second
    // group, so the comparison goes through the store and not through the first object's memory.
    EXPECT_EQ(d->kindOf(AudioPreferences::bindingKey), UserDefaults::Kind::data);
    EXPECT_EQ(AudioPreferences(d).deviceBinding(), binding);
    // Clearing the binding removes the key instead of storing an empty value, so the next load
    // finds the same state as on a first start.
    audio.setDeviceBinding(std::nullopt);
    EXPECT_FALSE(d->contains(AudioPreferences::bindingKey));
}

TEST(PreferenceGroups, PostProcessingModeDerivationAndVocabularyMove)
{
    // Builds a group on a new store with the given contents and returns the mode it worked out
    // while loading.
    const auto mode = [](const QVariantMap &m) { return PostProcessingPreferences(store(m)).asrProcessingMode(); };
    // With dictation and translation processing both switched off and no mode stored, the mode is
    // derived as raw.
    const QVariantMap bothOff{{PostProcessingPreferences::dictateKey, false},
                              {PostProcessingPreferences::translateKey, false}};
    EXPECT_EQ(mode(bothOff), ASRProcessingMode::raw);
    QVariantMap withMode = bothOff;
    // A stored mode takes precedence over that derivation: both switches are still off, yet the
    // result is postprocessing. The value "preprocessing" tried next ends in postprocessing as
    // well.
    withMode.insert(PostProcessingPreferences::modeKey, QStringLiteral("postprocessing"));
    EXPECT_EQ(mode(withMode), ASRProcessingMode::postprocessing);
    withMode.insert(PostProcessingPreferences::modeKey, QStringLiteral("preprocessing"));
    EXPECT_EQ(mode(withMode), ASRProcessingMode::postprocessing);

    // Loading moves the word list: the value appears under the new key and the old key is gone, so
    // the move is not repeated at the next start.
    auto d = store({{PostProcessingPreferences::legacyVocabularyKey, QStringLiteral("Brintovale, Qwen")}});
    EXPECT_EQ(PostProcessingPreferences(d).userVocabulary(), QStringLiteral("Brintovale, Qwen"));
    EXPECT_EQ(d->optString(PostProcessingPreferences::vocabularyKey), QStringLiteral("Brintovale, Qwen"));
    EXPECT_FALSE(d->contains(PostProcessingPreferences::legacyVocabularyKey));

    // If both keys exist, the newer list wins and is not merged with the old one, but the old key
    // is still removed.
    auto both = store({{PostProcessingPreferences::legacyVocabularyKey, QStringLiteral("old")},
                       {PostProcessingPreferences::vocabularyKey, QStringLiteral("new")}});
    EXPECT_EQ(PostProcessingPreferences(both).userVocabulary(), QStringLiteral("new"));
    EXPECT_FALSE(both->contains(PostProcessingPreferences::legacyVocabularyKey));

    // The processing mode lives in memory only.
    auto m = store();
    PostProcessingPreferences p(m);
    // Taken after loading, because a fresh store receives its default keys during construction.
    const int writes = m->writeCount();
    p.setAsrProcessingMode(ASRProcessingMode::raw);
    EXPECT_EQ(m->writeCount(), writes);
}

// Changing the magic key replaces the modifier in all three triggers and the first piece of the
// shortcuts that are not empty, and leaves the secondary keys as they are.
TEST(PreferenceGroups, MagicKeyRewritesTriggersThenShortcutsEveryTime)
{
    auto d = store();
    ShortcutPreferences sp(d);
    // Sets up the two special cases, an empty shortcut and one that starts with something other
    // than the magic key. This happens before the recorder exists, so these sets do not appear in
    // the list checked below.
    sp.setAskAnythingShortcut(ShortcutString{QString()});
    sp.setDictateShortcut(ShortcutString{QStringLiteral("LeftShift+Fn")});
    test::PostedNames posted({QStringLiteral("FeatureTriggerChanged"), QStringLiteral("ShortcutChanged")});
    sp.setMagicKey(MagicKey::option);
    EXPECT_EQ(sp.dictateTrigger(), (FeatureTrigger{MagicKey::option, std::nullopt}));
    // Only the modifier changed; shift and, in the next check, space are carried over from the old
    // triggers.
    EXPECT_EQ(sp.translateTrigger(), (FeatureTrigger{MagicKey::option, FeatureTrigger::SecondaryKey::shift}));
    EXPECT_EQ(sp.askAnythingTrigger(), (FeatureTrigger{MagicKey::option, FeatureTrigger::SecondaryKey::space}));
    // The first piece is replaced whatever it names; an empty shortcut stays empty.
    EXPECT_EQ(sp.dictateShortcut().rawValue, QStringLiteral("LeftOption+Fn"));
    EXPECT_EQ(sp.translateShortcut().rawValue, QStringLiteral("LeftOption+LeftShift"));
    EXPECT_EQ(sp.askAnythingShortcut().rawValue, QString());
    // Five posts: three for the triggers, then two for the shortcuts, since the empty one is
    // skipped. The order is compared as well, so an observer of a shortcut change can rely on the
    // triggers being up to date.
    EXPECT_EQ(posted.posted, (QStringList{QStringLiteral("FeatureTriggerChanged"), QStringLiteral("FeatureTriggerChanged"),
                                          QStringLiteral("FeatureTriggerChanged"), QStringLiteral("ShortcutChanged"),
                                          QStringLiteral("ShortcutChanged")}));
    // The stored trigger is JSON data that parses back to the value in memory, so a restart gives
    // the same trigger.
    EXPECT_EQ(FeatureTrigger::fromJson(*d->optData(ShortcutPreferences::translateTriggerKey)), sp.translateTrigger());

    // The same key again still rewrites and posts all six (here two shortcuts are non-empty).
    sp.setAskAnythingShortcut(ShortcutString{QStringLiteral("RightCtrl+Space")});
    // Also drops the post made by setting the asking shortcut just above, so that the count starts
    // at zero.
    posted.posted.clear();
    QSignalSpy triggerSpy(&sp, &ShortcutPreferences::dictateTriggerChanged);
    sp.setMagicKey(MagicKey::option);
    // Three triggers and three shortcuts, as the asking shortcut is no longer empty.
    EXPECT_EQ(posted.posted.size(), 6);
    // The triggers already held this key, so their values did not change and no change signal
    // fires, although everything was written and posted again.
    EXPECT_EQ(triggerSpy.count(), 0);
    // An assertion, because the next line reads the third element; the order of this list is
    // fixed, with asking last.
    ASSERT_EQ(sp.allShortcuts().size(), 3u);
    EXPECT_EQ(sp.allShortcuts()[2].first, DictationMode::askAnything);
}

// Shortcut strings are derived from the triggers once. The shortcutsMigrated key that a load
// leaves behind marks this as done, and later loads take the stored strings as they are.
TEST(PreferenceGroups, ShortcutDerivationRunsOnceAndOverwritesRecordedStrings)
{
    // The store holds a shortcut but no mark, so the first load replaces "LeftCmd+K" with
    // "RightCtrl", the form of the default dictate trigger.
    auto d = store({{ShortcutPreferences::dictateShortcutKey, QStringLiteral("LeftCmd+K")}});
    ShortcutPreferences first(d);
    EXPECT_EQ(first.dictateShortcut().rawValue, QStringLiteral("RightCtrl"));
    // Puts the same string back directly in the store. The mark now exists, so the next group
    // keeps "LeftCmd+K" instead of deriving again.
    d->set(ShortcutPreferences::dictateShortcutKey, QStringLiteral("LeftCmd+K"));
    EXPECT_EQ(ShortcutPreferences(d).dictateShortcut().rawValue, QStringLiteral("LeftCmd+K"));
}

// Launch at login reports what the login item service says after a request, not what was
// requested, so the switch cannot show a state that the system refused.
TEST(PreferenceGroups, InterfaceLoginItemFollowsTheSystem)
{
    auto loginItems = std::make_shared<InMemoryLoginItemService>();
    // The key is set to true although nothing is registered, so a getter that trusted the store
    // would answer true.
    auto d = store({{InterfacePreferences::launchAtLoginKey, true}});
    InterfacePreferences ui(d, loginItems);
    EXPECT_FALSE(ui.launchAtLogin()); // the stored key is never read
    ui.setLaunchAtLogin(true);
    EXPECT_TRUE(ui.launchAtLogin());
    EXPECT_EQ(loginItems->status(), LoginItemStatus::enabled);
    // A refused registration is not shown as done.
    loginItems->setFailing(true);
    // The service refuses the removal and stays enabled, so the getter still answers true.
    ui.setLaunchAtLogin(false);
    EXPECT_TRUE(ui.launchAtLogin());
    // Changes the service directly, as if the item had been removed outside the application; the
    // failed registration that follows then has to end in false.
    loginItems->setStatus(LoginItemStatus::notRegistered);
    ui.setLaunchAtLogin(true);
    EXPECT_FALSE(ui.launchAtLogin());
    // The store says true while the getter has just said false, which again shows that the two are
    // independent.
    EXPECT_EQ(d->optBool(InterfacePreferences::launchAtLoginKey), true);
}

// This group keeps no copy of the folder: the getter reads and checks the stored text each time,
// so a value changed in the store shows at once.
TEST(PreferenceGroups, OutputFolderReadsTheStoreOnEveryAccess)
{
    auto d = store();
    OutputPreferences out(d);
    QSignalSpy spy(&out, &OutputPreferences::outputDirectoryURLChanged);
    const QUrl folder = QUrl::fromLocalFile(QStringLiteral("/tmp/out put/"));
    out.setOutputDirectoryURL(folder);
    out.setOutputDirectoryURL(folder);
    // Here the signal fires on every set, even for the same folder, unlike the change signals of
    // the setters tested in the table above.
    EXPECT_EQ(spy.count(), 2);
    // The folder is stored as a full URL string with the space encoded as %20, not as a plain
    // path, so reading must parse it as a URL to get the space back.
    EXPECT_EQ(d->optString(OutputPreferences::outputDirectoryKey), QStringLiteral("file:///tmp/out%20put/"));
    EXPECT_EQ(out.outputDirectoryURL(), folder);
    // Written past the group, straight into the store. An empty string, a text without the file
    // scheme and a web address are no local folder, and each one gives the default instead of an
    // error.
    for (const QString &bad : {QString(), QStringLiteral("relative/folder"), QStringLiteral("https://example.com/")}) {
        d->set(OutputPreferences::outputDirectoryKey, bad);
        EXPECT_EQ(out.outputDirectoryURL(), OutputPreferences::defaultOutputDirectoryURL()) << bad.toStdString();
    }
}
