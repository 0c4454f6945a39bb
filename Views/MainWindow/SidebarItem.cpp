#include "Views/MainWindow/SidebarItem.h"

#include "Models/L10n.h"

namespace brintovale {

namespace {
struct Row {
    SidebarItem item;
    const char *name;
    const char *title; // a localisation key, except the fixed device names
    const char *icon;
};
constexpr Row rows[] = {
    {SidebarItem::dictateTranslate, "dictateTranslate", "语音输入 / 翻译", "audio-lines"},
    {SidebarItem::askAnything, "askAnything", "AI 助手", "sparkles"},
    {SidebarItem::fileTranscription, "fileTranscription", "文件转录", "doc.text"},
    {SidebarItem::manualNote, "manualNote", "我的笔记", "note.text"},
    {SidebarItem::aiMCP, "aiMCP", "AI Agent", "point.3.connected.trianglepath.dotted"},
    {SidebarItem::vocabulary, "vocabulary", "词典", "book-text"},
    {SidebarItem::djiMic, "djiMic", "DJI Mic 3", "mic"},
    {SidebarItem::aiDravik, "aiDravik", "AI Dravik", "mic"},
    {SidebarItem::speechEngines, "speechEngines", "", ""},
    {SidebarItem::aiEngine, "aiEngine", "AI 模型", "cloud"},
    {SidebarItem::general, "general", "常规", "gearshape"},
    {SidebarItem::storage, "storage", "存储管理", "internaldrive"},
    {SidebarItem::guide, "guide", "入门指南", "rocket"},
    {SidebarItem::contact, "contact", "联系我们", "mailbox"},
};

const Row &row(SidebarItem item) { return rows[int(item)]; }

struct GroupSpec {
    const char *title;
    QList<SidebarItem> items;
};
const QList<GroupSpec> &groupSpecs()
{
    static const QList<GroupSpec> specs{
        {"功能", {SidebarItem::dictateTranslate, SidebarItem::manualNote, SidebarItem::fileTranscription,
                  SidebarItem::askAnything, SidebarItem::aiMCP}},
        {"个性化", {SidebarItem::vocabulary}},
        {"设备与连接", {SidebarItem::djiMic, SidebarItem::aiDravik}},
        {"设置", {SidebarItem::general, SidebarItem::aiEngine, SidebarItem::storage}},
        {"帮助", {SidebarItem::guide, SidebarItem::contact}},
    };
    return specs;
}
} // namespace

QString SidebarNavigation::name(SidebarItem item) { return QString::fromLatin1(row(item).name); }

std::optional<SidebarItem> SidebarNavigation::fromName(const QString &name)
{
    for (const Row &r : rows)
        if (name == QLatin1String(r.name))
            return r.item;
    return std::nullopt;
}

QString SidebarNavigation::icon(SidebarItem item) { return QString::fromLatin1(row(item).icon); }

QString SidebarNavigation::title(SidebarItem item, const QString &language)
{
    const QString key = QString::fromUtf8(row(item).title);
    switch (item) {
    case SidebarItem::djiMic:
    case SidebarItem::aiDravik:
        return key; // device names are not translated
    case SidebarItem::aiMCP: {
        if (!L10n::isEnglish(language))
            return key;
        const QString entry = L10n::translated(QStringLiteral("sidebar.aiAgents"), language);
        return entry == QStringLiteral("sidebar.aiAgents") ? key : entry;
    }
    default:
        return L10n::render(key, {}, language);
    }
}

QList<SidebarNavigation::Group> SidebarNavigation::groups(const QString &language)
{
    QList<Group> out;
    for (const GroupSpec &group : groupSpecs()) {
        Group g;
        g.title = L10n::render(QString::fromUtf8(group.title), {}, language);
        for (SidebarItem item : group.items)
            g.destinations.append({item, title(item, language), icon(item), item == SidebarItem::aiMCP});
        out.append(g);
    }
    return out;
}

QList<SidebarItem> SidebarNavigation::flattened()
{
    QList<SidebarItem> out;
    for (const GroupSpec &group : groupSpecs())
        out += group.items;
    return out;
}

std::optional<SidebarItem> SidebarNavigation::move(std::optional<SidebarItem> focused,
                                                   std::optional<SidebarItem> selection, Move direction)
{
    if (direction == Move::left || direction == Move::right)
        return std::nullopt;
    const std::optional<SidebarItem> current = focused ? focused : selection;
    if (!current)
        return std::nullopt;
    const QList<SidebarItem> list = flattened();
    const qsizetype index = list.indexOf(*current);
    if (index < 0)
        return std::nullopt;
    const qsizetype target = direction == Move::up ? qMax<qsizetype>(index - 1, 0)
                                                   : qMin<qsizetype>(index + 1, list.size() - 1);
    return list.at(target);
}

} // namespace brintovale
