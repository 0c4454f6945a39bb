/*
 * Runs table and lookup checks on two parts of the settings window: the rule that turns a window
 * frame and the screen's visible frame into the frame to use, and the list behind the sidebar. The
 * sidebar tests look at one list in three ways: grouped with titles, flattened into the order the
 * arrow keys follow, and as names that convert back to items.
 */
#include <gtest/gtest.h>

#include "Views/MainWindow/SettingsWindowPlacement.h"
#include "Views/MainWindow/SidebarItem.h"

using namespace brintovale;
using S = SidebarItem;
using M = SidebarNavigation::Move;

TEST(SettingsWindowPlacement, FrameRule)
{
    // The centred origin is the visible origin plus half the space left over. At x = 641 the right
    // edge is 641 + 800 = 1441, past 1440, so x becomes (1440 - 800) / 2 = 320 and y becomes (875
    // - 600) / 2 = 137.5.
    struct Case {
        QRectF window, visible;
        bool centered;
        QRectF expected;
    } cases[] = {
        // Empty visible frame: unchanged even when centring.
        {{10, 10, 800, 600}, {0, 0, 0, 900}, true, {10, 10, 800, 600}},
        {{10, 10, 800, 600}, {0, 0, 1440, 0}, true, {10, 10, 800, 600}},
        // Inside and not centring: unchanged.
        {{100, 100, 800, 600}, {0, 0, 1440, 875}, false, {100, 100, 800, 600}},
        // One point outside: centred.
        {{641, 100, 800, 600}, {0, 0, 1440, 875}, false, {320, 137.5, 800, 600}},
        // Too large: shrunk to 12-point margins, centred.
        {{0, 0, 2000, 1500}, {0, 0, 1440, 875}, false, {12, 12, 1416, 851}},
        // A visible frame 40 high: a quarter (10) as the vertical margin.
        {{0, 0, 300, 300}, {0, 100, 1000, 40}, true, {350, 110, 300, 20}},
        // Centring an inside window.
        {{0, 0, 1000, 700}, {0, 25, 1440, 875}, true, {220, 112.5, 1000, 700}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(SettingsWindowPlacement::frame(c.window, c.visible, c.centered), c.expected)
            << c.window.x() << "," << c.visible.height();
}

TEST(SidebarNavigation, GroupsAndTitles)
{
    const auto groups = SidebarNavigation::groups(QStringLiteral("zh"));
    ASSERT_EQ(groups.size(), 5);
    EXPECT_EQ(groups[0].title, QStringLiteral("功能"));
    EXPECT_EQ(groups[0].destinations[1].id, S::manualNote);
    EXPECT_EQ(groups[0].destinations[4].title, QStringLiteral("AI Agent"));
    EXPECT_TRUE(groups[0].destinations[4].mcpTag);
    EXPECT_EQ(SidebarNavigation::flattened().size(), 13);
    // An item can exist without being listed; the arrow-key cases below rely on this one having no
    // place in the order.
    EXPECT_FALSE(SidebarNavigation::flattened().contains(S::speechEngines));
    // Device names stay as they are in English.
    const auto en = SidebarNavigation::groups(QStringLiteral("en"));
    EXPECT_EQ(en[2].destinations[0].title, QStringLiteral("DJI Mic 3"));
    EXPECT_EQ(en[2].destinations[1].title, QStringLiteral("AI Dravik"));
    for (S item : SidebarNavigation::flattened())
        EXPECT_EQ(SidebarNavigation::fromName(SidebarNavigation::name(item)), item);
}

TEST(SidebarNavigation, ArrowKeysStopAtTheEndsAndPreferFocus)
{
    // The step starts from the focus when there is one, otherwise from the selection: general
    // focused with guide selected gives aiEngine. An unlisted start, no start or a sideways move
    // gives no item.
    struct Case {
        std::optional<S> focus, selection;
        M move;
        std::optional<S> expected;
    } cases[] = {
        {S::contact, S::contact, M::down, S::contact},
        {std::nullopt, S::dictateTranslate, M::up, S::dictateTranslate},
        {S::general, S::guide, M::down, S::aiEngine},
        {std::nullopt, S::speechEngines, M::down, std::nullopt},
        {std::nullopt, std::nullopt, M::up, std::nullopt},
        {S::aiMCP, S::aiMCP, M::down, S::vocabulary},
        {S::manualNote, S::manualNote, M::up, S::dictateTranslate},
        {S::general, S::general, M::left, std::nullopt},
    };
    for (const Case &c : cases)
        EXPECT_EQ(SidebarNavigation::move(c.focus, c.selection, c.move), c.expected);
}
