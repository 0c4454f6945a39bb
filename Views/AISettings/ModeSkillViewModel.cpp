#include "Views/AISettings/ModeSkillViewModel.h"

#include "Models/L10n.h"
#include "Services/LanguageModels/AISkillManager.h"

#include <QGuiApplication>
#include <QScreen>

namespace brintovale {

namespace {
QString modeSkillTr(const QString &key) { return L10n::translated(key); }
bool isSpaceOrTab(QChar c) { return c == QLatin1Char('\t') || c.category() == QChar::Separator_Space; }
} // namespace

ModeSkillViewModel::ModeSkillViewModel(DictationMode mode, AISkillManager &manager, QObject *parent)
    : QObject(parent), m_mode(mode), m_manager(manager)
{
    connect(&manager, &AISkillManager::skillsChanged, this, &ModeSkillViewModel::rowsChanged);
}

QString ModeSkillViewModel::trimSpacesAndTabs(const QString &s)
{
    qsizetype b = 0, e = s.size();
    while (b < e && isSpaceOrTab(s.at(b)))
        ++b;
    while (e > b && isSpaceOrTab(s.at(e - 1)))
        --e;
    return s.mid(b, e - b);
}

bool ModeSkillViewModel::isFormValid(const QString &name, const QString &systemPrompt)
{
    return !trimSpacesAndTabs(name).isEmpty() && !systemPrompt.trimmed().isEmpty();
}

int ModeSkillViewModel::effectiveEditorMaximum(std::optional<int> visibleScreenHeight, int maximumHeight)
{
    const int cap = visibleScreenHeight ? qMin(maximumHeight, *visibleScreenHeight - 430) : qMin(maximumHeight, 338);
    return qMax(150, cap);
}

QString ModeSkillViewModel::rowTitle(const AISkill &skill)
{
    if (skill.isBuiltIn && skill.id == AISkill::dictateRawASRBuiltInID)
        return L10n::translated(skill.name);
    if (skill.isBuiltIn)
        return modeSkillTr(QStringLiteral("默认"));
    return skill.name;
}

QString ModeSkillViewModel::promptDescription(const AISkill &skill, DictationMode mode)
{
    if (skill.isBuiltIn && skill.id == AISkill::dictateRawASRBuiltInID)
        return modeSkillTr(QStringLiteral("保留原始转写，不进行 AI 处理。"));
    if (skill.isBuiltIn && mode == DictationMode::translate)
        return modeSkillTr(QStringLiteral("自然地翻译成目标语言。"));
    if (skill.isBuiltIn)
        return modeSkillTr(QStringLiteral("将口述内容整理成清晰、有条理的文本。"));
    return skill.description;
}

QVariantList ModeSkillViewModel::rows() const
{
    QVariantList out;
    for (const AISkill &s : m_manager.skills(m_mode))
        out.append(QVariantMap{{QStringLiteral("id"), s.id.toString(QUuid::WithoutBraces)},
                               {QStringLiteral("title"), rowTitle(s)},
                               {QStringLiteral("description"), promptDescription(s, m_mode)},
                               {QStringLiteral("selected"), s.isEnabled},
                               {QStringLiteral("editable"), !s.isBuiltIn}});
    return out;
}

QVariantMap ModeSkillViewModel::sheet() const
{
    const QScreen *screen = QGuiApplication::primaryScreen();
    const int maximum = effectiveEditorMaximum(screen ? std::optional<int>(screen->availableGeometry().height()) : std::nullopt);
    if (m_adding)
        return {{QStringLiteral("kind"), QStringLiteral("add")},
                {QStringLiteral("title"), modeSkillTr(QStringLiteral("添加自定义提示词"))},
                {QStringLiteral("translateHint"), m_mode == DictationMode::translate},
                {QStringLiteral("editorMaximum"), maximum}};
    if (m_selected)
        return {{QStringLiteral("kind"), QStringLiteral("detail")},
                {QStringLiteral("title"), modeSkillTr(QStringLiteral("编辑提示词"))},
                {QStringLiteral("name"), m_selected->name},
                {QStringLiteral("description"), m_selected->description},
                {QStringLiteral("systemPrompt"), m_selected->systemPrompt},
                {QStringLiteral("translateHint"), m_selected->mode == DictationMode::translate},
                {QStringLiteral("editorMaximum"), maximum},
                {QStringLiteral("deleteConfirm"), m_deleteConfirm},
                {QStringLiteral("deleteMessage"),
                 L10n::render(QStringLiteral("确定要删除提示词「{0}」吗？此操作无法撤销。"), {m_selected->name})}};
    return {{QStringLiteral("kind"), QString()}};
}

void ModeSkillViewModel::choose(const QString &id)
{
    const QUuid uuid(id);
    if (m_mode == DictationMode::dictate) {
        m_manager.applyDictateSkillSelection(uuid);
        m_manager.writeThroughDerivedViews(uuid);
    } else {
        m_manager.selectTranslationSkill(uuid);
    }
    Q_EMIT rowsChanged();
}

void ModeSkillViewModel::openAddSheet()
{
    m_adding = true;
    m_selected.reset();
    Q_EMIT sheetChanged();
}

void ModeSkillViewModel::openDetail(const QString &id)
{
    const QUuid uuid(id);
    for (const AISkill &s : m_manager.skills(m_mode))
        if (s.id == uuid && !s.isBuiltIn) {
            m_selected = s;
            m_adding = false;
            m_deleteConfirm = false;
            Q_EMIT sheetChanged();
            return;
        }
}

void ModeSkillViewModel::closeSheet()
{
    m_adding = false;
    m_selected.reset();
    m_deleteConfirm = false;
    Q_EMIT sheetChanged();
}

void ModeSkillViewModel::saveSheet(const QString &name, const QString &description, const QString &systemPrompt)
{
    if (!isFormValid(name, systemPrompt))
        return;
    if (m_adding) {
        AISkill s;
        s.id = QUuid::createUuid();
        s.name = trimSpacesAndTabs(name);
        s.description = trimSpacesAndTabs(description);
        s.systemPrompt = systemPrompt;
        s.mode = m_mode;
        s.isBuiltIn = false;
        s.isEnabled = true;
        s.sortOrder = 100;
        m_manager.addSkill(s);
    } else if (m_selected) {
        AISkill s = *m_selected; // id, mode, built-in flag, order and enabled flag stay
        s.name = trimSpacesAndTabs(name);
        s.description = trimSpacesAndTabs(description);
        s.systemPrompt = systemPrompt;
        m_manager.updateSkill(s);
    }
    closeSheet();
}

void ModeSkillViewModel::requestDelete()
{
    m_deleteConfirm = true;
    Q_EMIT sheetChanged();
}

void ModeSkillViewModel::cancelDelete()
{
    m_deleteConfirm = false;
    Q_EMIT sheetChanged();
}

void ModeSkillViewModel::confirmDelete()
{
    if (m_selected)
        m_manager.deleteSkill(*m_selected); // the prompt as it was when the sheet opened
    closeSheet();
}

namespace {
// The examples are shown in the interface language: their English forms are entries of the table.
QString smartRewriteExample(const QString &chinese, bool english)
{
    return L10n::translated(chinese, english ? QStringLiteral("en") : QStringLiteral("zh"));
}
} // namespace

QString SmartRewriteExamples::codeSwitchingBefore(bool english)
{
    return smartRewriteExample(QStringLiteral("我想确认大家都理解一致"), english);
}

QString SmartRewriteExamples::codeSwitchingAfter(bool english)
{
    return smartRewriteExample(QStringLiteral("我想确认大家都理解一致。"), english);
}

QString SmartRewriteExamples::structureBefore(bool english)
{
    return smartRewriteExample(QStringLiteral("今天两件事 减少差旅和外包成本 然后招聘三个前端和两个后端"), english);
}

QString SmartRewriteExamples::structureAfter(const QString &level, bool english)
{
    if (level == QLatin1String("medium"))
        return smartRewriteExample(QStringLiteral("1. 减少差旅支出\n2. 减少外包\n3. 招聘三名前端工程师\n4. 招聘两名后端工程师"), english);
    if (level == QLatin1String("low"))
        return smartRewriteExample(QStringLiteral("减少差旅和外包成本。招聘三名前端工程师和两名后端工程师。"), english);
    return smartRewriteExample(QStringLiteral("成本\n1. 减少差旅支出\n2. 减少外包\n\n招聘\n1. 三名前端工程师\n2. 两名后端工程师"), english);
}

} // namespace brintovale
