// The onboarding window's pages over the step machine, with the desktop's answers
// set by the test: every step renders without a warning (its picture is kept),
// the permissions page's rules, the sound test's outcome, the trigger key saved
// on continue, the practices' readiness, the agent copy's failure messages and
// the getting-started page's export.
#include "Models/InterfacePreferences.h"
#include "Models/MagicKey.h"
#include "Models/ShortcutPreferences.h"
#include "Platform/Audio/FakeAudioInputEngine.h"
#include "Platform/Core/NotificationCenter.h"
#include "Platform/Core/UserDefaults.h"
#include "Services/Onboarding/OnboardingCoordinator.h"
#include "Views/AgentConnection/AgentConnectionController.h"
#include "Views/Common/WindowEnvironment.h"
#include "Views/Onboarding/GuideViewModel.h"
#include "Views/Onboarding/OnboardingViewModel.h"
#include "Views/Onboarding/OnboardingWindow.h"
#include "tests/Support/TestSupport.h"

#include "tests/Support/ScreenshotCompare.h"

#include <QDir>
#include <QImage>
#include <QFile>
#include <QQmlEngine>
#include <QRegularExpression>
#include <QQuickItem>
#include <QQuickView>
#include <cmath>
#include <functional>
#include <gtest/gtest.h>

using namespace brintovale;
using namespace brintovale::test;
using S = OnboardingStep;

// Loads the onboarding and guide pages as real QML scenes over view models whose platform answers
// are plain fields the tests change. Fixture builds the coordinator and model, and show() loads
// the scene; a test then moves the coordinator or calls the model, drains events so bindings catch
// up, and reads properties, drawn texts or a grabbed picture. Preferences belong to the whole
// process, so tests set the key they rely on or put values back at their end. This function stays
// at global scope because Q_INIT_RESOURCE does not work inside a namespace.
static void initResources() { Q_INIT_RESOURCE(onboarding); }

namespace {

// The ports read these fields at each call, so a change made after construction is the next answer
// the model gets. A changed field does not announce itself: the model has to poll, or be told that
// a page was shown, before it notices.
struct Desktop {
    // The sound test's port counts 3 alone as an available microphone; the permissions test uses 2
    // for one that is not granted.
    int microphone = 3;
    bool accessibility = false;
    // What a request leaves accessibility at; false plays a desktop where asking does not help.
    bool accessibilityAfterRequest = true;
    bool keyboard = true;
    bool keyring = true;
    int accessibilityRequests = 0;
    // Null: the keys are ours.
    std::optional<OnboardingViewModel::DesktopKeys> desktopKeys;
};

// The ports capture this, so a fixture has to stay where it was built. Members are destroyed in
// reverse order: the view goes before the model it is bound to, and the model before the
// coordinator it works on.
struct Fixture {
    // Starts empty for each fixture, so a finished onboarding in one test does not count as
    // finished in the next.
    std::shared_ptr<InMemoryUserDefaults> defaults = std::make_shared<InMemoryUserDefaults>(QVariantMap{});
    Desktop desktop;
    // Borrowed: the sound test owns the engine through the unique_ptr it is handed. Null until a
    // test starts, and each new start points it at a new engine.
    FakeAudioInputEngine *engine = nullptr;
    // Whether a model check is running, as the coordinator is told. After changing it, call
    // notifyModelReadinessChanged, or the page keeps its old state.
    bool checking = false;
    OnboardingCoordinator coordinator{defaults, ShortcutPreferences::shared(),
                                      {[this] { return checking; }, {}, [] { return false; }}};
    std::unique_ptr<OnboardingViewModel> vm;
    std::unique_ptr<QQuickView> view;
    QStringList warnings;
    // The agent copy's answers.
    bool serverRunning = false;
    bool helperPresent = false;
    QString clipboard;

    // The setup runs before the ports are made because one of them, the desktop's keys, is
    // installed only if its field is already set.
    explicit Fixture(const std::function<void(Desktop &)> &setUp = {})
    {
        initResources();
        if (setUp)
            setUp(desktop);
        OnboardingViewModel::Ports p;
        p.microphoneStatus = [this] { return desktop.microphone; };
        p.accessibilityAvailable = [this] { return desktop.accessibility; };
        // Counts the request, then moves the state and answers with it, so a later poll agrees
        // with what the button was told.
        p.turnOnAccessibility = [this] {
            ++desktop.accessibilityRequests;
            desktop.accessibility = desktop.accessibilityAfterRequest;
            return desktop.accessibility;
        };
        p.keyboardAvailable = [this] { return desktop.keyboard; };
        p.keyringAvailable = [this] { return desktop.keyring; };
        p.fnKeyAvailable = [] { return false; };
        // Installed or not once and for all. A test whose desktop binds keys later has to start
        // from a default DesktopKeys, not from null, or its change would never be read.
        if (desktop.desktopKeys)
            p.desktopKeys = [this] { return desktop.desktopKeys.value_or(OnboardingViewModel::DesktopKeys()); };
        p.micTester.microphoneAvailable = [this] { return desktop.microphone == 3; };
        p.micTester.makeEngine = [this]() -> std::unique_ptr<AudioInputEngine> {
            auto e = std::make_unique<FakeAudioInputEngine>();
            e->format = {16000, 1};
            // The pointer is kept before ownership leaves, so the test can feed samples into the
            // engine the sound test is using.
            engine = e.get();
            return e;
        };
        p.makeCopyController = [this](QObject *parent) {
            AgentConnectionController::Ports c;
            c.isServerRunning = [this] { return serverRunning; };
            // Answers false for good, so a copy that gets past the helper and the server checks
            // still fails. No copy made with this fixture reaches the clipboard.
            c.refreshConnectionManifest = [] { return false; };
            c.helperLocation = [] { return std::optional<QString>(QStringLiteral("/opt/brintovale/brintovale-mcp")); };
            // The path is ignored; the flag alone says whether the helper is installed.
            c.isExecutableFile = [this](const QString &) { return helperPresent; };
            c.instruction = [](const QString &, const QString &) { return QStringLiteral("setup"); };
            c.writeClipboard = [this](const QString &text) { clipboard = text; };
            c.language = [] { return QStringLiteral("zh"); };
            return new AgentConnectionController(std::move(c), parent);
        };
        vm = std::make_unique<OnboardingViewModel>(coordinator, std::move(p));
        // Begins at the first step. A test for another page calls beginIfNeeded again with its own
        // step, usually before show().
        coordinator.beginIfNeeded(FirstRun::onboarding(S::permissions));
    }

    void show()
    {
        view = std::make_unique<QQuickView>();
        WindowEnvironment::install(*view->engine());
        // Connected before the source is set, so warnings raised while the page loads are caught
        // too.
        QObject::connect(view->engine(), &QQmlEngine::warnings, [this](const QList<QQmlError> &list) {
            for (const QQmlError &e : list)
                warnings << e.toString();
        });
        view->setResizeMode(QQuickView::SizeRootObjectToView);
        view->resize(960, 660);
        // Initial properties are applied when the root object is created, so they have to be set
        // before the source.
        view->setInitialProperties({{QStringLiteral("vm"), QVariant::fromValue<QObject *>(vm.get())}});
        view->setSource(QUrl(QStringLiteral("qrc:/Brintovale/Onboarding/OnboardingView.qml")));
        // Errors are read off the view as well, so a document that does not load shows up in the
        // same list.
        for (const QQmlError &e : view->errors())
            warnings << e.toString();
        view->show();
        drainEvents();
    }
    // Needs show() first, as there is no view before it. The search follows object parents, so
    // items a repeater makes are not found this way; visibleTexts follows the drawn tree for
    // those.
    template <typename T = QQuickItem> T *find(const char *name) const
    {
        return view->rootObject()->findChild<T *>(QString::fromLatin1(name));
    }
    // Inside the page on screen (a replaced page may linger until it is deleted).
    QQuickItem *currentPage() const
    {
        // The loader's item is the live page; a search from the root could return an object of the
        // page being replaced.
        QQuickItem *loader = find("stepPage");
        return loader ? loader->property("item").value<QQuickItem *>() : nullptr;
    }
    QString text(const char *name) const
    {
        QQuickItem *page = currentPage();
        QObject *o = page ? page->findChild<QObject *>(QString::fromLatin1(name)) : nullptr;
        return o ? o->property("text").toString() : QStringLiteral("<none>");
    }
    // The continue button of the page on screen.
    QQuickItem *continueButton() const
    {
        QQuickItem *page = currentPage();
        return page ? page->findChild<QQuickItem *>(QStringLiteral("continueButton")) : nullptr;
    }
};

QString screenshotDir()
{
    // The variable replaces the base folder only: with /tmp/shots the pictures land in
    // /tmp/shots/onboarding.
    const QString dir = qEnvironmentVariable("BRINTOVALE_SCREENSHOT_DIR", binaryDir() + QStringLiteral("/screenshots"))
        + QStringLiteral("/onboarding");
    QDir().mkpath(dir);
    return dir;
}

// The text lines a scroll area's lower end cuts at rest: partly above where the area
// stops showing (its edge cover's top, or its edge) and partly below it.
QStringList linesCutByScrollAreas(QQuickItem *page)
{
    QStringList cut;
    if (!page)
        return cut;
    // A std::function because the lambda calls itself. Positions are mapped into the area, so the
    // current scroll offset is already part of them.
    const std::function<void(QQuickItem *, QQuickItem *, qreal)> visit = [&](QQuickItem *item, QQuickItem *area,
                                                                              qreal end) {
        for (QQuickItem *child : item->childItems()) {
            // Skipping here drops the whole subtree. Opacity is not passed down to children's own
            // values, so the children of a transparent item would otherwise look drawn.
            if (!child->isVisible() || child->opacity() == 0)
                continue;
            // Items without these properties read as 0 and are only walked through for their
            // children.
            const int lines = child->property("lineCount").toInt();
            const qreal height = child->property("contentHeight").toReal();
            const qreal top = child->mapToItem(area, QPointF(0, 0)).y();
            if (lines > 0 && height > 0 && top < end && top + height > end) {
                // Lines above the end, as a fraction. With top 90, three lines in 60 px and the
                // end at 120, a line is 20 px and 30 / 20 = 1.5, so the second line is cut in
                // half. With the end at 130 it is 2.0, a clean break between lines.
                const qreal shown = (end - top) / (height / lines);
                const qreal part = shown - std::floor(shown);
                // Up to a twentieth of a line either way counts as whole, which absorbs rounding
                // in the layout.
                if (part > 0.05 && part < 0.95)
                    cut << child->property("text").toString();
            }
            visit(child, area, end);
        }
    };
    // The class is matched by name because QQuickFlickable is private to Qt Quick; inherits also
    // accepts the types derived from it.
    for (QQuickItem *area : page->findChildren<QQuickItem *>()) {
        if (!area->inherits("QQuickFlickable") || !area->isVisible())
            continue;
        // The visible end is the area's height unless a child has a coverTop above it: height 400
        // with a cover starting at 372 gives 372. With several covers the highest one on screen
        // counts.
        qreal end = area->height();
        for (QQuickItem *child : area->childItems())
            if (child->property("coverTop").isValid())
                end = std::min(end, child->property("coverTop").toReal());
        visit(area->property("contentItem").value<QQuickItem *>(), area, end);
    }
    return cut;
}

// The texts of a page, shown or scrolled out, that send a Linux user to a place
// there is none of ("the system settings") or call the recording HUD by another name.
QStringList textsWithoutALinuxPlace(QQuickItem *page)
{
    // KDE's own "System Settings" is a place.
    static const QRegularExpression nowhere(QStringLiteral("\\b(in|your|the) system settings\\b|(?i:\\bcapsule\\b)"));
    QStringList found;
    if (!page)
        return found;
    // Visibility is not asked, so texts scrolled out of sight or hidden are checked too.
    for (QQuickItem *item : page->findChildren<QQuickItem *>()) {
        const QString text = item->property("text").toString();
        // The phrase is case-sensitive: "open the system settings" matches, "in System Settings"
        // does not. The word capsule matches in any case. A text used by several items is reported
        // once.
        if (nowhere.match(text).hasMatch() && !found.contains(text))
            found << text;
    }
    return found;
}

} // namespace

// Every step in Chinese and English, light and dark, compared with its committed
// reference: texts wrap inside their boxes and nothing is cut by the footer in
// either language, no scroll area at rest ends on a line cut mid-way, and in dark
// mode the walkthrough keeps its own light colours.

namespace {
// The texts drawn now, down the drawn tree: a repeater's items are not its page's children.
QStringList visibleTexts(QQuickItem *root)
{
    QStringList shown;
    const std::function<void(QQuickItem *)> visit = [&](QQuickItem *item) {
        // A hidden item ends the walk for everything under it. Opacity is not looked at, so a
        // transparent item still counts as shown.
        if (!item->isVisible())
            return;
        // Any item with a text property adds an entry, so a control and the label inside it can
        // both add the same words. Keep this in mind where entries are counted.
        if (item->property("text").isValid())
            shown << item->property("text").toString();
        for (QQuickItem *child : item->childItems())
            visit(child);
    };
    visit(root);
    return shown;
}
} // namespace

TEST(OnboardingWindow, EveryStepRendersWithoutWarningsAndTheStageBarFollows)
{
    WindowEnvironment::shared().setReduceMotion(true); // waveforms and slides stand still
    // Pins the system's theme, so the appearance set below decides light or dark and not the
    // machine running the test. The nullopt at the end lifts the pin.
    WindowEnvironment::shared().setSystemDarkForTesting(false);
    const char *names[] = {"01-permissions", "02-trigger-key", "03-shortcuts", "04-practice-dictate",
                           "05-practice-translate", "06-practice-ask-anything", "07-agent-files", "08-hud-position",
                           "09-complete"};
    // Stage of the progress bar for each step, by index: steps 1 and 2 share stage 1, and the four
    // steps 3 to 6 share stage 2.
    const int stages[] = {0, 1, 1, 2, 2, 2, 2, 3, 3};
    // Four rounds over nine steps give 36 pictures, each with a reference of its own.
    for (const auto &[language, appearance] : {std::pair{"zh", AppAppearance::light}, {"en", AppAppearance::light},
                                               {"zh", AppAppearance::dark}, {"en", AppAppearance::dark}}) {
        // Light adds nothing and dark adds "-dark", so the first step in dark English is named
        // 01-permissions-en-dark.
        const QString suffix = QString::fromLatin1(language)
            + (appearance == AppAppearance::dark ? QStringLiteral("-dark") : QString());
        SCOPED_TRACE(suffix.toStdString());
        InterfacePreferences::shared().setAppLanguage(QString::fromLatin1(language));
        InterfacePreferences::shared().setAppearance(appearance);
        // The walkthrough keeps its own colours in dark mode, stock controls included.
        EXPECT_EQ(WindowEnvironment::shared().dark(), appearance == AppAppearance::dark);
        // A new fixture each round starts again at step 0 with an empty warning list, so a warning
        // is traced to its language and appearance.
        Fixture f;
        f.desktop.accessibility = true;
        f.show();
        for (int step = 0; step <= 8; ++step) {
            SCOPED_TRACE(names[step]);
            // Names and stages are looked up by the step's number, so a step out of place has to
            // end the test before pictures are compared with the wrong reference.
            ASSERT_EQ(int(f.coordinator.currentStep()), step);
            EXPECT_EQ(f.vm->stage(), stages[step]);
            // Gives the page up to 2 s to reach full opacity; a picture taken while it fades in
            // would differ from the reference.
            waitUntil([&] { return f.find("stepPage") && f.find("stepPage")->opacity() == 1.0; }, 2000);
            ASSERT_NE(f.continueButton(), nullptr);
            EXPECT_TRUE(f.continueButton()->isEnabled());
            drainEvents();
            const QImage shot = f.view->grabWindow();
            const QString name = QString::fromLatin1(names[step]) + QLatin1Char('-') + suffix;
            // Saved before the comparison, so a mismatch leaves a picture to look at.
            shot.save(screenshotDir() + QLatin1Char('/') + name + QStringLiteral(".png"));
            EXPECT_TRUE(matchesReference(shot, referenceDir("tests/Views/Onboarding"), name));
            // A scroll area at rest ends on whole lines of text.
            const QStringList cut = linesCutByScrollAreas(f.currentPage());
            EXPECT_TRUE(cut.isEmpty()) << cut.join(u'|').toStdString();
            // The pattern is made of English words and has nothing to find in the Chinese pages.
            if (QLatin1String(language) == QLatin1String("en")) {
                const QStringList nowhere = textsWithoutALinuxPlace(f.view->rootObject());
                EXPECT_TRUE(nowhere.isEmpty()) << nowhere.join(u'|').toStdString();
            }
            if (step < 8)
                f.coordinator.advance();
        }
        EXPECT_TRUE(f.warnings.isEmpty()) << f.warnings.join('\n').toStdString();
    }
    // The tests below compare Chinese texts, so the shared language goes back to zh.
    InterfacePreferences::shared().setAppLanguage(QStringLiteral("zh"));
    InterfacePreferences::shared().setAppearance(AppAppearance::light);
    WindowEnvironment::shared().setSystemDarkForTesting(std::nullopt);
    WindowEnvironment::shared().setReduceMotion(false);
}

TEST(OnboardingWindow, PermissionsStepNeedsAMicrophoneAndReportsWhatIsMissing)
{
    // Microphone and keyring are missing before the model is built, so the page opens on the
    // incomplete state.
    Fixture f([](Desktop &d) {
        d.microphone = 2;
        d.keyring = false;
    });
    f.show();
    f.vm->pageShown(0); // the page's own poll (the test host does not poll)
    EXPECT_FALSE(f.vm->microphoneGranted());
    EXPECT_FALSE(f.continueButton()->isEnabled()) << "continue waits for a microphone";
    EXPECT_FALSE(f.vm->accessibilityVerified());
    EXPECT_FALSE(f.vm->keyringAvailable());

    f.vm->requestMicrophone();
    EXPECT_TRUE(f.vm->microphoneHelpShown()) << "without an input the page says how to get one";

    f.vm->requestAccessibility();
    EXPECT_EQ(f.desktop.accessibilityRequests, 1);
    EXPECT_TRUE(f.vm->accessibilityVerified()) << "the button turns the bus on";

    f.desktop.microphone = 3;
    // Changing the desktop's field is not enough; the model learns of the microphone only by
    // polling.
    f.vm->pollPermissionsNow();
    EXPECT_TRUE(f.vm->microphoneVerified());
    EXPECT_FALSE(f.vm->microphoneHelpShown());
    drainEvents();
    EXPECT_TRUE(f.continueButton()->isEnabled());
    f.view->grabWindow().save(screenshotDir() + QStringLiteral("/01-permissions-mic-granted.png"));

    // Withdrawn while shown: continue turns off, the card keeps its granted look.
    f.desktop.microphone = 2;
    f.vm->pollPermissionsNow();
    // The two differ on purpose: microphoneGranted follows the latest poll and drives the continue
    // button, while microphoneVerified stays true once a microphone has been seen.
    EXPECT_FALSE(f.vm->microphoneGranted());
    EXPECT_TRUE(f.vm->microphoneVerified());
}

TEST(OnboardingWindow, SoundTestPassesOnSoundAndFailsOnSilence)
{
    // The sound test needs no page, so the view is never shown and the model is driven directly.
    Fixture f;
    f.vm->startMicTest();
    ASSERT_NE(f.engine, nullptr);
    EXPECT_TRUE(f.vm->micTestActive());
    // One block at 16000 Hz is 1024 / 16000 = 0.064 s of sound, at a steady level well above
    // silence.
    std::vector<float> speech(1024, 0.2f);
    // Keep the input loud; the test passes after about 0.55 s of sound.
    ASSERT_TRUE(waitUntil([&] {
        f.engine->deliverSamples(speech.data(), 1024);
        return f.vm->micTestPassed();
    }, 5000));
    EXPECT_FALSE(f.vm->micTestActive());
    EXPECT_FALSE(f.vm->micTestFailed());
    EXPECT_EQ(f.vm->audioLevel(), 0.0f) << "the tester stops with the test";

    // This start makes a new engine, and nothing is delivered to it, which is what plays the
    // silence.
    f.vm->startMicTest();
    EXPECT_FALSE(f.vm->micTestPassed()) << "a retry starts afresh";
    // The 8 s limit leaves 3 s beyond the expected failure for a slow machine.
    ASSERT_TRUE(waitUntil([&] { return f.vm->micTestFailed(); }, 8000)) << "silence fails after 5 s";
    EXPECT_FALSE(f.vm->micTestActive());
}

TEST(OnboardingWindow, TriggerKeyIsSavedOnContinueOnly)
{
    Fixture f;
    ShortcutPreferences &keys = ShortcutPreferences::shared();
    keys.setMagicKey(MagicKey::controlRight);
    // The fixture began at the permissions step; this moves it to the trigger-key page before the
    // view loads.
    f.coordinator.beginIfNeeded(FirstRun::onboarding(S::magicKeySetup));
    f.show();
    EXPECT_EQ(f.vm->selectedKey(), QStringLiteral("controlRight"));
    QStringList offered;
    for (const QVariant &k : f.vm->triggerKeys())
        offered << k.toMap().value(QStringLiteral("raw")).toString();
    EXPECT_EQ(offered, QStringList({"controlRight", "control", "option"})) << "no Fn where the keyboard has none";

    // Selecting changes the model's choice alone. The preference, and the dictation shortcut
    // derived from it, move only with saveKeyAndAdvance.
    f.vm->selectKey(QStringLiteral("control"));
    EXPECT_EQ(keys.magicKey(), MagicKey::controlRight) << "choosing saves nothing";
    EXPECT_EQ(f.vm->selectedKeyName(), QStringLiteral("Left Ctrl"));
    f.vm->saveKeyAndAdvance();
    EXPECT_EQ(keys.magicKey(), MagicKey::control);
    EXPECT_EQ(keys.dictateShortcut().keyCaps(), QStringList({"Left Ctrl"}));
    EXPECT_EQ(f.coordinator.currentStep(), S::shortcutOverview);
    keys.setMagicKey(MagicKey::controlRight);
}

// Where the desktop's shortcut service bound the keys (GNOME's portal here, taps
// only), the pages name what it bound instead of our shortcuts, the trigger-key
// page offers no key that would rebind nothing, and continuing saves none.
TEST(OnboardingWindow, KeysTheDesktopBoundAreNamedAndNoKeyIsSavedOverThem)
{
    ShortcutPreferences &keys = ShortcutPreferences::shared();
    keys.setMagicKey(MagicKey::controlRight);
    Fixture f([](Desktop &d) {
        // Filled by position: owned, keys, tapsOnly, text. The keys stand in the order dictate,
        // translate, ask anything, and an empty string means the desktop bound nothing for that
        // action.
        d.desktopKeys = OnboardingViewModel::DesktopKeys{
            true, {QStringLiteral("Right Ctrl"), QString(), QStringLiteral("Alt + Right Ctrl")}, true,
            QStringLiteral("bound: Right Ctrl, press once to start")};
    });
    f.coordinator.beginIfNeeded(FirstRun::onboarding(S::magicKeySetup));
    f.show();
    EXPECT_TRUE(f.vm->desktopOwnsKeys());
    EXPECT_FALSE(f.vm->holdToTalk());
    // Looks the page up at every call, because moving to another step replaces it.
    const auto shownTexts = [&] { return visibleTexts(f.currentPage()); };
    QStringList shown = shownTexts();
    EXPECT_TRUE(shown.contains(QStringLiteral("bound: Right Ctrl, press once to start"))) << shown.join(u'|').toStdString();
    EXPECT_FALSE(shown.contains(QStringLiteral("Right Ctrl 键"))) << "a key offered that would rebind nothing";

    // The model still accepts a selection here; it is the save that has to leave the preference
    // alone and yet move to the next step.
    f.vm->selectKey(QStringLiteral("control"));
    f.vm->saveKeyAndAdvance();
    EXPECT_EQ(keys.magicKey(), MagicKey::controlRight) << "a key saved over the desktop's";
    EXPECT_EQ(f.coordinator.currentStep(), S::shortcutOverview);
    EXPECT_EQ(f.vm->dictateKeys(), QStringList{QStringLiteral("Right Ctrl")});
    EXPECT_EQ(f.vm->translateKeys(), QStringList()) << "a key the desktop did not bind";
    EXPECT_EQ(f.vm->askAnythingKeys(), QStringList{QStringLiteral("Alt + Right Ctrl")});
    EXPECT_EQ(f.vm->dictateDisplayName(), QStringLiteral("Right Ctrl"));
    // The completion page's card says the same keys, and that they toggle.
    f.coordinator.beginIfNeeded(FirstRun::onboarding(S::complete));
    drainEvents();
    shown = shownTexts();
    // All three must hold: the third key is named, the press-again wording is there, and the hold
    // wording is gone, since a desktop that reports taps only cannot support holding.
    EXPECT_TRUE(shown.contains(QStringLiteral("Alt + Right Ctrl")) && shown.contains(QStringLiteral("按一下开始，再按一下结束"))
                && !shown.contains(QStringLiteral("按住说话，松开后转为文字")))
        << shown.join(u'|').toStdString();

    // The user changes the key in the desktop's settings: the next page names the new one.
    f.desktop.desktopKeys->keys[0] = QStringLiteral("Super + D");
    f.desktop.desktopKeys->tapsOnly = false;
    // Telling the model that a page was shown makes it ask the desktop again; without it the old
    // key would still be named.
    f.vm->pageShown(int(S::testDictate));
    EXPECT_EQ(f.vm->dictateKeys(), QStringList{QStringLiteral("Super + D")});
    EXPECT_TRUE(f.vm->holdToTalk());
    EXPECT_TRUE(f.warnings.isEmpty()) << f.warnings.join(u'\n').toStdString();
}

// The desktop binds its keys (its dialog answered) while the trigger-key page shows:
// the page turns to naming them without being left.
TEST(OnboardingWindow, KeysTheDesktopBindsWhileTheTriggerKeyPageShowsReplaceItsChoice)
{
    // Present but not owned: the port gets installed, yet the keys are still ours until the
    // desktop answers.
    Fixture f([](Desktop &d) { d.desktopKeys = OnboardingViewModel::DesktopKeys(); });
    f.coordinator.beginIfNeeded(FirstRun::onboarding(S::magicKeySetup));
    f.show();
    ASSERT_FALSE(f.vm->desktopOwnsKeys());
    f.desktop.desktopKeys = OnboardingViewModel::DesktopKeys{true, {QStringLiteral("Meta+Space")}, false, QStringLiteral("bound")};
    // No page change or refresh is made here, so only the model's own polling can notice. Three
    // intervals leave room for a late poll.
    EXPECT_TRUE(waitUntil([&] { return f.vm->desktopOwnsKeys(); }, 3 * OnboardingViewModel::fnPollMs));
    EXPECT_EQ(f.vm->dictateKeys(), QStringList{QStringLiteral("Meta+Space")});
}

// While the desktop's dialog asks for the keys, the pages say it waits, offer no
// key of ours and save none; its answer turns them to the keys it bound.
TEST(OnboardingWindow, WhileTheDesktopAsksForTheKeysThePagesWaitAndOfferNoKey)
{
    ShortcutPreferences &keys = ShortcutPreferences::shared();
    keys.setMagicKey(MagicKey::controlRight);
    // Owned and asking at once, with no keys yet: the desktop has claimed the shortcuts but not
    // settled them.
    OnboardingViewModel::DesktopKeys asking;
    asking.owned = true;
    asking.asking = true;
    asking.text = QStringLiteral("waiting for the desktop's dialog");
    Fixture f([&](Desktop &d) { d.desktopKeys = asking; });
    f.coordinator.beginIfNeeded(FirstRun::onboarding(S::magicKeySetup));
    f.show();
    QStringList shown = visibleTexts(f.currentPage());
    EXPECT_TRUE(shown.contains(asking.text)) << shown.join(u'|').toStdString();
    EXPECT_FALSE(shown.contains(QStringLiteral("Right Ctrl 键"))) << "a key offered while the desktop asks";
    // The waiting text takes the place of the key caps, so no page has to show an empty row.
    EXPECT_EQ(f.vm->dictateKeys(), QStringList{QStringLiteral("等待桌面绑定")});
    EXPECT_EQ(f.vm->dictateDisplayName(), QStringLiteral("等待桌面绑定"));
    f.vm->selectKey(QStringLiteral("control"));
    f.vm->saveKeyAndAdvance();
    EXPECT_EQ(keys.magicKey(), MagicKey::controlRight) << "a key saved while the desktop asks";

    f.desktop.desktopKeys = OnboardingViewModel::DesktopKeys{true, {QStringLiteral("Right Ctrl")}, true, QStringLiteral("bound")};
    // Showing the next page rereads the desktop, which has answered by now, and the bound key
    // replaces the waiting text.
    f.vm->pageShown(int(S::shortcutOverview));
    EXPECT_EQ(f.vm->dictateKeys(), QStringList{QStringLiteral("Right Ctrl")});
    EXPECT_TRUE(f.warnings.isEmpty()) << f.warnings.join(u'\n').toStdString();
}

TEST(OnboardingWindow, PracticesBecomeReadyFromTheirOwnResults)
{
    Fixture f;
    f.coordinator.beginIfNeeded(FirstRun::onboarding(S::testDictate));
    f.show();
    QObject *field = f.currentPage()->findChild<QObject *>(QStringLiteral("practiceField"));
    ASSERT_NE(field, nullptr);
    // Setting the property stands in for typing; readiness follows from the field's text.
    field->setProperty("text", QStringLiteral("   "));
    EXPECT_FALSE(f.coordinator.currentStepReady()) << "white space does not count";
    field->setProperty("text", QStringLiteral("明天四点半，老地方见"));
    EXPECT_TRUE(f.coordinator.currentStepReady());
    EXPECT_EQ(f.continueButton()->property("text").toString(), QStringLiteral("已完成，继续"));
    // Readiness belongs to the step and not to the walk: the finished dictation does not make the
    // translation practice ready.
    f.coordinator.advance();
    EXPECT_FALSE(f.coordinator.currentStepReady());

    // Ask Anything: only the completion of a request started on the page counts.
    f.coordinator.advance();
    drainEvents();
    ASSERT_EQ(f.coordinator.currentStep(), S::testAskAnything);
    // Posts what the assistant would, so the step can be tested without running one. The request
    // ID is what ties a completion to its start.
    auto post = [](const char *name, const QUuid &id) {
        NotificationCenter::shared().post(QString::fromLatin1(name), {{QStringLiteral("requestID"), QVariant::fromValue(id)},
                                                                      {QStringLiteral("mode"), QStringLiteral("askAnything")}});
    };
    // Never announced as started, so its completion must not count.
    const QUuid early = QUuid::createUuid();
    post("com.brintovale.aiAssistantRequestCompleted", early);
    EXPECT_FALSE(f.coordinator.currentStepReady());
    const QUuid request = QUuid::createUuid();
    post("com.brintovale.aiAssistantRequestStarted", request);
    post("com.brintovale.aiAssistantRequestCompleted", request);
    EXPECT_TRUE(f.coordinator.currentStepReady());
    EXPECT_TRUE(f.vm->aiPracticeCompleted());
    drainEvents();
    EXPECT_EQ(f.text("practiceStatus"), QStringLiteral("AI 已完成这次处理，可以继续下一步。"));

    // A request completing after the step was left changes nothing.
    const QUuid late = QUuid::createUuid();
    // Started while the page is still the practice, completed only after the step has been left.
    post("com.brintovale.aiAssistantRequestStarted", late);
    f.coordinator.advance();
    drainEvents();
    post("com.brintovale.aiAssistantRequestCompleted", late);
    EXPECT_FALSE(f.coordinator.currentStepReady());
}

TEST(OnboardingWindow, AgentCopyShowsWhyItFailedAndTheContinueWaitsForTheModelCheck)
{
    Fixture f;
    f.coordinator.beginIfNeeded(FirstRun::onboarding(S::fileTranscription));
    f.show();
    EXPECT_EQ(f.vm->copyTitle(), QStringLiteral("复制给 AI Agent"));
    // Helper and server are both missing, so the message shown tells which of them is checked
    // first.
    f.vm->copyMCPConfiguration();
    EXPECT_EQ(f.vm->copyError(), QStringLiteral("MCP Helper 未随应用安装。请重新安装 Brintovale，或重新构建应用后再试。"))
        << "the companion is checked before the service";
    EXPECT_EQ(f.vm->copyTitle(), QStringLiteral("重新复制"));
    f.helperPresent = true;
    f.serverRunning = true;
    // Both checks pass now and the refusal comes from writing the connection files, which is
    // reported with the service's message.
    f.vm->copyMCPConfiguration();
    EXPECT_EQ(f.vm->copyError(), QStringLiteral("本机转录服务未启动。请重启 Brintovale 后再复制 MCP 配置。"))
        << "connection files that cannot be written";
    EXPECT_TRUE(f.clipboard.isEmpty()) << "nothing reaches the clipboard on failure";
    drainEvents();
    EXPECT_EQ(f.text("copyError"), f.vm->copyError());
    f.view->grabWindow().save(screenshotDir() + QStringLiteral("/07-agent-files-copy-failed.png"));

    // The flag and the notice go together: the coordinator rereads the flag when notified, and the
    // button follows after the events drain.
    f.checking = true;
    f.coordinator.notifyModelReadinessChanged();
    drainEvents();
    EXPECT_FALSE(f.continueButton()->isEnabled());
    f.checking = false;
    f.coordinator.notifyModelReadinessChanged();
    drainEvents();
    EXPECT_TRUE(f.continueButton()->isEnabled()) << "it re-enables when the check ends";
}

TEST(OnboardingWindow, HUDPositionIsStoredOnClickAndCompletionFinishes)
{
    Fixture f;
    f.coordinator.beginIfNeeded(FirstRun::onboarding(S::hudPosition));
    f.show();
    // The position is passed and stored by its raw value, which is a Chinese word whatever the
    // interface language.
    f.vm->setHudPosition(QStringLiteral("左侧"));
    EXPECT_EQ(rawValue(InterfacePreferences::shared().hudPosition()), QStringLiteral("左侧"));
    f.coordinator.advance();
    drainEvents();
    f.vm->finishFromCompletion();
    EXPECT_FALSE(f.coordinator.isOnboardingActive());
    EXPECT_EQ(f.defaults->optBool(OnboardingCoordinator::completedKey), true);
    // Sets the shared position again, so the choice made here does not reach later tests.
    f.vm->setHudPosition(QStringLiteral("底部"));
}

TEST(OnboardingWindow, EnglishInterfaceRendersTheEnglishTable)
{
    Fixture f;
    f.coordinator.beginIfNeeded(FirstRun::onboarding(S::shortcutOverview));
    InterfacePreferences::shared().setAppLanguage(QStringLiteral("en"));
    f.show();
    EXPECT_EQ(f.continueButton()->property("text").toString(), QStringLiteral("Try it out"));
    f.view->grabWindow().save(screenshotDir() + QStringLiteral("/03-shortcuts-en.png"));
    // Switched while the page is up: the label has to change in place, without loading the view
    // again. It also puts the shared language back.
    InterfacePreferences::shared().setAppLanguage(QStringLiteral("zh"));
    drainEvents();
    EXPECT_EQ(f.continueButton()->property("text").toString(), QStringLiteral("开始体验")) << "a switch re-renders";
    EXPECT_TRUE(f.warnings.isEmpty()) << f.warnings.join('\n').toStdString();
}

// Where the desktop's shortcut service owns the keys, the guide page names what it
// bound (and says where none is), says taps where the desktop reports no release,
// and gives the keys row's lines; while its dialog asks, it says it waits.

// The guide page in a view of the given height, the engine's warnings collected.
static void loadGuideView(QQuickView &view, GuideViewModel &guide, QStringList &warnings, int height)
{
    // Only loads the page; the caller shows the view and drains events. The guide has to outlive
    // the view, so callers declare it first.
    WindowEnvironment::install(*view.engine());
    QObject::connect(view.engine(), &QQmlEngine::warnings, [&warnings](const QList<QQmlError> &list) {
        for (const QQmlError &e : list)
            warnings << e.toString();
    });
    view.setResizeMode(QQuickView::SizeRootObjectToView);
    view.resize(760, height);
    view.setInitialProperties({{QStringLiteral("vm"), QVariant::fromValue<QObject *>(&guide)}});
    view.setSource(QUrl(QStringLiteral("qrc:/Brintovale/Onboarding/GuideView.qml")));
}

TEST(GuidePage, NamesTheKeysTheDesktopBoundAndHowTheyWork)
{
    ShortcutPreferences::shared().setMagicKey(MagicKey::controlRight);
    // This has to differ from the desktop's "Right Ctrl", since one must be on the page and the
    // other must not.
    const QString ours = ShortcutPreferences::shared().dictateShortcut().displayName();
    DesktopKeys desktop{true, {QStringLiteral("Right Ctrl"), QString(), QStringLiteral("Alt + Right Ctrl")}, true,
                        QStringLiteral("bound: Right Ctrl, press once to start")};
    GuideViewModel::Ports ports;
    // Reads the local variable by reference, so assigning a new value and calling
    // refreshDesktopKeys is all it takes to play a change on the desktop.
    ports.desktopKeys = [&] { return desktop; };
    GuideViewModel guide(std::move(ports));
    // No Fixture is built here, so the resources holding the QML are registered by hand.
    initResources();
    QStringList warnings; // before the view: its engine may warn as it goes
    QQuickView view;
    loadGuideView(view, guide, warnings, 620);
    view.show();
    drainEvents();
    QStringList shown = visibleTexts(view.rootObject());
    for (const QString &text : {QStringLiteral("Right Ctrl"), QStringLiteral("未设置"), QStringLiteral("Alt + Right Ctrl"),
                                QStringLiteral("按一下开始，再按一下结束"), desktop.text})
        EXPECT_TRUE(shown.contains(text)) << text.toStdString() << " not in " << shown.join(u'|').toStdString();
    EXPECT_FALSE(shown.contains(ours)) << "our shortcut shown where the desktop's keys count";
    EXPECT_FALSE(shown.contains(QStringLiteral("按住说话，松开自动粘贴文字。短按切换录音开关。"))) << "hold said of a key that only taps";
    view.grabWindow().save(screenshotDir() + QStringLiteral("/getting-started-desktop-keys.png"));

    // The last field is asking. With no keys listed, each shortcut has to fall back to the waiting
    // text.
    desktop = DesktopKeys{true, {}, false, QStringLiteral("waiting for the desktop's dialog"), true};
    guide.refreshDesktopKeys();
    drainEvents();
    shown = visibleTexts(view.rootObject());
    // One for each of the three actions; fewer would mean a row was left blank or kept an old key.
    EXPECT_EQ(shown.count(QStringLiteral("等待桌面绑定")), 3) << shown.join(u'|').toStdString();
    EXPECT_TRUE(shown.contains(desktop.text));
    EXPECT_FALSE(shown.contains(ours));

    // A default value is not owned, so our own shortcut and the hold wording come back.
    desktop = DesktopKeys();
    guide.refreshDesktopKeys();
    drainEvents();
    shown = visibleTexts(view.rootObject());
    EXPECT_TRUE(shown.contains(ours) && shown.contains(QStringLiteral("按住说话，松开自动粘贴文字。短按切换录音开关。")))
        << shown.join(u'|').toStdString();
    EXPECT_TRUE(warnings.isEmpty()) << warnings.join('\n').toStdString();
}

TEST(GuidePage, AFailedExportShowsItsErrorAndASavedOneReplacesTheFile)
{
    int restarts = 0;
    GuideViewModel guide({[&] { ++restarts; }, [] { return QStringLiteral("=== Brintovale Diagnostic Report ==="); }});
    const QString report = guide.takeReport();
    const QString dir = makeTempDir(QStringLiteral("export"));
    const QString path = dir + QStringLiteral("/Brintovale-Diagnostic.txt");
    // An older file is put at the target first, so the read below proves that the export replaces
    // its content and does not append to it.
    QFile old(path);
    ASSERT_TRUE(old.open(QIODevice::WriteOnly));
    old.write("old");
    old.close();
    EXPECT_TRUE(guide.writeReport(QUrl::fromLocalFile(path), report));
    EXPECT_FALSE(guide.exportFailed());
    QFile saved(path);
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    EXPECT_EQ(QString::fromUtf8(saved.readAll()), report);

    // The parent folders do not exist, which makes the write fail on any machine without touching
    // permissions.
    EXPECT_FALSE(guide.writeReport(QUrl::fromLocalFile(dir + QStringLiteral("/missing/folder/report.txt")), report));
    EXPECT_TRUE(guide.exportFailed());
    EXPECT_TRUE(guide.exportMessage().startsWith(QStringLiteral("诊断日志没有保存："))) << guide.exportMessage().toStdString();
    // Longer than the fixed opening means that a reason follows it; the reason's own words depend
    // on the system and are not compared.
    EXPECT_GT(guide.exportMessage().size(), QStringLiteral("诊断日志没有保存：").size()) << "with the system's reason";

    // Returns false like a failure but leaves the earlier message standing, which the page below
    // still shows.
    EXPECT_FALSE(guide.writeReport(QUrl(), report)) << "a cancelled panel writes nothing";

    // The page as the main window shows it, with the failure on screen.
    initResources();
    QStringList warnings; // before the view: its engine may warn as it goes
    QQuickView view;
    loadGuideView(view, guide, warnings, 560);
    // Added to the engine's warnings, so a page that fails to load is reported by the final check.
    for (const QQmlError &e : view.errors())
        warnings << e.toString();
    view.show();
    drainEvents();
    QObject *message = view.rootObject()->findChild<QObject *>(QStringLiteral("exportMessage"));
    ASSERT_NE(message, nullptr);
    EXPECT_TRUE(message->property("visible").toBool());
    EXPECT_EQ(message->property("text").toString(), guide.exportMessage());
    view.grabWindow().save(screenshotDir() + QStringLiteral("/getting-started-export-failed.png"));
    EXPECT_TRUE(warnings.isEmpty()) << warnings.join('\n').toStdString();
    // The guide only passes the request on through its port; the counter shows that it did so
    // once.
    guide.restartOnboarding();
    EXPECT_EQ(restarts, 1);
}
