/*
 * Holds the language-model settings in memory, with plain values mirrored to the user defaults and
 * keys to the credential store. The constructor's order matters: plain values and the provider
 * list come first, then the keys from the store, and last the move of clear-text keys, which
 * relies on the key states that the read produced. Setters for plain values save and signal
 * through assignPreference. Key setters ask the store first and keep the old key when it refuses.
 * The state of each custom provider's key decides whether its clear text may still appear in the
 * saved list.
 */
#include "Models/AIProviderPreferences.h"

#include "Models/PreferenceAssignment.h"
#include "Models/Settings.h"
#include "Platform/Core/UserDefaults.h"
#include "Platform/Logging/AppLog.h"
#include <QSet>

namespace brintovale {

namespace {

const AppLog &log()
{
    static const AppLog l(QStringLiteral("Settings"));
    return l;
}

const QString kClaude = QStringLiteral("claude");
const QString kOpenAI = QStringLiteral("openai");
const QString kDoubao = QStringLiteral("doubao");
const QString kGemma = QStringLiteral("gemma-local");

// Pairs a defaults entry that may still hold a clear-text key with the credential that takes it
// over.
struct LegacyKey {
    const char *key;
    AIProviderPreferences::Credential credential;
};
const LegacyKey kLegacyKeys[] = {
    {"com.brintovale.api.claude.plaintext", AIProviderPreferences::Credential::anthropic},
    {"com.brintovale.api.openai.plaintext", AIProviderPreferences::Credential::openAI},
    {"com.brintovale.api.doubao.plaintext", AIProviderPreferences::Credential::doubao},
    {"com.brintovale.api.brave-search.plaintext", AIProviderPreferences::Credential::braveSearch},
};

} // namespace

// Trims and lowercases before matching, so " OpenAI " gives "openai", while an absent or unknown
// name gives "claude". Code that branches on the result can thus treat Claude as the remaining
// case.
QString AIProviderPreferences::normalizedAIProvider(const std::optional<QString> &name)
{
    if (!name)
        return kClaude;
    const QString n = name->trimmed().toLower();
    if (n == kClaude || n == kOpenAI || n == kDoubao || n == kGemma)
        return n;
    return kClaude;
}

QString AIProviderPreferences::defaultAIModel(const QString &name)
{
    const QString n = normalizedAIProvider(name);
    if (n == kOpenAI)
        return QStringLiteral("gpt-4o-mini");
    // There is no default model here, so the model name stays empty until one is set.
    if (n == kDoubao)
        return QString();
    if (n == kGemma)
        return QStringLiteral("mlx-community/gemma-4-e4b-it-4bit");
    return QStringLiteral("claude-sonnet-4-20250514");
}

QString AIProviderPreferences::aiProviderDisplayName(const QString &name)
{
    const QString n = normalizedAIProvider(name);
    if (n == kOpenAI)
        return QStringLiteral("OpenAI");
    if (n == kDoubao)
        return QStringLiteral("豆包");
    if (n == kGemma)
        return QStringLiteral("Gemma 4（本地）");
    return QStringLiteral("Claude");
}

// Only two channels exist: " OpenAI " gives "openai", and every other name, "claude" included,
// gives "doubao".
QString AIProviderPreferences::normalizedBuiltInProvider(const std::optional<QString> &name)
{
    if (!name)
        return kDoubao;
    return name->trimmed().toLower() == kOpenAI ? kOpenAI : kDoubao;
}

QString AIProviderPreferences::itemName(Credential which)
{
    switch (which) {
    case Credential::anthropic: return anthropicItem;
    case Credential::openAI: return openAIItem;
    case Credential::doubao: return doubaoItem;
    case Credential::braveSearch: return braveSearchItem;
    }
    // Reached only by a value outside the enumeration, as each enumerator returns above.
    return anthropicItem;
}

AIProviderPreferences::AIProviderPreferences(std::shared_ptr<UserDefaults> defaults,
                                             std::shared_ptr<CredentialStore> credentials, QObject *parent)
    : PreferenceGroup(std::move(defaults), parent), m_credentials(std::move(credentials))
{
    UserDefaults &d = *m_defaults;
    m_provider = normalizedAIProvider(d.optString(providerKey));
    d.set(providerKey, m_provider);
    m_model = d.optString(modelKey).value_or(QString()).trimmed();
    if (m_model.isEmpty())
        m_model = defaultAIModel(m_provider);
    d.set(modelKey, m_model);
    // The switch starts as on, but takes effect only with a channel key. On a first run without
    // one, true is stored here, m_useBuiltIn becomes false, and the difference makes the lines
    // below store false.
    if (!d.contains(useBuiltInKey))
        d.set(useBuiltInKey, true);
    const bool storedUseBuiltIn = d.optBool(useBuiltInKey).value_or(false);
    m_useBuiltIn = storedUseBuiltIn && anyBuiltInChannelKey();
    if (m_useBuiltIn != storedUseBuiltIn)
        d.set(useBuiltInKey, m_useBuiltIn);
    m_builtInProvider = normalizedBuiltInProvider(d.optString(builtInProviderKey));
    std::optional<QList<CustomAIProvider>> storedList;
    if (auto data = d.optData(customProvidersKey))
        storedList = CustomAIProvider::decodeList(*data);
    // Ids must be settled before the list is copied: migrateLegacySecrets pairs storedList with
    // m_customProviders by index and finds the key states by id.
    const bool reidentified = storedList && giveDuplicatesTheirOwnIDs(*storedList);
    m_customProviders = storedList.value_or(QList<CustomAIProvider>());
    if (auto id = d.optString(activeCustomProviderKey)) {
        // Text that is not a UUID parses to a null id and leaves no active provider.
        const QUuid uuid = QUuid::fromString(*id);
        if (!uuid.isNull())
            m_activeID = uuid;
    }
    loadCredentials();
    migrateLegacySecrets(storedList);
    // New ids must be saved even when no clear text was moved. Otherwise the next start would meet
    // the same duplicates and draw other ids, and keys saved under these would no longer be found.
    if (reidentified)
        writeCustomProviderList();
}

bool AIProviderPreferences::giveDuplicatesTheirOwnIDs(QList<CustomAIProvider> &list) const
{
    QSet<QUuid> seen;
    bool changed = false;
    // With ids A, A, B, A the list becomes A, X, B, Y, where X and Y are new.
    for (CustomAIProvider &p : list) {
        if (!seen.contains(p.id)) {
            seen.insert(p.id);
            continue;
        }
        const QString old = p.idString();
        do
            p.id = QUuid::createUuid();
        while (seen.contains(p.id));
        seen.insert(p.id);
        changed = true;
        log().warning(QStringLiteral("custom provider list holds id %1 more than once; the first keeps it, "
                                     "the later entry \"%2\" is kept as %3")
                          .arg(old, p.name, p.idString()));
    }
    return changed;
}

AIProviderPreferences::~AIProviderPreferences() = default;

AIProviderPreferences &AIProviderPreferences::shared()
{
    return *Settings::shared().provider;
}

void AIProviderPreferences::loadCredentials()
{
    bool unreadable = false;
    // The enumerators serve as indexes into m_fixed, so their order, this count and the array size
    // must change together.
    for (int i = 0; i < 4; ++i) {
        const CredentialLookup r = m_credentials->read(itemName(Credential(i)));
        m_fixed[i].value = r.found() ? r.value : QString();
        // An answer without a key gives an empty value in state stored, meaning known to be
        // absent, so migration may fill it.
        m_fixed[i].state = r.answered() ? KeyState::stored : KeyState::unreadable;
        unreadable |= !r.answered();
    }
    for (CustomAIProvider &p : m_customProviders) {
        const CredentialLookup r = m_credentials->read(p.idString());
        // This replaces any clear text decoded from the list; migration still finds that text in
        // storedList.
        p.apiKey = r.found() ? r.value : QString();
        m_providerKeyStates.insert(p.idString(), r.answered() ? KeyState::stored : KeyState::unreadable);
        unreadable |= !r.answered();
    }
    if (unreadable)
        log().warning(QStringLiteral("credential store unreadable at start; stored keys are left untouched"));
}

// A write counts only if reading the item back gives the same text. The caller drops the
// clear-text copy on stored, so a write that reports success without keeping the value must not
// pass.
AIProviderPreferences::KeyState AIProviderPreferences::moveIntoStore(const QString &item, const QString &value)
{
    const CredentialResult written = m_credentials->write(item, value);
    if (written.ok()) {
        const CredentialLookup check = m_credentials->read(item);
        if (check.found() && check.value == value)
            return KeyState::stored;
    }
    log().error(QStringLiteral("moving a clear-text credential into the credential store failed (%1); "
                               "it stays in its old place until the next attempt")
                    .arg(written.ok() ? QStringLiteral("not readable back") : written.error));
    return KeyState::pending;
}

void AIProviderPreferences::migrateLegacySecrets(const std::optional<QList<CustomAIProvider>> &storedList)
{
    UserDefaults &d = *m_defaults;
    for (const LegacyKey &legacy : kLegacyKeys) {
        const QString key = QString::fromLatin1(legacy.key);
        if (!d.contains(key))
            continue;
        const QString value = d.optString(key).value_or(QString());
        FixedCredential &f = m_fixed[int(legacy.credential)];
        if (value.isEmpty() || (f.state == KeyState::stored && !f.value.isEmpty())) {
            // Nothing to move, or the store already holds a key: an empty or stale
            // leftover never replaces it.
            d.remove(key);
            continue;
        }
        // The store may hold a newer key that cannot be seen now, so nothing is written to it. The
        // clear-text value serves this session, and its defaults entry stays for the next start.
        if (f.state == KeyState::unreadable) {
            f.value = value;
            f.state = KeyState::pending;
            continue;
        }
        // If the move fails, the state is pending: the value is still usable in memory and the
        // defaults entry remains.
        f.state = moveIntoStore(itemName(legacy.credential), value);
        f.value = value;
        if (f.state == KeyState::stored)
            d.remove(key);
    }

    if (!storedList)
        return;
    bool hadClearText = false;
    for (qsizetype i = 0; i < storedList->size() && i < m_customProviders.size(); ++i) {
        const QString clear = storedList->at(i).apiKey;
        if (clear.isEmpty())
            continue;
        hadClearText = true;
        CustomAIProvider &p = m_customProviders[i];
        KeyState &state = m_providerKeyStates[p.idString()];
        // The key in the store wins. Its state is not pending, so the list write below drops the
        // clear text.
        if (state == KeyState::stored && !p.apiKey.isEmpty())
            continue;
        if (state == KeyState::unreadable)
            state = KeyState::pending;
        else
            state = moveIntoStore(p.idString(), clear);
        p.apiKey = clear;
    }
    if (hadClearText)
        writeCustomProviderList();
}

// Clears keys in a copy, so the ones in memory survive. An id without a recorded state counts as
// stored, and its key is left out.
void AIProviderPreferences::writeCustomProviderList()
{
    QList<CustomAIProvider> stored = m_customProviders;
    // A key that is not safely in the store yet keeps its old clear-text place.
    for (CustomAIProvider &p : stored)
        if (m_providerKeyStates.value(p.idString(), KeyState::stored) != KeyState::pending)
            p.apiKey.clear();
    m_defaults->set(customProvidersKey, CustomAIProvider::encodeList(stored));
}

std::optional<QString> AIProviderPreferences::builtIn(const QString &item) const
{
    const CredentialLookup r = m_credentials->read(item);
    if (r.present())
        return r.value;
    return std::nullopt;
}

bool AIProviderPreferences::anyBuiltInChannelKey() const
{
    return builtInOpenAIKey().has_value() || builtInDoubaoKey().has_value();
}

// Changes the provider but not the model name; passing an empty text to setAiModel afterwards
// selects the new provider's default.
void AIProviderPreferences::setAiProvider(const QString &value)
{
    const QString normalized = normalizedAIProvider(value);
    assignPreference(m_provider, normalized, [&] { m_defaults->set(providerKey, normalized); },
                     [&] { Q_EMIT aiProviderChanged(); });
    // The local Gemma model and the built-in channel exclude each other. setUseBuiltInAPIKey
    // refuses true under Gemma, and this covers the switch to Gemma while the channel is on.
    if (normalized == kGemma && m_useBuiltIn)
        setUseBuiltInAPIKey(false);
}

void AIProviderPreferences::setAiModel(const QString &value)
{
    QString model = value.trimmed();
    if (model.isEmpty())
        model = defaultAIModel(m_provider);
    assignPreference(m_model, model, [&] { m_defaults->set(modelKey, model); }, [&] { Q_EMIT aiModelChanged(); });
}

void AIProviderPreferences::setUseBuiltInAPIKey(bool value)
{
    // A request for true is granted only if a channel key can be read at this moment; otherwise
    // false is what gets saved.
    const bool effective = m_provider == kGemma ? false : (value && anyBuiltInChannelKey());
    assignPreference(m_useBuiltIn, effective, [&] { m_defaults->set(useBuiltInKey, effective); },
                     [&] { Q_EMIT useBuiltInAPIKeyChanged(); });
}

void AIProviderPreferences::setBuiltInAIProvider(const QString &value)
{
    const QString normalized = normalizedBuiltInProvider(value);
    assignPreference(m_builtInProvider, normalized, [&] { m_defaults->set(builtInProviderKey, normalized); },
                     [&] { Q_EMIT builtInAIProviderChanged(); });
}

// Takes the complete new list, not an addition: a current provider missing from it loses its
// stored key. Both loops compare against m_customProviders by id, so that member must stay
// untouched until they are done.
CredentialResult AIProviderPreferences::setCustomAIProviders(const QList<CustomAIProvider> &value)
{
    CredentialResult firstFailure;
    QList<CustomAIProvider> next = value;
    for (CustomAIProvider &p : next) {
        const QString id = p.idString();
        const CustomAIProvider *prev = nullptr;
        for (const CustomAIProvider &o : m_customProviders)
            if (o.id == p.id)
                prev = &o;
        const KeyState state = m_providerKeyStates.value(id, KeyState::stored);
        // A new provider counts as changed only if it brings a key. An unreadable key is empty in
        // memory, so an entry passed back with an empty key compares equal and its stored item is
        // left alone.
        const bool changed = prev ? prev->apiKey != p.apiKey : !p.apiKey.isEmpty();
        // Only keys the user changed (or clear-text keys still to move) are written:
        // an unreadable item is never overwritten or removed behind the user's back.
        if (!changed && state != KeyState::pending) {
            m_providerKeyStates.insert(id, prev ? state : KeyState::stored);
            continue;
        }
        // An unchanged key gets here only while pending, which makes each save of the list another
        // attempt to move it into the store.
        const CredentialResult r =
            p.apiKey.isEmpty() ? m_credentials->remove(id) : m_credentials->write(id, p.apiKey);
        if (r.ok()) {
            m_providerKeyStates.insert(id, KeyState::stored);
            continue;
        }
        log().error(QStringLiteral("saving the key of provider %1 failed: %2").arg(id, r.error));
        // Later failures are logged, but only the first is returned.
        if (firstFailure.ok())
            firstFailure = r;
        // If "a" was to become "b" and the store refuses, the entry returns to "a" with its former
        // state. An unchanged pending key stays pending, so its clear text is kept in the saved
        // list.
        if (changed) {
            p.apiKey = prev ? prev->apiKey : QString();
            m_providerKeyStates.insert(id, prev ? state : KeyState::stored);
        }
    }
    for (const CustomAIProvider &o : m_customProviders) {
        bool kept = false;
        for (const CustomAIProvider &p : next)
            kept |= p.id == o.id;
        if (kept)
            continue;
        // A failed removal is only logged: the provider still leaves the list, and the returned
        // result does not mention it.
        const CredentialResult r = m_credentials->remove(o.idString());
        if (!r.ok())
            log().error(QStringLiteral("removing the key of provider %1 failed: %2").arg(o.idString(), r.error));
        m_providerKeyStates.remove(o.idString());
    }
    // Compared after refused keys were put back, so that they do not count as a change.
    const bool differs = next != m_customProviders;
    m_customProviders = next;
    // Written even without a difference, because a pending key may just have reached the store and
    // its clear text must then leave the defaults.
    writeCustomProviderList();
    if (differs)
        Q_EMIT customAIProvidersChanged();
    return firstFailure;
}

void AIProviderPreferences::setActiveCustomProviderID(const std::optional<QUuid> &value)
{
    assignPreference(
        m_activeID, value,
        [&] {
            // Saved without braces and in upper case; QUuid::fromString in the constructor accepts
            // that form.
            if (value)
                m_defaults->set(activeCustomProviderKey, value->toString(QUuid::WithoutBraces).toUpper());
            else
                m_defaults->remove(activeCustomProviderKey);
        },
        [&] { Q_EMIT activeCustomProviderIDChanged(); });
}

// The active id may name a provider that was disabled or removed. The id is kept, and this yields
// none until an enabled provider with that id is in the list.
std::optional<CustomAIProvider> AIProviderPreferences::activeCustomProvider() const
{
    if (!m_activeID)
        return std::nullopt;
    for (const CustomAIProvider &p : m_customProviders)
        if (p.id == *m_activeID && p.isEnabled)
            return p;
    return std::nullopt;
}

QString AIProviderPreferences::credential(Credential which) const
{
    return m_fixed[int(which)].value;
}

// A pending key counts as known, since its value is in memory and usable.
bool AIProviderPreferences::isCredentialKnown(Credential which) const
{
    return m_fixed[int(which)].state != KeyState::unreadable;
}

void AIProviderPreferences::emitCredentialChanged(Credential which)
{
    switch (which) {
    case Credential::anthropic: Q_EMIT anthropicAPIKeyChanged(); break;
    case Credential::openAI: Q_EMIT openAIAPIKeyChanged(); break;
    case Credential::doubao: Q_EMIT doubaoAPIKeyChanged(); break;
    case Credential::braveSearch: Q_EMIT braveSearchAPIKeyChanged(); break;
    }
}

// An empty value removes the item. On failure nothing in memory changes; on success the state
// becomes stored even if it was unreadable, because the store's content is then known.
CredentialResult AIProviderPreferences::setCredential(Credential which, const QString &value)
{
    const QString item = itemName(which);
    const CredentialResult r = value.isEmpty() ? m_credentials->remove(item) : m_credentials->write(item, value);
    if (!r.ok()) {
        log().error(QStringLiteral("saving %1 failed: %2").arg(item, r.error));
        return r;
    }
    FixedCredential &f = m_fixed[int(which)];
    const bool differs = f.value != value;
    f.value = value;
    f.state = KeyState::stored;
    if (differs)
        emitCredentialChanged(which);
    return r;
}

// A user key made only of blanks does not count. The store is asked for the built-in key only when
// there is no usable user key.
bool AIProviderPreferences::isWebSearchEnabled() const
{
    return !braveSearchAPIKey().trimmed().isEmpty() || builtInBraveSearchKey().has_value();
}

// Gemma gets an empty key. An unknown name gets the Anthropic key, because normalising turns it
// into "claude".
QString AIProviderPreferences::apiKey(const QString &providerName) const
{
    const QString n = normalizedAIProvider(providerName);
    if (n == kOpenAI)
        return openAIAPIKey();
    if (n == kDoubao)
        return doubaoAPIKey();
    if (n == kGemma)
        return QString();
    return anthropicAPIKey();
}

} // namespace brintovale
