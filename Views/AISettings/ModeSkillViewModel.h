#pragma once
#include "Models/AISkill.h"
#include "Models/DictationMode.h"

#include <QObject>
#include <QVariantList>
#include <functional>

namespace brintovale {

class AISkillManager;
class PostProcessingPreferences;

// The prompt list of one mode: one row per prompt, exactly one active; adding,
// editing and deleting custom prompts through the two sheets. The list and its
// storage are the prompt manager's.
class ModeSkillViewModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString mode READ modeName CONSTANT)
    Q_PROPERTY(QVariantList rows READ rows NOTIFY rowsChanged)
    Q_PROPERTY(QVariantMap sheet READ sheet NOTIFY sheetChanged)
public:
    ModeSkillViewModel(DictationMode mode, AISkillManager &manager, QObject *parent = nullptr);

    QString modeName() const { return rawValue(m_mode); }
    QVariantList rows() const;
    QVariantMap sheet() const;

    static QString rowTitle(const AISkill &skill);
    static QString promptDescription(const AISkill &skill, DictationMode mode);
    // Save is possible once the name (spaces and tabs trimmed) and the prompt (all
    // white space trimmed) hold text.
    static bool isFormValid(const QString &name, const QString &systemPrompt);
    static QString trimSpacesAndTabs(const QString &s);
    // The largest editor height the screen allows: min(maximum, visible height - 430), at least 150.
    static int effectiveEditorMaximum(std::optional<int> visibleScreenHeight, int maximumHeight = 320);

    Q_INVOKABLE void choose(const QString &id);
    Q_INVOKABLE void openAddSheet();
    Q_INVOKABLE void openDetail(const QString &id);
    Q_INVOKABLE void closeSheet();
    Q_INVOKABLE void saveSheet(const QString &name, const QString &description, const QString &systemPrompt);
    Q_INVOKABLE void requestDelete();
    Q_INVOKABLE void cancelDelete();
    Q_INVOKABLE void confirmDelete();

Q_SIGNALS:
    void rowsChanged();
    void sheetChanged();

private:
    DictationMode m_mode;
    AISkillManager &m_manager;
    bool m_adding = false;
    std::optional<AISkill> m_selected;
    bool m_deleteConfirm = false;
};

// The rewrite style page's examples, chosen by the interface language.
class SmartRewriteExamples {
public:
    static QString codeSwitchingBefore(bool english);
    static QString codeSwitchingAfter(bool english);
    static QString structureBefore(bool english);
    static QString structureAfter(const QString &level, bool english);
};

} // namespace brintovale
