#pragma once
#include <QList>
#include <QString>
#include <optional>

namespace brintovale {

struct DictateSkillEntry {
    QString id;
    QString name;
};

// The preset Tab switches to: the entry after the active one, wrapping around.
// None with fewer than two entries or when the active one is not in the list.
std::optional<DictateSkillEntry> nextDictateSkill(const QList<DictateSkillEntry> &skillsInSortOrder,
                                                  const QString &activeSkillID);

} // namespace brintovale
