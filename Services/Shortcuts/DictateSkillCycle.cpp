#include "Services/Shortcuts/DictateSkillCycle.h"

namespace brintovale {

std::optional<DictateSkillEntry> nextDictateSkill(const QList<DictateSkillEntry> &list, const QString &activeSkillID)
{
    if (list.size() < 2) return std::nullopt;
    for (qsizetype i = 0; i < list.size(); ++i)
        if (list[i].id == activeSkillID) return list[(i + 1) % list.size()];
    return std::nullopt;
}

} // namespace brintovale
