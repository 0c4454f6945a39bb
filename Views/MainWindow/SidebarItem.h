#pragma once
#include <QList>
#include <QString>
#include <optional>

namespace brintovale {

// The pages of the main window, in their declared order.
enum class SidebarItem {
    dictateTranslate,
    askAnything,
    fileTranscription,
    manualNote,
    aiMCP,
    vocabulary,
    djiMic,
    aiDravik,
    speechEngines,
    aiEngine,
    general,
    storage,
    guide,
    contact,
};

// The sidebar's rows: five titled groups, the row titles and icons, and the
// arrow-key movement over the flattened list. Titles are rendered in `language`.
class SidebarNavigation {
public:
    struct Destination {
        SidebarItem id;
        QString title;
        QString icon;
        bool mcpTag = false;
    };
    struct Group {
        QString title;
        QList<Destination> destinations;
    };
    enum class Move { up, down, left, right };

    static QList<Group> groups(const QString &language);
    // The 13 rows in display order.
    static QList<SidebarItem> flattened();
    // The target of an arrow key from the focused row, else the selected one;
    // none when neither is a row, or for left and right. Stops at the ends.
    static std::optional<SidebarItem> move(std::optional<SidebarItem> focused, std::optional<SidebarItem> selection,
                                           Move direction);

    static QString name(SidebarItem item);
    static std::optional<SidebarItem> fromName(const QString &name);
    static QString icon(SidebarItem item);
    static QString title(SidebarItem item, const QString &language);
};

} // namespace brintovale
