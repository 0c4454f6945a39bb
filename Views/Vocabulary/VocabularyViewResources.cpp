#include "Views/Vocabulary/VocabularyViewResources.h"

#include "Models/L10n.h"

#include <QtCore/qglobal.h>

namespace {

void registerEnglish()
{
    using brintovale::L10n;
    L10n::addEnglish({
        {QStringLiteral("词典"), QStringLiteral("Dictionary")},
        {QStringLiteral("管理表达中常用的术语与偏好。"), QStringLiteral("Manage the terms and preferences you use often.")},
        {QStringLiteral("从纠正中自动学习"), QStringLiteral("Learn from corrections")},
        {QStringLiteral("记录你的纠正，证据充分后自动加入词典。"),
         QStringLiteral("Your corrections are recorded and join the dictionary once the evidence is enough.")},
        {QStringLiteral("术语"), QStringLiteral("Terms")},
        {QStringLiteral("添加词条"), QStringLiteral("Add term")},
        {QStringLiteral("{0} 条规则（{1} 术语, {2} 格式, {3} 短语）"),
         QStringLiteral("{0} rules ({1} terms, {2} formats, {3} phrases)")},
        {QStringLiteral("添加品牌名、人名、术语，"), QStringLiteral("Add brand names, people's names and terms")},
        {QStringLiteral("提高识别准确率。"), QStringLiteral("to improve recognition accuracy.")},
        {QStringLiteral("暂无术语"), QStringLiteral("No terms yet")},
        {QStringLiteral("格式偏好"), QStringLiteral("Format preferences")},
        {QStringLiteral("从你的纠正中学习：数字、日期等格式自动适配你的偏好。"),
         QStringLiteral("Learned from your corrections: numbers, dates and other formats follow your preference.")},
        {QStringLiteral("常用短语"), QStringLiteral("Common phrases")},
        {QStringLiteral("从你的纠正中学习：确认的短语会作为上下文候选，仅在语境匹配时参考。"),
         QStringLiteral("Learned from your corrections: confirmed phrases are context candidates, used only when the context fits.")},
        {QStringLiteral("学习候选"), QStringLiteral("Learning candidates")},
        {QStringLiteral("{0} 项纠正有冲突"), QStringLiteral("{0} corrections conflict")},
        {QStringLiteral("学习候选 {0}，{1} 项纠正有冲突"), QStringLiteral("Learning candidates {0}, {1} corrections conflict")},
        {QStringLiteral("这些候选暂未用于转写。证据充分后会自动加入；你也可以提前加入或忽略。有冲突的纠正不会自动采用。"),
         QStringLiteral("These candidates are not used yet. They are added once the evidence is enough; you can add or ignore them now. "
                        "Conflicting corrections are never adopted automatically.")},
        {QStringLiteral("存在目标冲突 · {0}"), QStringLiteral("Conflicting targets · {0}")},
        {QStringLiteral("已记录 {0} 次 · 仍需更多独立纠正 · {1}"),
         QStringLiteral("Seen {0} times · needs more independent corrections · {1}")},
        {QStringLiteral("加入"), QStringLiteral("Add")},
        {QStringLiteral("忽略"), QStringLiteral("Ignore")},
        {QStringLiteral("已忽略"), QStringLiteral("Ignored")},
        {QStringLiteral("已忽略 {0}"), QStringLiteral("Ignored {0}")},
        {QStringLiteral("这些词不会再次自动学习。你可以允许它们重新学习。"),
         QStringLiteral("These words are not learned again. You can allow them to be learned again.")},
        {QStringLiteral("允许重新学习"), QStringLiteral("Allow relearning")},
        {QStringLiteral("词库术语较多（{0} 个），可能影响后处理速度"),
         QStringLiteral("The dictionary is large ({0} entries); post-processing may be slower")},
        {QStringLiteral("清空词库"), QStringLiteral("Clear dictionary")},
        {QStringLiteral("确定要清空所有 {0} 个术语吗？此操作不可撤销。"),
         QStringLiteral("Clear all {0} entries? This cannot be undone.")},
        {QStringLiteral("清空"), QStringLiteral("Clear")},
        {QStringLiteral("取消"), QStringLiteral("Cancel")},
        {QStringLiteral("删除词条「{0}」？"), QStringLiteral("Delete “{0}”?")},
        {QStringLiteral("“允许重新学习”会在将来再次出现纠正时重建词条；“不再学习”会保留一个忽略标记。"),
         QStringLiteral("“Allow relearning” rebuilds the entry when the correction happens again; “Do not learn again” keeps an ignore mark.")},
        {QStringLiteral("删除，允许重新学习"), QStringLiteral("Delete, allow relearning")},
        {QStringLiteral("删除且不再学习"), QStringLiteral("Delete, do not learn again")},
        {QStringLiteral("详情 {0}"), QStringLiteral("Details {0}")},
        {QStringLiteral("删除 {0}"), QStringLiteral("Delete {0}")},
        {QStringLiteral("详情"), QStringLiteral("Details")},
        {QStringLiteral("删除"), QStringLiteral("Delete")},
        {QStringLiteral("输入词条"), QStringLiteral("Enter a term")},
        {QStringLiteral("该词条已存在"), QStringLiteral("This term already exists")},
        {QStringLiteral("添加"), QStringLiteral("Add")},
        {QStringLiteral("术语详情"), QStringLiteral("Term details")},
        {QStringLiteral("正确词"), QStringLiteral("Correct term")},
        {QStringLiteral("保存"), QStringLiteral("Save")},
        {QStringLiteral("关联代词"), QStringLiteral("Pronoun")},
        {QStringLiteral("无"), QStringLiteral("None")},
        {QStringLiteral("误识历史（{0} 次纠正）"), QStringLiteral("Misrecognitions ({0} corrections)")},
        {QStringLiteral("创建时间：{0}"), QStringLiteral("Created: {0}")},
        {QStringLiteral("删除此词条"), QStringLiteral("Delete this term")},
        {QStringLiteral("关闭"), QStringLiteral("Close")},
        {QStringLiteral("数字"), QStringLiteral("Numbers")},
        {QStringLiteral("日期"), QStringLiteral("Dates")},
        {QStringLiteral("货币"), QStringLiteral("Currency")},
        {QStringLiteral("TA（they/them）"), QStringLiteral("they/them")},
        {QStringLiteral("他 / TA（he/they）"), QStringLiteral("he/they")},
        {QStringLiteral("她 / TA（she/they）"), QStringLiteral("she/they")},
        {QStringLiteral("词典已更新"), QStringLiteral("Dictionary updated")},
        {QStringLiteral("代词规则已学习"), QStringLiteral("Pronoun rule learned")},
        {QStringLiteral("格式偏好已学习"), QStringLiteral("Format preference learned")},
        {QStringLiteral("常用短语已学习"), QStringLiteral("Common phrase learned")},
        {QStringLiteral("个性化规则已更新"), QStringLiteral("Personal rules updated")},
        {QStringLiteral("术语已加入上下文，仅在语境匹配时参考："), QStringLiteral("Added to the context, used only when the context fits:")},
        {QStringLiteral("撤销"), QStringLiteral("Undo")},
        {QStringLiteral("词典文件无法读取，已另存为 {0}；当前词典从空开始。"),
         QStringLiteral("The dictionary file could not be read and was kept as {0}; the dictionary starts empty.")},
    });
}

} // namespace

// At global scope: the resource initialiser is declared where it is used.
void initVocabularyViewResources()
{
    static const bool once = [] {
        Q_INIT_RESOURCE(vocabulary_views);
        registerEnglish();
        return true;
    }();
    (void)once;
}
