/*
 * Exercises the settings pages and the sidebar through their real QML: a test loads the items,
 * works a control or changes a preference, lets pending events drain, and reads back both the
 * model and the item's properties. Items are looked up by objectName, and clicks go either through
 * the mouse or straight to the clicked signal. Changes that animate or load later are polled with
 * waitUntil instead of being read at once. StorageLocations and WindowEnvironment are shared
 * between tests, so overrides made on them are taken back. The tests end by expecting that QML has
 * reported no warnings.
 */
#include <gtest/gtest.h>

#include "Models/AgentPreferences.h"
#include "Models/InterfacePreferences.h"
#include "Models/OutputPreferences.h"
#include "Models/TranscriptionPreferences.h"
#include "Views/Account/AccountViewModel.h"
#include "Views/Account/AuthSheetPresenter.h"
#include "Views/Common/StorageLocations.h"
#include "Views/Common/WindowEnvironment.h"
#include "WindowHarness.h"
#include "tests/Support/ScreenshotCompare.h"

#include <QQmlContext>

using namespace brintovale;
using namespace brintovale::test;

namespace {
// Works a switch without the mouse. In Qt Quick Controls toggle() changes checked, but toggled is
// emitted for a user's action alone, so the signal is invoked as well to run the handler that
// writes the preference.
void toggle(QQuickItem *control)
{
    // A missing control fails the test here and leaves this helper; the calling test goes on with
    // its next line.
    ASSERT_TRUE(control);
    QMetaObject::invokeMethod(control, "toggle");
    QMetaObject::invokeMethod(control, "toggled");
    drainEvents();
}
} // namespace

// The agent section of the general page: each control writes its preference and
// follows a change made elsewhere; the folder accepts only local absolute folders.
TEST(SettingsPages, AgentSectionWritesAndFollowsItsPreferences)
{
    WindowHarness h;
    h.show();
    h.select(SidebarItem::general);
    auto *vm = qobject_cast<GeneralPreferencesViewModel *>(h.vm->pageContext());
    ASSERT_TRUE(vm);
    AgentPreferences &agent = *h.settings.agent;
    QQuickItem *island = h.find(QStringLiteral("agentIslandToggle"));
    ASSERT_TRUE(island);
    EXPECT_TRUE(island->property("checked").toBool());
    toggle(island);
    EXPECT_FALSE(agent.agentIslandEnabled());
    // Set from the model's side after the switch has been used: this fails if working the switch
    // has replaced its binding to the preference with a fixed value.
    agent.setAgentIslandEnabled(true);
    drainEvents();
    EXPECT_TRUE(island->property("checked").toBool());

    QQuickItem *tools = h.find(QStringLiteral("agentToolsPreapprovedToggle"));
    ASSERT_TRUE(tools);
    EXPECT_FALSE(tools->property("checked").toBool()) << "off until the user turns it on";
    toggle(tools);
    EXPECT_TRUE(agent.agentToolsPreapproved());
    agent.setAgentToolsPreapproved(false);
    drainEvents();
    EXPECT_FALSE(tools->property("checked").toBool());

    QQuickItem *path = h.find(QStringLiteral("agentWorkingDirectoryPath"));
    ASSERT_TRUE(path);
    // find falls back to a hidden item when no visible one has the name, so the button can be
    // asked for its visibility before any folder is chosen.
    EXPECT_FALSE(h.find(QStringLiteral("resetAgentWorkingDirectory"))->isVisible());
    // The folder is not created, so it is accepted without having to exist, and the space in its
    // name has to survive the way through the URL and back.
    const QString chosen = h.root.path() + QStringLiteral("/agents here");
    vm->setAgentWorkingDirectory(QUrl::fromLocalFile(chosen));
    drainEvents();
    EXPECT_EQ(agent.agentWorkingDirectory(), chosen);
    EXPECT_EQ(path->property("fullPath").toString(), chosen);
    EXPECT_TRUE(h.find(QStringLiteral("resetAgentWorkingDirectory"))->isVisible());
    // The first URL is absolute but not a local file; the second has the file scheme but no
    // absolute path. Both must leave the earlier choice as it was.
    for (const QUrl &refused : {QUrl(QStringLiteral("https://example.com/x")), QUrl(QStringLiteral("file:relative"))}) {
        vm->setAgentWorkingDirectory(refused);
        EXPECT_EQ(agent.agentWorkingDirectory(), chosen) << refused.toString().toStdString();
    }
    // Invoking the signal runs the button's QML handler without a mouse event, so the button need
    // not be scrolled into view.
    QMetaObject::invokeMethod(h.find(QStringLiteral("resetAgentWorkingDirectory")), "clicked");
    EXPECT_TRUE(agent.agentWorkingDirectory().isEmpty());
    EXPECT_TRUE(h.warnings.isEmpty()) << h.warnings.join(QLatin1Char('\n')).toStdString();
}

// The file-saving content and the model-storage block over the preferences: the
// shown paths follow changes, a chosen folder is stored, a cancelled one is not,
// and the copied-audio folder is made before it is opened.
TEST(SettingsPages, FileSavingAndModelStorageBlocks)
{
    WindowHarness h;
    QStringList opened;
    // The opener records the folder instead of handing it to the desktop, so the test can check
    // which folder would have been opened.
    StorageLocations::shared().setOpenerForTesting([&](const QString &folder) { opened << folder; });
    // The harness window has no page named files, so the view model is built directly and shown in
    // a view of its own. It is a child of h.vm, and h is declared before the view, so the view is
    // destroyed first.
    auto *files = h.makeSettings(QStringLiteral("files"), h.vm);
    QQuickView view;
    // The harness listens to its own window's engine, not to this one. The connection is made
    // before setSource so that warnings from loading the page reach the same list.
    QObject::connect(view.engine(), &QQmlEngine::warnings, [&](const QList<QQmlError> &errors) {
        for (const QQmlError &e : errors)
            h.warnings << e.toString();
    });
    WindowEnvironment::install(*view.engine());
    // Initial properties are applied while the root object is created, so they have to be set
    // before setSource; set later, the page would start without its vm.
    view.setInitialProperties({{QStringLiteral("vm"), QVariant::fromValue<QObject *>(files)}});
    view.setResizeMode(QQuickView::SizeRootObjectToView);
    view.setSource(QUrl(QStringLiteral("qrc:/Brintovale/Settings/SettingsPage.qml")));
    ASSERT_EQ(view.status(), QQuickView::Ready) << h.warnings.join(QLatin1Char('\n')).toStdString();
    view.resize(800, 640);
    view.show();
    drainEvents();
    QList<QQuickItem *> found;
    // h.find searches the harness window, so the items of this separate view are collected from
    // its own content item. Exactly one match is required, as a second would make the checks
    // ambiguous.
    WindowHarness::collect(view.contentItem(), QStringLiteral("outputDirectoryPath"), found);
    ASSERT_EQ(found.size(), 1);
    QQuickItem *output = found.first();
    EXPECT_EQ(output->property("fullPath").toString(), h.settings.output->outputDirectoryURL().toLocalFile());

    const QString target = h.root.path() + QStringLiteral("/Transcripts");
    StorageLocations::shared().chooseOutputDirectory(QUrl::fromLocalFile(target));
    drainEvents();
    EXPECT_EQ(h.settings.output->outputDirectoryURL().toLocalFile(), target);
    EXPECT_EQ(output->property("fullPath").toString(), target) << "the path follows at once";
    StorageLocations::shared().chooseOutputDirectory(QUrl()); // the chooser was cancelled
    EXPECT_EQ(h.settings.output->outputDirectoryURL().toLocalFile(), target);

    // A long path is shortened in the middle, never at its ends, and keeps the whole path to hover.
    const QString deep = QStringLiteral("/home/someone/") + QString(140, QLatin1Char('x')) + QStringLiteral("/") +
                         QString(160, QLatin1Char('y')) + QStringLiteral("/transcripts-end");
    // The path has 331 characters (14 + 140 + 1 + 160 + 16), far more than fits in a view 800
    // wide.
    h.settings.output->setOutputDirectoryURL(QUrl::fromLocalFile(deep));
    drainEvents();
    // Qt's own eliding leaves the text property whole. An ellipsis found in text therefore means
    // that the string itself was shortened, and fullPath has to carry the original.
    const QString shown = output->property("text").toString();
    EXPECT_TRUE(shown.contains(QStringLiteral("…"))) << shown.toStdString();
    EXPECT_TRUE(shown.startsWith(QStringLiteral("/home/")));
    EXPECT_TRUE(shown.endsWith(QStringLiteral("-end")));
    EXPECT_EQ(output->property("fullPath").toString(), deep);

    found.clear();
    WindowHarness::collect(view.contentItem(), QStringLiteral("openImportedAudio"), found);
    ASSERT_EQ(found.size(), 1);
    QMetaObject::invokeMethod(found.first(), "clicked");
    ASSERT_EQ(opened.size(), 1);
    EXPECT_TRUE(opened.first().endsWith(QStringLiteral("/ImportedAudio")));
    EXPECT_TRUE(QDir(opened.first()).exists()) << "made before it is opened";

    // The model block shows the models folder and opens it without creating it.
    QQmlComponent block(view.engine());
    // The block is built from a line of inline QML with the view's engine, so it needs no page
    // around it. It has no parent, so the unique_ptr owns it and collect starts at the block
    // itself.
    block.setData("import QtQuick\nimport Brintovale.Common\nModelStoragePreference { width: 600 }", QUrl());
    std::unique_ptr<QObject> model(block.create());
    ASSERT_TRUE(model) << block.errorString().toStdString();
    QList<QQuickItem *> paths;
    WindowHarness::collect(qobject_cast<QQuickItem *>(model.get()), QStringLiteral("modelDirectoryPath"), paths);
    ASSERT_EQ(paths.size(), 1);
    EXPECT_EQ(paths.first()->property("fullPath").toString(), h.settings.transcription->modelDirectoryURL().toLocalFile());
    StorageLocations::shared().openModelDirectory();
    EXPECT_EQ(opened.last(), h.settings.transcription->modelDirectoryURL().toLocalFile());
    // The opener above writes into a list local to this test, while StorageLocations lives on, so
    // it is replaced by an empty one before the list goes away.
    StorageLocations::shared().setOpenerForTesting({});
    EXPECT_TRUE(h.warnings.isEmpty()) << h.warnings.join(QLatin1Char('\n')).toStdString();
}

// The account block sits at the foot of the sidebar over the account model; before
// sign-in has been built it is shown but disabled. The note-taker gate asks the
// account for the sign-in sheet.
TEST(MainWindowView, AccountBlockAtTheFootOfTheSidebar)
{
    AccountViewModel account; // outlives the window that shows it
    WindowHarness h;
    // QML types have to be registered before a document that uses them is loaded, so this comes
    // ahead of setting the header and showing the window.
    AuthSheetPresenter::registerTypes();
    account.setLanguage(QStringLiteral("zh"));
    int signIns = 0;
    MainWindowViewModel::Account a;
    a.headerSource = QUrl(QStringLiteral("qrc:/Brintovale/Account/SidebarAccountHeader.qml"));
    a.model = &account;
    a.isSignedIn = [&] { return account.signedIn(); };
    // Counts the requests instead of opening a sheet, so the test can tell that one click asks
    // exactly once.
    a.presentSignIn = [&] { ++signIns; };
    h.vm->setAccount(std::move(a));
    h.show();
    QQuickItem *row = nullptr;
    // The header comes from its own QML source and may not be there right after show, so the row
    // is looked up again on each poll.
    ASSERT_TRUE(waitUntil([&] {
        row = h.find(QStringLiteral("accountRow"));
        return row && row->isVisible();
    }));
    EXPECT_FALSE(row->isEnabled()) << "disabled while sign-in is starting";
    QQuickItem *sidebar = h.find(QStringLiteral("sidebar"));
    // The row's lower edge is mapped into the sidebar's coordinates and must lie in the lowest 140
    // units: in a sidebar 700 high, below 560.
    const QPointF bottom = row->mapToItem(sidebar, QPointF(0, row->height()));
    EXPECT_GT(bottom.y(), sidebar->height() - 140) << "at the foot of the sidebar";

    h.select(SidebarItem::manualNote);
    QQuickItem *prompt = h.find(QStringLiteral("signInButton"));
    ASSERT_TRUE(prompt && prompt->isVisible());
    // The prompt stays usable although the account row is disabled: its click goes to
    // presentSignIn, not through the row.
    EXPECT_TRUE(prompt->isEnabled());
    h.click(prompt);
    EXPECT_EQ(signIns, 1);
    EXPECT_TRUE(h.warnings.isEmpty()) << h.warnings.join(QLatin1Char('\n')).toStdString();
}

// A sidebar icon plays once per click from 0 to its duration and rests; with
// reduce motion it always shows the rest pose.
TEST(MainWindowView, SidebarIconsPlayTheirMotionOncePerClick)
{
    WindowHarness h;
    h.show();
    QQuickItem *row = h.find(QStringLiteral("sidebarRow_general"));
    ASSERT_TRUE(row);
    QList<QQuickItem *> glyphs;
    // Searched under this one row, since glyphs in other rows could have the same name.
    WindowHarness::collect(row, QStringLiteral("motionGlyph"), glyphs);
    ASSERT_EQ(glyphs.size(), 1);
    QQuickItem *glyph = glyphs.first();
    EXPECT_EQ(glyph->property("time").toDouble(), 0);
    EXPECT_EQ(glyph->property("symbol").toString(), QStringLiteral("gearshape"));
    h.click(row);
    // Two waits in a row show that the time first leaves 0 and then reaches the end. The second
    // limit is far above the ramp's 2 s to leave room for a slow machine.
    EXPECT_TRUE(waitUntil([&] { return glyph->property("time").toDouble() > 0; }));
    EXPECT_TRUE(waitUntil([&] { return glyph->property("time").toDouble() >= 2.0; }, 10000)) << "the ramp ends at 2 s";
    // A second click starts over from 0.
    h.click(row);
    // The time had reached at least 2.0 before this click, so a value under 1.0 can come only from
    // a ramp that started over.
    EXPECT_TRUE(waitUntil([&] { return glyph->property("time").toDouble() < 1.0; }));

    WindowEnvironment::shared().setReduceMotion(true);
    h.click(row);
    // Back at 0 (the ramp above may still run), and it stays there: no ramp starts.
    EXPECT_TRUE(waitUntil([&] { return glyph->property("time").toDouble() == 0; }, 10000));
    // A ramp started by the click would have moved the time above 0 within this pause.
    QTest::qWait(150);
    EXPECT_EQ(glyph->property("time").toDouble(), 0);
    WindowEnvironment::shared().setReduceMotion(false);
    EXPECT_TRUE(h.warnings.isEmpty()) << h.warnings.join(QLatin1Char('\n')).toStdString();
}

// The footer's update button draws the glyph of the status: the download arrow
// bounces on hover and click, the loading arc turns, the restart arrow shows a
// failure in the destructive colour; with reduce motion nothing turns.
TEST(MainWindowView, TheUpdateButtonAnimatesTheGlyphOfTheStatus)
{
    WindowHarness h;
    // Replaces the map that the harness's updateStatus port returns, then has the view model read
    // it again. The text stays the same for all kinds, so what differs in the footer comes from
    // kind or colour.
    const auto status = [&](const char *kind, const char *color = "orange") {
        h.updateStatus = {{QStringLiteral("kind"), QString::fromLatin1(kind)}, {QStringLiteral("text"), QStringLiteral("更新")},
                          {QStringLiteral("color"), QString::fromLatin1(color)}};
        h.vm->refreshUpdateStatus();
        test::drainEvents();
    };
    status("available");
    h.show();
    QQuickItem *glyph = nullptr;
    ASSERT_TRUE(waitUntil([&] {
        glyph = h.find(QStringLiteral("accountUpdateIcon"));
        return glyph && glyph->isVisible();
    })) << "no update glyph in the version footer";
    EXPECT_EQ(glyph->property("kind").toString(), QStringLiteral("download"));
    EXPECT_EQ(glyph->property("phase").toDouble(), 0);
    h.click(h.find(QStringLiteral("sidebarUpdateButton")));
    EXPECT_EQ(h.updateChecks, 1);
    // The bounce is seen in two steps, away from 0 and back. The second wait alone would pass
    // before the motion had begun.
    EXPECT_TRUE(waitUntil([&] { return glyph->property("phase").toDouble() > 0; }, 2000)) << "the arrow did not bounce";
    EXPECT_TRUE(waitUntil([&] { return glyph->property("phase").toDouble() == 0; }, 2000)) << "the bounce did not end";

    status("downloading");
    EXPECT_EQ(glyph->property("kind").toString(), QStringLiteral("loading"));
    const double first = glyph->property("turn").toDouble();
    // The turn runs round and round, so it is compared with an earlier reading instead of a fixed
    // target.
    EXPECT_TRUE(waitUntil([&] { return glyph->property("turn").toDouble() != first; }, 2000)) << "the arc stands still";
    WindowEnvironment::shared().setReduceMotion(true);
    test::drainEvents();
    // The arc stops at 0, and stays there.
    EXPECT_TRUE(waitUntil([&] { return glyph->property("turn").toDouble() == 0; }, 10000)) << "the arc still turns";
    // A turning arc can pass through 0 as well, so one reading does not show that it has stopped;
    // the second, 120 ms later, does.
    QTest::qWait(120);
    EXPECT_EQ(glyph->property("turn").toDouble(), 0);
    WindowEnvironment::shared().setReduceMotion(false);

    status("downloadFailed", "destructive");
    EXPECT_EQ(glyph->property("kind").toString(), QStringLiteral("restart"));
    const QColor failedColor = glyph->property("color").value<QColor>();
    // This status uses the default colour, orange, which gives the failure's colour something to
    // differ from.
    status("readyToInstall");
    EXPECT_NE(glyph->property("color").value<QColor>(), failedColor) << "a failure is drawn in the destructive colour";
    status("downloadFailed", "destructive");
    // The status text passed in is 更新, so this title is chosen from the failed kind and not copied
    // from the text. It is Chinese because the harness sets the language to zh.
    EXPECT_EQ(h.find(QStringLiteral("sidebarUpdateButton"))->property("title").toString(), QStringLiteral("下载失败，点击重试"));

    status("checking");
    EXPECT_FALSE(h.find(QStringLiteral("sidebarUpdateButton"))->isEnabled());
    EXPECT_TRUE(h.warnings.isEmpty()) << h.warnings.join(QLatin1Char('\n')).toStdString();
}

// A failure's message longer than the footer's room is cut short there and shown
// whole in a tooltip when the pointer rests on it.
TEST(MainWindowView, ALongUpdateFailureIsShownWholeOnHover)
{
    WindowHarness h;
    const QString message = QStringLiteral("The update could not be downloaded: the server closed the connection "
                                           "before the archive was complete.");
    h.updateStatus = {{QStringLiteral("kind"), QStringLiteral("downloadFailed")}, {QStringLiteral("text"), message},
                      {QStringLiteral("color"), QStringLiteral("destructive")}};
    h.vm->refreshUpdateStatus();
    h.show();
    QQuickItem *summary = nullptr;
    // Whether a text is truncated is known only once it has been laid out, so the wait also asks
    // for a width above 0.
    ASSERT_TRUE(waitUntil([&] {
        summary = h.find(QStringLiteral("updateSummary"));
        return summary && summary->isVisible() && summary->width() > 0;
    })) << "no update summary in the version footer";
    // Guards the rest of the test: with a message that fits, the hover would prove nothing.
    EXPECT_TRUE(summary->property("truncated").toBool()) << "the message fits: the test shows nothing";
    // The tooltip is a popup in the window's overlay: another visible text of the whole message.
    const auto tooltipShown = [&] {
        QList<QQuickItem *> items;
        // Held in a std::function because the lambda has to call itself by name to go down the
        // item tree.
        std::function<void(QQuickItem *)> walk = [&](QQuickItem *i) {
            items.append(i);
            for (QQuickItem *c : i->childItems())
                walk(c);
        };
        walk(h.view()->contentItem());
        // The shortened summary still holds the whole message in its text property, so it is left
        // out by identity; otherwise it would pass for the tooltip.
        for (QQuickItem *i : items)
            if (i != summary && i->isVisible() && i->property("text").toString() == message)
                return true;
        return false;
    };
    // Checked before the pointer moves, so that a match afterwards is due to the hover.
    EXPECT_FALSE(tooltipShown());
    QTest::mouseMove(h.view(), summary->mapToScene(QPointF(summary->width() / 2, summary->height() / 2)).toPoint());
    EXPECT_TRUE(waitUntil(tooltipShown, 3000)) << "no tooltip with the whole message on hover";
    EXPECT_TRUE(h.warnings.isEmpty()) << h.warnings.join(QLatin1Char('\n')).toStdString();
}

// The recording page's capsule section shows the walkthrough's miniature desktop at
// half size with its capsule at the edge the preference names, and follows a new
// choice made with the picker or elsewhere. BRINTOVALE_SCREENSHOT_DIR keeps the
// section as it shows, light and dark, in both languages.
TEST(SettingsPages, TheCapsuleSectionPreviewsTheChosenEdge)
{
    WindowHarness h;
    // Starts from a known edge, set before the page is built, so the later changes to left and top
    // are real ones.
    h.settings.interface->setHudPosition(HUDPosition::bottom);
    h.show();
    h.view()->resize(1080, 760);
    h.select(SidebarItem::dictateTranslate);
    QQuickItem *frame = nullptr;
    ASSERT_TRUE(waitUntil([&] {
        frame = h.find(QStringLiteral("capsulePreview"));
        return frame && frame->isVisible();
    })) << "no capsule preview on the recording page";
    EXPECT_EQ(QSizeF(frame->width(), frame->height()), QSizeF(220, 140));
    QQuickItem *desktop = h.find(QStringLiteral("capsulePreviewDesktop"));
    ASSERT_TRUE(desktop);
    // The item property stays null until the content has loaded, and the checks below need that
    // object.
    ASSERT_TRUE(waitUntil([&] { return desktop->property("item").value<QObject *>() != nullptr; }))
        << "the miniature desktop did not load";
    EXPECT_EQ(desktop->scale(), 0.5);
    // Scaled about its centre, the miniature fills its frame exactly.
    const QRectF shown = desktop->mapRectToItem(frame, QRectF(0, 0, desktop->width(), desktop->height()));
    // At half scale the desktop is 440 by 280 before scaling. About a centre at (110, 70) it
    // reaches 110 and 70 to either side, which gives exactly 0, 0, 220, 140.
    EXPECT_EQ(shown, QRectF(0, 0, 220, 140));
    QObject *miniature = desktop->property("item").value<QObject *>();
    EXPECT_EQ(miniature->property("position").toString(), QStringLiteral("底部"));

    h.settings.interface->setHudPosition(HUDPosition::left);
    drainEvents();
    EXPECT_EQ(miniature->property("position").toString(), QStringLiteral("左侧"));
    // The position changes at once, but displayedPosition catches up later, so it is polled while
    // the capsule moves.
    EXPECT_TRUE(waitUntil([&] { return miniature->property("displayedPosition").toString() == QStringLiteral("左侧"); }, 3000))
        << "the capsule did not move to the new edge";
    auto *vm = qobject_cast<GeneralPreferencesViewModel *>(h.vm->pageContext());
    ASSERT_TRUE(vm);
    // The view model takes the edge by its Chinese label, as the picker gives it, and has to turn
    // it into the enum value stored in the preference.
    vm->setHudPosition(QStringLiteral("顶部"));
    drainEvents();
    EXPECT_EQ(h.settings.interface->hudPosition(), HUDPosition::top);
    EXPECT_EQ(miniature->property("position").toString(), QStringLiteral("顶部"));

    const QString shots = qEnvironmentVariable("BRINTOVALE_SCREENSHOT_DIR");
    if (!shots.isEmpty()) {
        // Goes up from the preview to the nearest ancestor with a contentY, the property that
        // scrolls a Flickable. An item without it returns an invalid QVariant, and running out of
        // parents leaves null.
        QQuickItem *flick = frame->parentItem();
        while (flick && !flick->property("contentY").isValid())
            flick = flick->parentItem();
        ASSERT_TRUE(flick);
        // Measured against the scrolled content item, so the result does not depend on how far the
        // page is scrolled now.
        const qreal top = frame->mapToItem(flick->property("contentItem").value<QQuickItem *>(), QPointF(0, 0)).y();
        // Puts the preview 300 below the top of the view: at 900 the page scrolls to 600, while at
        // 200 the result would be -100 and is held at 0.
        flick->setProperty("contentY", std::max<qreal>(0, top - 300));
        WindowEnvironment::shared().setReduceMotion(true);
        // Writes four files, capsule-zh-light.png to capsule-en-dark.png, and compares them with
        // nothing.
        for (const AppAppearance appearance : {AppAppearance::light, AppAppearance::dark})
            for (const char *language : {"zh", "en"}) {
                h.settings.interface->setAppearance(appearance);
                h.settings.interface->setAppLanguage(QString::fromLatin1(language));
                test::settledGrab([&] { return h.view()->grabWindow(); }).save(QStringLiteral("%1/capsule-%2-%3.png")
                                                .arg(shots, QString::fromLatin1(language),
                                                     appearance == AppAppearance::dark ? QStringLiteral("dark")
                                                                                       : QStringLiteral("light")));
            }
        h.settings.interface->setAppearance(AppAppearance::light);
        h.settings.interface->setAppLanguage(QStringLiteral("zh"));
        WindowEnvironment::shared().setReduceMotion(false);
    }
    EXPECT_TRUE(h.warnings.isEmpty()) << h.warnings.join(QLatin1Char('\n')).toStdString();
}
