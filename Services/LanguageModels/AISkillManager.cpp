/*
 * Holds the list of AI skills, keeps it in user defaults and settles which one is on for dictation
 * and for translation. Construction first brings the stored dictation settings into agreement,
 * then loads the list, merges it with the built-in skills and fixes the selections. Later changes
 * replace the list through setSkills, which announces them, and are saved in a separate step. The
 * dictation choice is stored as an enabled flag, as the active ID and as derived raw or
 * post-processing settings, so selecting a skill has to update all three.
 */
#include "Services/LanguageModels/AISkillManager.h"

#include "Models/PostProcessingPreferences.h"
#include "Platform/Core/UserDefaults.h"

#include <algorithm>

namespace brintovale {

AISkillManager::AISkillManager(std::shared_ptr<UserDefaults> defaults, std::optional<PostProcessingSink> postProcessing,
                               QObject *parent)
    : QObject(parent), m_defaults(std::move(defaults)), m_postProcessing(std::move(postProcessing))
{
    const UserDefaults::Batch batch(*m_defaults);
    // Has to come before loadSkills, which reads the active ID written here.
    migrateDictateSkillDefaults(*m_defaults);
    loadSkills();
}

AISkillManager &AISkillManager::shared()
{
    // The shared manager writes through the shared preference group, which the
    // dictation session reads; writing only the store would leave the group stale.
    static AISkillManager *manager = new AISkillManager(
        UserDefaults::standard(), PostProcessingSink::into([]() -> PostProcessingPreferences & { return PostProcessingPreferences::shared(); }));
    return *manager;
}

// Changes memory and signals only; callers save. An equal list gives no signal, so the chained
// calls in loadSkills announce only real changes.
void AISkillManager::setSkills(const QList<AISkill> &skills)
{
    if (skills == m_skills)
        return;
    m_skills = skills;
    Q_EMIT skillsChanged();
}

QList<AISkill> AISkillManager::skills(DictationMode mode) const
{
    QList<AISkill> out;
    for (const auto &s : m_skills)
        if (s.mode == mode)
            out.append(s);
    // Stable, so skills with equal sortOrder stay in list order.
    std::stable_sort(out.begin(), out.end(), [](const AISkill &a, const AISkill &b) { return a.sortOrder < b.sortOrder; });
    return out;
}

const QSet<QUuid> &AISkillManager::legacyDictateSkillIDs()
{
    static const QSet<QUuid> ids{AISkill::dictateUnifiedBuiltInID, AISkill::dictateFaithfulBuiltInID};
    return ids;
}

// A missing key, unparsable text and the null UUID all count as no choice; QUuid::fromString
// returns a null UUID for text it cannot parse.
std::optional<QUuid> AISkillManager::persistedDictateSkillID() const
{
    const auto text = m_defaults->optString(activeDictateSkillIDKey);
    if (!text)
        return std::nullopt;
    const QUuid id = QUuid::fromString(*text);
    if (id.isNull())
        return std::nullopt;
    return id;
}

void AISkillManager::migrateDictateSkillDefaults(UserDefaults &defaults)
{
    // Runs at each construction and switches this on whatever was stored before.
    defaults.set(enableTranslatePostProcessingKey, true);
    std::optional<QUuid> persisted;
    if (const auto text = defaults.optString(activeDictateSkillIDKey)) {
        const QUuid id = QUuid::fromString(*text);
        if (!id.isNull())
            persisted = id;
    }
    // A valid stored ID outranks the stored mode, which is rewritten to fit: the refine ID with
    // mode "raw" ends as "postprocessing" with post-processing on. Without an ID, "raw" selects
    // the raw skill and turns post-processing off.
    const QUuid resolved = resolvedDictateSkillID(persisted, defaults.optString(asrProcessingModeKey));
    defaults.set(activeDictateSkillIDKey, AISkill::canonicalText(resolved));
    const bool raw = resolved == AISkill::dictateRawASRBuiltInID;
    defaults.set(enableDictatePostProcessingKey, !raw);
    defaults.set(asrProcessingModeKey, raw ? QStringLiteral("raw") : QStringLiteral("postprocessing"));
}

// An absent mode compares unequal to "raw" and so leads to the refine skill. An ID outside the
// legacy set passes unchanged, even if no skill carries it.
QUuid AISkillManager::resolvedDictateSkillID(const std::optional<QUuid> &persistedID,
                                             const std::optional<QString> &storedModeRawValue)
{
    if (!persistedID)
        return storedModeRawValue == QStringLiteral("raw") ? AISkill::dictateRawASRBuiltInID : AISkill::dictateRefineBuiltInID;
    if (legacyDictateSkillIDs().contains(*persistedID))
        return AISkill::dictateRefineBuiltInID;
    return *persistedID;
}

void AISkillManager::loadSkills()
{
    // Both reads are needed to tell an empty key, which means a first start, from a value that
    // does not come out as bytes, which goes to the backup key.
    const std::optional<QVariant> stored = m_defaults->object(storageKey);
    const std::optional<QByteArray> data = m_defaults->optData(storageKey);
    QList<AISkill> list = AISkill::allBuiltIn();
    bool decodedAll = false;
    if (data) {
        bool complete = false;
        const QList<AISkill> decoded = AISkill::decodeEachElement(*data, &complete);
        if (complete) {
            decodedAll = true;
            list = mergedSkills(decoded);
        } else {
            // Keep the stored bytes aside before anything can overwrite them, and go on
            // with every preset that did decode.
            m_defaults->set(backupKey, *data);
            list = mergedSkills(decoded);
        }
    } else if (stored) {
        m_defaults->set(backupKey, *stored);
    }
    setSkills(list);
    // The stored active ID overrides the enabled flags saved in the list. The translation step
    // after it gets no ID, so there the flags decide.
    setSkills(resolvedDictateSelection(m_skills, persistedDictateSkillID()));
    setSkills(normalizedTranslationSkills(m_skills, std::nullopt));
    // After an incomplete decode the stored value is left alone until a later edit saves the list;
    // the backup key then still holds the copy.
    if (!stored || decodedAll)
        saveSkills();
}

void AISkillManager::saveSkills()
{
    m_defaults->set(storageKey, AISkill::encodeList(m_skills));
}

// Drops saved built-ins whose ID is no longer among the built-in skills, keeps the user's own, and
// appends built-ins that the saved list lacks.
QList<AISkill> AISkillManager::mergedSkills(const QList<AISkill> &saved)
{
    QSet<QUuid> builtInIDs;
    for (const auto &b : AISkill::allBuiltIn())
        builtInIDs.insert(b.id);
    QList<AISkill> kept;
    for (const auto &s : saved)
        if (!s.isBuiltIn || builtInIDs.contains(s.id))
            kept.append(s);
    for (const auto &b : AISkill::allBuiltIn()) {
        auto it = std::find_if(kept.begin(), kept.end(), [&](const AISkill &s) { return s.id == b.id; });
        if (it == kept.end()) {
            kept.append(b);
            continue;
        }
        // Texts and order follow the program while the saved enabled flag stays, except for
        // askAnything, whose flag is reset on each merge.
        it->name = b.name;
        it->description = b.description;
        it->systemPrompt = b.systemPrompt;
        it->sortOrder = b.sortOrder;
        if (b.mode == DictationMode::askAnything)
            it->isEnabled = b.isEnabled;
    }
    return kept;
}

QList<AISkill> AISkillManager::resolvedDictateSelection(QList<AISkill> skills, const std::optional<QUuid> &persistedID)
{
    if (!persistedID)
        return skills;
    const bool present = std::any_of(skills.begin(), skills.end(), [&](const AISkill &s) {
        return s.id == *persistedID && s.mode == DictationMode::dictate;
    });
    // Without this return an ID that matches no dictate skill would switch them all off in the
    // loop below.
    if (!present)
        return skills;
    for (auto &s : skills)
        if (s.mode == DictationMode::dictate)
            s.isEnabled = s.id == *persistedID;
    return skills;
}

// Chooses the given ID if it is a translation skill, else the first enabled one by sortOrder, else
// the unified built-in, else the lowest sortOrder. With no ID and two enabled at orders 2 and 5,
// the one at 2 stays on. Only the copy is sorted; the list keeps its order.
QList<AISkill> AISkillManager::normalizedTranslationSkills(QList<AISkill> skills, const std::optional<QUuid> &selectedID)
{
    QList<AISkill> translate;
    for (const auto &s : skills)
        if (s.mode == DictationMode::translate)
            translate.append(s);
    std::stable_sort(translate.begin(), translate.end(),
                     [](const AISkill &a, const AISkill &b) { return a.sortOrder < b.sortOrder; });
    if (translate.isEmpty())
        return skills;
    std::optional<QUuid> chosen;
    if (selectedID && std::any_of(translate.begin(), translate.end(), [&](const AISkill &s) { return s.id == *selectedID; }))
        chosen = selectedID;
    if (!chosen) {
        for (const auto &s : translate)
            if (s.isEnabled) {
                chosen = s.id;
                break;
            }
    }
    if (!chosen && std::any_of(translate.begin(), translate.end(),
                               [](const AISkill &s) { return s.id == AISkill::translateUnifiedBuiltInID; }))
        chosen = AISkill::translateUnifiedBuiltInID;
    if (!chosen)
        chosen = translate.first().id;
    for (auto &s : skills)
        if (s.mode == DictationMode::translate)
            s.isEnabled = s.id == *chosen;
    return skills;
}

// Writes the active ID along with the flags because loadSkills trusts the ID over them. The
// derived settings are not touched here; addSkill, updateSkill and deleteSkill call
// writeThroughDerivedViews right afterwards.
void AISkillManager::applyDictateSkillSelection(const QUuid &id)
{
    const bool present = std::any_of(m_skills.begin(), m_skills.end(),
                                     [&](const AISkill &s) { return s.id == id && s.mode == DictationMode::dictate; });
    if (!present)
        return;
    QList<AISkill> list = m_skills;
    for (auto &s : list)
        if (s.mode == DictationMode::dictate)
            s.isEnabled = s.id == id;
    setSkills(list);
    m_defaults->set(activeDictateSkillIDKey, AISkill::canonicalText(id));
    saveSkills();
}

// Both callbacks hold a copy of the group function and call it at each write, so the group is not
// fetched when the sink is built.
AISkillManager::PostProcessingSink AISkillManager::PostProcessingSink::into(std::function<PostProcessingPreferences &()> group)
{
    PostProcessingSink sink;
    sink.setASRProcessingRaw = [group](bool raw) {
        PostProcessingPreferences &prefs = group();
        prefs.setAsrProcessingMode(raw ? ASRProcessingMode::raw : ASRProcessingMode::postprocessing);
        prefs.defaults()->set(asrProcessingModeKey, raw ? QStringLiteral("raw") : QStringLiteral("postprocessing"));
    };
    sink.setEnableDictatePostProcessing = [group](bool enabled) { group().setEnableDictatePostProcessing(enabled); };
    return sink;
}

void AISkillManager::writeThroughDerivedViews(const QUuid &skillID)
{
    const bool raw = skillID == AISkill::dictateRawASRBuiltInID;
    // With a sink the store is not written directly. Either callback may be empty, and calling an
    // empty std::function would throw.
    if (m_postProcessing) {
        if (m_postProcessing->setASRProcessingRaw)
            m_postProcessing->setASRProcessingRaw(raw);
        if (m_postProcessing->setEnableDictatePostProcessing)
            m_postProcessing->setEnableDictatePostProcessing(!raw);
        return;
    }
    m_defaults->set(asrProcessingModeKey, raw ? QStringLiteral("raw") : QStringLiteral("postprocessing"));
    m_defaults->set(enableDictatePostProcessingKey, !raw);
}

void AISkillManager::addSkill(const AISkill &skill)
{
    QList<AISkill> list = m_skills;
    list.append(skill);
    // The skill must be in the list before it is selected, because both selecting methods ignore
    // an ID they cannot find. A translation skill is selected even if it arrives disabled; a
    // dictate skill has to arrive enabled.
    setSkills(list);
    if (skill.mode == DictationMode::translate) {
        selectTranslationSkill(skill.id);
    } else if (skill.mode == DictationMode::dictate && skill.isEnabled) {
        applyDictateSkillSelection(skill.id);
        writeThroughDerivedViews(skill.id);
    } else {
        saveSkills();
    }
}

void AISkillManager::updateSkill(const AISkill &skill)
{
    auto it = std::find_if(m_skills.begin(), m_skills.end(), [&](const AISkill &s) { return s.id == skill.id; });
    if (it == m_skills.end())
        return;
    QList<AISkill> list = m_skills;
    list[std::distance(m_skills.begin(), it)] = skill;
    setSkills(list);
    if (skill.mode == DictationMode::translate && skill.isEnabled) {
        selectTranslationSkill(skill.id);
    } else if (skill.mode == DictationMode::translate) {
        // Normalizing without an ID picks a replacement, so the translation mode is not left
        // without an enabled skill. The unified built-in can come straight back on if no other is
        // enabled.
        setSkills(normalizedTranslationSkills(m_skills, std::nullopt));
        saveSkills();
    } else if (skill.mode == DictationMode::dictate && skill.isEnabled) {
        applyDictateSkillSelection(skill.id);
        writeThroughDerivedViews(skill.id);
    } else {
        saveSkills();
    }
}

void AISkillManager::deleteSkill(const AISkill &skill)
{
    if (skill.isBuiltIn)
        return;
    QList<AISkill> list = m_skills;
    list.removeIf([&](const AISkill &s) { return s.id == skill.id; });
    setSkills(list);
    // The fallback to the refine skill depends on the enabled flag of the skill passed in, not of
    // the one in the list.
    if (skill.mode == DictationMode::dictate && skill.isEnabled) {
        applyDictateSkillSelection(AISkill::dictateRefineBuiltInID);
        writeThroughDerivedViews(AISkill::dictateRefineBuiltInID);
    } else {
        // Moves the translation choice on if the deleted skill held it; otherwise the list stays
        // equal and no second signal follows.
        setSkills(normalizedTranslationSkills(m_skills, std::nullopt));
        saveSkills();
    }
}

void AISkillManager::selectTranslationSkill(const QUuid &id)
{
    const bool present = std::any_of(m_skills.begin(), m_skills.end(),
                                     [&](const AISkill &s) { return s.id == id && s.mode == DictationMode::translate; });
    // Without this return, normalization would answer an unknown ID with a fallback choice, and
    // that would be saved.
    if (!present)
        return;
    setSkills(normalizedTranslationSkills(m_skills, id));
    saveSkills();
}

} // namespace brintovale
