#include "Services/LanguageModels/ActiveSkillSnapshot.h"

#include "Services/LanguageModels/AISkillManager.h"

#include <algorithm>

namespace brintovale {

namespace {
QList<AISkill> sortedByOrder(QList<AISkill> list)
{
    std::stable_sort(list.begin(), list.end(), [](const AISkill &a, const AISkill &b) { return a.sortOrder < b.sortOrder; });
    return list;
}
} // namespace

ActiveSkillSnapshot ActiveSkillSnapshot::capture(const QList<AISkill> &skills)
{
    ActiveSkillSnapshot s;
    s.activeDictateSkill = AISkill::builtInDictateRefine();
    for (const auto &skill : skills) {
        if (skill.mode == DictationMode::dictate && skill.isEnabled) {
            s.activeDictateSkill = skill;
            break;
        }
    }
    QList<AISkill> dictate, translate, ask;
    for (const auto &skill : skills) {
        if (skill.mode == DictationMode::dictate)
            dictate.append(skill);
        else if (skill.mode == DictationMode::translate && skill.isEnabled)
            translate.append(skill);
        else if (skill.mode == DictationMode::askAnything && skill.isEnabled)
            ask.append(skill);
    }
    s.dictateSkills = sortedByOrder(dictate);
    s.translateSkills = translate.isEmpty() ? QList<AISkill>{AISkill::builtInTranslateUnified()} : sortedByOrder(translate);
    s.askAnythingSkills = ask.isEmpty() ? QList<AISkill>{AISkill::builtInAskAnything()} : sortedByOrder(ask);
    s.deriveFromActiveDictateSkill();
    return s;
}

ActiveSkillSnapshot ActiveSkillSnapshot::capture(const AISkillManager &manager)
{
    return capture(manager.skills());
}

void ActiveSkillSnapshot::deriveFromActiveDictateSkill()
{
    rawASR = activeDictateSkill.id == AISkill::dictateRawASRBuiltInID;
    dictatePolicy = PostProcessModePolicy{!rawASR, std::nullopt, std::nullopt};
    if (!rawASR && activeDictateSkill.id == AISkill::dictateRefineBuiltInID) {
        dictatePolicy.skipShortAudioBelow = 5.0;
        dictatePolicy.skipShortTextBelow = 20;
    }
    translatePolicy = PostProcessModePolicy{};
    askAnythingPolicy = PostProcessModePolicy{};
}

} // namespace brintovale
