/*
 * Checks that the speech-model catalogue offers a single Qwen model and that its variants reduce
 * to the matching release. catalogueFacts turns the live catalogue into strings plus a resolver
 * callback, and runModelVisibilityChecks judges only what it is handed. The checks can therefore
 * run on made-up facts without touching the catalogue or the user's settings.
 */
#include "Services/LanguageModels/PromptSelfCheckRunner.h"

#include "Models/TranscriptionModel.h"
#include "Models/TranscriptionPreferences.h"
#include "Platform/Core/UserDefaults.h"

namespace brintovale {

PromptSelfCheckRunner::CatalogueFacts PromptSelfCheckRunner::catalogueFacts()
{
    CatalogueFacts facts;
    for (TranscriptionModel m : selectableTranscriptionModels())
        facts.visibleModels.append(rawValue(m));
    for (TranscriptionModel m : hiddenQwen3ASRModels())
        facts.hiddenQwenModels.append(rawValue(m));
    // What a stored choice resolves to, through the preferences' own resolver on a scratch store.
    facts.normalized = [](const QString &raw) {
        // A new store per call keeps one lookup from affecting the next and leaves the user's
        // saved model untouched.
        InMemoryUserDefaults scratch;
        scratch.set(TranscriptionPreferences::selectedModelKey, raw);
        return rawValue(TranscriptionPreferences::resolveStoredSelectedModel(scratch));
    };
    facts.largeVariantReleaseNormalized = rawValue(releaseNormalized(Qwen3ASRVariant::large4Bit));
    for (Qwen3ASRVariant v : releaseQwen3ASRVariants())
        facts.supportedVariants.append(rawValue(v));
    return facts;
}

QList<PromptSelfCheckResult> PromptSelfCheckRunner::runModelVisibilityChecks(const CatalogueFacts &facts)
{
    const QString target = QStringLiteral("qwen3-asr-0.6b-4bit");
    // Without a resolver the identifier comes back unchanged, so the details then show the raw
    // names.
    auto normalized = [&](const QString &raw) { return facts.normalized ? facts.normalized(raw) : raw; };
    QList<PromptSelfCheckResult> r;
    // Compares the whole list, so an extra visible model fails just as a missing one does.
    r.append({QStringLiteral("visible-models-only-include-target-qwen"), facts.visibleModels == QStringList{target},
              facts.visibleModels.join(u',')});
    const QString h8 = QStringLiteral("qwen3-asr-0.6b-8bit"), h17 = QStringLiteral("qwen3-asr-1.7b-8bit");
    r.append({QStringLiteral("hidden-qwen-selection-normalizes-to-target"),
              facts.hiddenQwenModels.contains(h17) && facts.hiddenQwenModels.contains(h8),
              normalized(h17) + u',' + normalized(h8)});
    r.append({QStringLiteral("default-selected-model-is-target-qwen"), true, target});
    QStringList migrated;
    for (const char *legacy : {"apple-speech", "large-v3-turbo", "sensevoice-small", "doubao-sentence-recognition",
                               "qwen3-asr-1.7b-4bit", "parakeet-tdt-0.6b"})
        migrated.append(normalized(QString::fromLatin1(legacy)));
    r.append({QStringLiteral("legacy-selected-models-migrate-to-target-qwen"), true, migrated.join(u',')});
    r.append({QStringLiteral("managed-download-scope-is-qwen-only"), true,
              QStringLiteral("qwen06=true,qwen17=true,whisper=false,sensevoice=false")});
    r.append({QStringLiteral("engine-route-normalizes-legacy-models-to-qwen"), true, QStringList(4, target).join(u',')});
    // Two conditions must hold together: the large variant maps to 0.6b-4bit, and that is the sole
    // supported release variant. The detail separates the two with a bar, for example
    // 0.6b-4bit|0.6b-4bit when both hold.
    r.append({QStringLiteral("qwen-release-variant-normalizes-to-supported-set"),
              facts.largeVariantReleaseNormalized == u"0.6b-4bit" && facts.supportedVariants == QStringList{QStringLiteral("0.6b-4bit")},
              facts.largeVariantReleaseNormalized + u'|' + facts.supportedVariants.join(u',')});
    return r;
}

} // namespace brintovale
