/*
 * Shows three settings pages in a real window over their view models, then checks the prompt list
 * and assistant cards on the models alone. A page test fills in-memory preferences, builds the
 * model, and hands both model and view to load(), which returns the messages QML raised while the
 * page came up. Later steps drive the model and poll the visual tree through findItem() until the
 * expected item is there. Message collection goes through one global list that load() empties
 * first, so pages are loaded one after another.
 */
#include "Models/AIProviderPreferences.h"
#include "Models/AgentPreferences.h"
#include "Models/L10n.h"
#include "Models/PostProcessingPreferences.h"
#include "Models/Settings.h"
#include "Services/LanguageModels/AISkillManager.h"
#include "Views/AISettings/AIProviderSettingsViewModel.h"
#include "Views/AISettings/AskAnythingFeatureViewModel.h"
#include "Views/AISettings/DictateTranslateViewModel.h"
#include "Views/AISettings/ModeSkillViewModel.h"
#include "Views/Common/WindowEnvironment.h"
#include "tests/Support/InMemorySettings.h"
#include "tests/Support/TestSupport.h"

#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QTest>
#include <gtest/gtest.h>

using namespace brintovale;

namespace {

// Items made by repeaters and loaders are found through the visual tree.
void collectItems(QQuickItem *item, const QString &name, QList<QQuickItem *> &out)
{
    // A view whose page failed to load has no root object; a null here makes the search find
    // nothing instead of crashing.
    if (!item)
        return;
    if (item->objectName() == name)
        out.append(item);
    for (QQuickItem *child : item->childItems())
        collectItems(child, name, out);
}
// Parents come before their children, so with a repeated name the outermost, earliest match is
// returned. Null means not there yet as well as not there at all, which is why callers ask again
// in a polling loop.
QQuickItem *findItem(QQuickItem *root, const char *name)
{
    QList<QQuickItem *> out;
    collectItems(root, QString::fromLatin1(name), out);
    return out.isEmpty() ? nullptr : out.first();
}

// A Qt message handler is a plain function that can carry no state of its own, so what it gathers
// has to live in a global.
QStringList g_warnings;
void collect(QtMsgType type, const QMessageLogContext &, const QString &msg)
{
    if (type != QtDebugMsg && type != QtInfoMsg)
        g_warnings.append(msg);
}

// Loads one page over its model and reports what QML complained about.
QStringList load(const char *url, QObject *vm, QQuickView &view)
{
    g_warnings.clear();
    // From here until the handler is put back, messages are gathered instead of printed. Whatever
    // a page says after load() returns is not in the list.
    const QtMessageHandler previous = qInstallMessageHandler(collect);
    // The engine set-up and the initial properties must precede setSource(), which creates the
    // root object: its bindings would otherwise first run without vm.
    WindowEnvironment::install(*view.engine());
    view.setInitialProperties({{"vm", QVariant::fromValue(vm)}});
    view.setResizeMode(QQuickView::SizeRootObjectToView);
    view.resize(820, 760);
    view.setSource(QUrl(QString::fromLatin1(url)));
    int frames = 0;
    // Connected before show() so that the first frame is counted. The lambda writes to a local
    // variable, so the connection has to be cut before this function returns.
    const QMetaObject::Connection counting =
        QObject::connect(&view, &QQuickWindow::frameSwapped, &view, [&frames] { ++frames; });
    view.show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&view));
    // A drawn frame: the page has been laid out and its bindings evaluated; what comes of
    // its first timers has a moment more.
    EXPECT_TRUE(test::waitUntil([&frames] { return frames > 0; }, 10000)) << "the page was never drawn";
    QTest::qWait(100);
    QObject::disconnect(counting);
    qInstallMessageHandler(previous);
    // A page that could not be created leaves its reasons in the view, so they are added and the
    // caller sees a non-empty list.
    for (const QQmlError &e : view.errors())
        g_warnings.append(e.toString());
    return g_warnings;
}

// Pictures are written only when the environment names a directory; an ordinary run leaves no
// files.
void keepShot(QQuickView &view, const QString &name)
{
    const QString dir = qEnvironmentVariable("BRINTOVALE_SCREENSHOT_DIR");
    if (!dir.isEmpty())
        view.grabWindow().save(dir + QLatin1Char('/') + name);
}

} // namespace

TEST(AISettingsPages, eachPageLoadsWithoutWarnings)
{
    Settings &settings = test::installInMemorySettings();
    {
        AIProviderSettingsViewModel::Ports p;
        p.prefs = settings.provider.get();
        p.builtInDoubaoKey = [] { return true; };
        p.builtInOpenAIKey = [] { return true; };
        AIProviderSettingsViewModel vm(std::move(p));
        // Declared after vm and so destroyed before it: the page's bindings never outlive the
        // model they read.
        QQuickView view;
        // Stored before the page loads, so that the list has a user-made provider to draw.
        settings.provider->setCustomAIProviders({{QUuid::createUuid(), "My DeepSeek", CustomProviderType::deepseek, {}, "k", "deepseek-chat", false}});
        EXPECT_EQ(load("qrc:/Brintovale/AISettings/AIProviderSettingsPage.qml", &vm, view), QStringList());
        keepShot(view, "ai-model-page.png");
        vm.addProvider();
        EXPECT_TRUE(test::waitUntil([&] { return findItem(view.rootObject(), "saveProviderButton") != nullptr; }, 10000))
            << "the add page is shown";
        keepShot(view, "add-provider-page.png");
    }
    {
        // The written-out reference return type matters: without it the lambda would return a
        // copy, not the shared preferences.
        AISkillManager skills(settings.defaults, AISkillManager::PostProcessingSink::into([&settings]() -> PostProcessingPreferences & {
        return *settings.postProcessing;
    }));
        DictateTranslateViewModel::Ports p;
        p.postProcessing = settings.postProcessing.get();
        DictateTranslateViewModel vm(std::move(p), new ModeSkillViewModel(DictationMode::dictate, skills),
                                     new ModeSkillViewModel(DictationMode::translate, skills));
        QQuickView view;
        const QStringList warnings = load("qrc:/Brintovale/AISettings/DictateTranslatePage.qml", &vm, view);
        // The root hosts the recording page of another library, absent here.
        for (const QString &w : warnings)
            EXPECT_TRUE(w.contains("SettingsPage.qml")) << w.toStdString();
        vm.open("rewrite");
        EXPECT_TRUE(test::waitUntil([&] {
            // The page may already be in the tree while hidden, so being found is not enough;
            // isVisible() also takes its parents into account.
            QQuickItem *page = findItem(view.rootObject(), "rewritePage");
            return page && page->isVisible();
        }, 10000)) << "the rewrite page is shown";
        keepShot(view, "rewrite-style-page.png");
    }
    {
        AskAnythingFeatureViewModel::Ports p;
        p.prefs = settings.agent.get();
        p.prefs->setAgentModeEnabled(true);
        p.scan = [](QStringList) -> QCoro::Task<AgentScanResult> {
            AgentScanResult scan;
            scan.detected = {"Codex"};
            scan.paths.insert("codex", "/usr/local/bin/codex");
            co_return scan;
        };
        AskAnythingFeatureViewModel vm(std::move(p));
        QQuickView view;
        const QStringList warnings = load("qrc:/Brintovale/AISettings/AskAnythingFeaturePage.qml", &vm, view);
        // The default is set once the scan's result has been taken in, which may be after load()
        // returns. The comparison that follows repeats the check so that a failure prints the
        // actual identifier.
        EXPECT_TRUE(test::waitUntil([&] { return settings.agent->defaultAgentIdentifier() == "codex"; }, 10000));
        EXPECT_EQ(settings.agent->defaultAgentIdentifier(), "codex") << "the first detected agent becomes the default";
        keepShot(view, "assistant-page.png");
        for (const QString &w : warnings)
            EXPECT_TRUE(w.contains("ShortcutSection.qml")) << w.toStdString();
    }
}

TEST(PromptList, rowsChoiceAndSheets)
{
    Settings &settings = test::installInMemorySettings();
    AISkillManager skills(settings.defaults, AISkillManager::PostProcessingSink::into([&settings]() -> PostProcessingPreferences & {
        return *settings.postProcessing;
    }));
    ModeSkillViewModel dictate(DictationMode::dictate, skills);
    QVariantList rows = dictate.rows();
    // The rows are indexed directly below, so a shorter list has to end the test here.
    ASSERT_GE(rows.size(), 2);
    EXPECT_EQ(rows[0].toMap().value("title").toString(), "默认");
    EXPECT_EQ(rows[0].toMap().value("description").toString(), "将口述内容整理成清晰、有条理的文本。");
    EXPECT_EQ(rows[1].toMap().value("description").toString(), "保留原始转写，不进行 AI 处理。");
    EXPECT_FALSE(rows[0].toMap().value("editable").toBool());

    dictate.choose(rows[1].toMap().value("id").toString());
    EXPECT_EQ(settings.postProcessing->asrProcessingModeRaw(), "raw");
    dictate.openAddSheet();
    dictate.saveSheet("  会议纪要\t", " 整理 ", "\n按要点整理。\n");
    // The list is a copy taken at the time of the call; it must be fetched again to show the new
    // prompt.
    rows = dictate.rows();
    const QVariantMap added = rows.last().toMap();
    EXPECT_EQ(added.value("title").toString(), "会议纪要");
    EXPECT_EQ(added.value("description").toString(), "整理");
    EXPECT_TRUE(added.value("selected").toBool()) << "a new prompt is the active one";
    EXPECT_EQ(settings.postProcessing->asrProcessingModeRaw(), "postprocessing");
    // The sum counts the marked rows. It must be exactly 1: the raw row chosen earlier has to lose
    // its mark when the new prompt takes it.
    int selected = 0;
    for (const QVariant &r : rows)
        selected += r.toMap().value("selected").toBool();
    EXPECT_EQ(selected, 1);

    // confirmDelete() takes no identifier, so the detail sheet opened here is what tells it which
    // prompt to delete.
    dictate.openDetail(added.value("id").toString());
    EXPECT_EQ(dictate.sheet().value("kind").toString(), "detail");
    dictate.confirmDelete();
    EXPECT_TRUE(dictate.rows().first().toMap().value("selected").toBool()) << "the built-in default takes over";

    EXPECT_FALSE(ModeSkillViewModel::isFormValid("   ", "p"));
    EXPECT_FALSE(ModeSkillViewModel::isFormValid("n", "\n\n"));
    // The three samples each come out 430 below the argument: 700 gives 270, 750 gives 320 and 580
    // gives 150.
    EXPECT_EQ(ModeSkillViewModel::effectiveEditorMaximum(700), 270);
    EXPECT_EQ(ModeSkillViewModel::effectiveEditorMaximum(750), 320);
    EXPECT_EQ(ModeSkillViewModel::effectiveEditorMaximum(580), 150);
    EXPECT_EQ(SmartRewriteExamples::structureAfter("medium", true).count('\n'), 3);
}

TEST(AssistantPage, cardsAutomaticDefaultAndInstallHints)
{
    AgentScanResult scan;
    scan.detected = {"OpenClaw", "Codex"};
    scan.paths.insert("codex", "/usr/local/bin/codex");
    // Hints are keyed by display name, paths by lower-case identifier. Together the entries give
    // each card a different state: a hint only, a path, nothing, and detected without a path.
    scan.hints.insert("Claude Code", "node 版本过低");
    QList<AgentCardState> cards;
    for (const auto &row : AskAnythingFeatureViewModel::catalogue())
        cards.append(AskAnythingFeatureViewModel::cardState(row, scan));
    ASSERT_EQ(cards.size(), 4);
    EXPECT_EQ(cards[0].statusText, "CLI 需要检查");
    EXPECT_EQ(cards[0].installHint, "npm install -g @anthropic-ai/claude-code");
    EXPECT_EQ(cards[1].statusText, "/usr/local/bin/codex");
    EXPECT_FALSE(cards[1].installHint);
    EXPECT_EQ(cards[2].statusText, "未安装 CLI");
    EXPECT_EQ(cards[3].statusText, "已检测到 CLI") << "a detected agent without a path";
    // Both Codex and OpenClaw are detected, and OpenClaw wins although its card comes later, so
    // card order does not decide.
    EXPECT_EQ(AskAnythingFeatureViewModel::automaticDefault(scan, cards), "openclaw") << "the router's order";
    EXPECT_FALSE(AskAnythingFeatureViewModel::automaticDefault({}, cards));

    // An adapter's hint is its Chinese key: an English interface reads it in English.
    const QString saved = L10n::language();
    L10n::setLanguage("en");
    L10n::addEnglishForTesting({{"node 版本过低", "node is too old"}});
    const AgentCardState english = AskAnythingFeatureViewModel::cardState(AskAnythingFeatureViewModel::catalogue()[0], scan);
    L10n::setLanguage(saved);
    EXPECT_EQ(english.detectionHint, "node is too old");
    EXPECT_EQ(english.statusText, "CLI needs checking");
}
