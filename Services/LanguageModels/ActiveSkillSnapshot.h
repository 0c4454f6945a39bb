#pragma once
#include "Models/AISkill.h"
#include "Services/LanguageModels/PostProcessModePolicy.h"

#include <QList>

namespace brintovale {

class AISkillManager;

// The presets and per-mode policies in force at one instant.
struct ActiveSkillSnapshot {
    AISkill activeDictateSkill;
    QList<AISkill> translateSkills;
    QList<AISkill> askAnythingSkills;
    bool rawASR = false;
    PostProcessModePolicy dictatePolicy;
    PostProcessModePolicy translatePolicy;
    PostProcessModePolicy askAnythingPolicy;
    QList<AISkill> dictateSkills;

    bool operator==(const ActiveSkillSnapshot &) const = default;

    static ActiveSkillSnapshot capture(const QList<AISkill> &skills);
    static ActiveSkillSnapshot capture(const AISkillManager &manager);
    // Re-derives rawASR and the policies from the active dictate preset.
    void deriveFromActiveDictateSkill();
};

} // namespace brintovale
