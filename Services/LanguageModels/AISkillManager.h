#pragma once
#include "Models/AISkill.h"

#include <QList>
#include <QObject>
#include <QSet>
#include <functional>
#include <memory>
#include <optional>

namespace brintovale {

class PostProcessingPreferences;
class UserDefaults;

// Keeps the user's prompt presets in user defaults, merges the built-in presets in,
// and keeps exactly one dictate and one translate preset enabled. Main thread only.
class AISkillManager : public QObject {
    Q_OBJECT
public:
    static inline const QString storageKey = QStringLiteral("com.brintovale.aiSkills");
    // Where the bytes of a stored list that did not fully decode are kept, so no
    // later save loses the user's presets.
    static inline const QString backupKey = QStringLiteral("com.brintovale.aiSkills.undecodableBackup");
    static inline const QString activeDictateSkillIDKey = QStringLiteral("com.brintovale.activeDictateSkillID");
    static inline const QString asrProcessingModeKey = QStringLiteral("com.brintovale.asrProcessingMode");
    static inline const QString enableDictatePostProcessingKey = QStringLiteral("com.brintovale.enableDictatePostProcessing");
    static inline const QString enableTranslatePostProcessingKey = QStringLiteral("com.brintovale.enableTranslatePostProcessing");

    // Mirrors the dictate choice into the post-processing preferences. Absent: the
    // two keys are written to the manager's own store.
    struct PostProcessingSink {
        std::function<void(bool raw)> setASRProcessingRaw;
        std::function<void(bool enabled)> setEnableDictatePostProcessing;

        // Into a live preference group: its in-memory mode, its stored mode key and
        // its dictate switch, so its readers never see a stale value. The group is
        // looked up at each call.
        static PostProcessingSink into(std::function<PostProcessingPreferences &()> group);
    };

    explicit AISkillManager(std::shared_ptr<UserDefaults> defaults, std::optional<PostProcessingSink> postProcessing = {},
                            QObject *parent = nullptr);
    static AISkillManager &shared();

    const QList<AISkill> &skills() const { return m_skills; }
    void setSkills(const QList<AISkill> &skills);
    QList<AISkill> skills(DictationMode mode) const;

    void loadSkills();
    void saveSkills();
    void addSkill(const AISkill &skill);
    void updateSkill(const AISkill &skill);
    void deleteSkill(const AISkill &skill);
    void selectTranslationSkill(const QUuid &id);
    void applyDictateSkillSelection(const QUuid &id);
    void writeThroughDerivedViews(const QUuid &skillID);
    std::optional<QUuid> persistedDictateSkillID() const;

    static const QSet<QUuid> &legacyDictateSkillIDs();
    static void migrateDictateSkillDefaults(UserDefaults &defaults);
    static QUuid resolvedDictateSkillID(const std::optional<QUuid> &persistedID, const std::optional<QString> &storedModeRawValue);
    static QList<AISkill> mergedSkills(const QList<AISkill> &saved);
    static QList<AISkill> resolvedDictateSelection(QList<AISkill> skills, const std::optional<QUuid> &persistedID);
    static QList<AISkill> normalizedTranslationSkills(QList<AISkill> skills, const std::optional<QUuid> &selectedID);

Q_SIGNALS:
    void skillsChanged();

private:
    std::shared_ptr<UserDefaults> m_defaults;
    std::optional<PostProcessingSink> m_postProcessing;
    QList<AISkill> m_skills;
};

} // namespace brintovale
