// The dictionary page's projections and actions, the learned-rule toast's
// rules, and the QML of both loaded offscreen (with screenshots on request).
#include "Services/Vocabulary/VocabularyStore.h"
#include "Views/Common/WindowEnvironment.h"
#include "Views/Floating/FloatingSurface.h"
#include "Views/Vocabulary/VocabularyPageModel.h"
#include "Views/Vocabulary/VocabularyToastModel.h"
#include "Views/Vocabulary/VocabularyToastWindow.h"
#include "Views/Vocabulary/VocabularyView.h"
#include "tests/Support/TestSupport.h"

#include <QDir>
#include <QQuickItem>
#include <QQuickView>
#include <QQuickWidget>
#include <gtest/gtest.h>

using namespace brintovale;
using Status = VocabularyEntry::LearningStatus;
using Type = VocabularyEntry::EntryType;

namespace {

// Exercises the dictionary page's model and the learned-rule toast against a real in-memory store,
// then loads the QML of both. Each page test builds a Page, writes to its store directly or
// through the model, and reads back the rows, counts and texts the model derives from it. The
// toast tests share one store between the panel and the checks, so an undo made in the panel shows
// up in the entries. The last test feeds the same kind of store to the QML page and the toast, and
// collects QML warnings while they load.
struct Page {
    std::unique_ptr<VocabularyStore> store = VocabularyStore::selfCheck({});
    bool learning = true;
    // The ports capture this, so a Page has to stay where it was built. They reach the store at
    // call time, which lets a test swap the store under a living model. Store and learning stand
    // before the model so that they exist first and are destroyed last.
    VocabularyPageModel model{VocabularyPageModel::Ports{[this]() -> VocabularyStore & { return *store; },
                                                         [this] { return learning; }, [this](bool on) { learning = on; }}};
    QUuid event() { return QUuid::createUuid(); }
    QStringList terms(const QVariantList &rows) const
    {
        QStringList out;
        for (const QVariant &r : rows)
            out << r.toMap().value(QStringLiteral("term")).toString();
        return out;
    }
};

void saveScreenshot(QQuickWindow *window, const char *name)
{
    // Without the variable nothing is grabbed, so an ordinary run writes no files. The folder has
    // to exist already: the result of save is not checked, and a failed write does not fail the
    // test.
    const QString dir = qEnvironmentVariable("BRINTOVALE_SCREENSHOT_DIR");
    if (dir.isEmpty())
        return;
    window->grabWindow().save(dir + QLatin1Char('/') + QLatin1String(name) + QStringLiteral(".png"));
}

} // namespace

TEST(VocabularyPage, EmptyStoreShowsTheEmptyStateOnly)
{
    Page p;
    EXPECT_TRUE(p.model.showEmptyState());
    EXPECT_TRUE(p.model.summaryText().isEmpty());
    EXPECT_EQ(p.model.entryCount(), 0);
    // Only candidates: no empty state, the candidates card instead.
    p.store->recordCandidate("iScreen", "Ice Cream", std::nullopt, p.event(), false);
    // The summary counts nothing yet, but a candidate waiting for a decision is enough to replace
    // the empty state. It is listed under candidates and stays out of the terms.
    EXPECT_FALSE(p.model.showEmptyState());
    EXPECT_TRUE(p.model.terms().isEmpty());
    EXPECT_EQ(p.model.candidates().size(), 1);
    // Only ignored terms: the empty state again, beside the ignored card.
    p.store->rejectCandidate(p.store->entry(QStringLiteral("iScreen"))->id);
    EXPECT_TRUE(p.model.showEmptyState());
    EXPECT_EQ(p.model.ignored().size(), 1);
}

TEST(VocabularyPage, ListsSummaryAndWarnings)
{
    Page p;
    p.store->addManualTerm(QStringLiteral("iScreen"));
    p.store->addManualTerm(QStringLiteral("Cave"));
    p.store->updatePronoun(p.store->entry(QStringLiteral("Cave"))->id, QStringLiteral("they/them"));
    p.store->recordFormatPreference("number", "arabic", std::nullopt, p.event());
    p.store->recordFormatPreference("number", "arabic", std::nullopt, p.event());
    // Two events for the same format preference make one rule, so the total is 2 terms + 1 format
    // + 0 phrases = 3.
    EXPECT_EQ(p.model.summaryText(), QStringLiteral("3 条规则（2 术语, 1 格式, 0 短语）"));
    const QVariantMap cave = p.model.terms()[1].toMap();
    // The badge shows the spoken form TA and keeps the stored value in brackets.
    EXPECT_EQ(cave.value("pronounBadge").toString(), QStringLiteral("→ TA（they/them）"));
    EXPECT_FALSE(cave.value("learned").toBool());
    EXPECT_EQ(p.model.formats()[0].toMap().value("category").toString(), QStringLiteral("数字"));
    // A pronoun without a localized form comes back unchanged.
    EXPECT_EQ(VocabularyPageModel::localizedPronoun(QStringLiteral("ze")), QStringLiteral("ze"));

    // The count starts at 3, so this adds t3 to t49. Each name is taken from the current count and
    // is therefore new; the loop ends only because every added term raises that count.
    while (p.model.entryCount() < 50)
        p.store->addManualTerm(QStringLiteral("t%1").arg(p.model.entryCount()));
    // Fifty entries are still within the limit. The candidate added next is the 51st, so the
    // warning's number covers the format rule and pending candidates as well as the 49 manual
    // terms.
    EXPECT_TRUE(p.model.sizeWarning().isEmpty());
    p.store->recordCandidate("x51", "y", std::nullopt, p.event(), false);
    EXPECT_EQ(p.model.sizeWarning(), QStringLiteral("词库术语较多（51 个），可能影响后处理速度"));
}

TEST(VocabularyPage, CandidatesConflictsFirstWithTheirEvidence)
{
    Page p;
    // Every call brings a new event id, so each correction counts as a dictation of its own.
    const auto add = [&](const char *term, const char *asr) {
        p.store->recordCandidate(QString::fromUtf8(term), QString::fromUtf8(asr), std::nullopt, p.event(), false);
    };
    add("A", "alpha");
    add("B", "shared");
    add("C", "gamma");
    add("D", "shared");
    // B and D were both heard as "shared", one misheard form with two targets, which is a
    // conflict. They move ahead of A and C, and inside each group B stays before D and A before C.
    EXPECT_EQ(p.terms(p.model.candidates()), (QStringList{"B", "D", "A", "C"}));
    // This counts the candidates involved, two here, and not the one alias they compete for.
    EXPECT_EQ(p.model.conflictCount(), 2);
    ASSERT_EQ(p.model.candidates().size(), 4);
    EXPECT_TRUE(p.model.candidates()[0].toMap().value("evidenceText").toString().startsWith(QStringLiteral("存在目标冲突 · ")));

    // Evidence of a candidate without conflict: distinct dictations, each alias once, sorted.
    Page q;
    // Built by hand because the test needs an exact mix of status, watermark metadata and
    // corrections, with event ids that repeat.
    VocabularyEntry held;
    held.id = QUuid::createUuid();
    held.term = QStringLiteral("Term");
    held.source = VocabularyEntry::Source::autoLearned;
    held.learningStatus = Status::pending;
    held.metadata = VocabularyEntry::Metadata{{QStringLiteral("promotionEvidenceWatermark"), QStringLiteral("5")}};
    const QUuid e1 = QUuid::createUuid(), e2 = QUuid::createUuid();
    // Three corrections from two events: e1 brings both b and a, e2 brings a again. The text
    // therefore says 2 times, not 3, and lists a and b once each, sorted although b was recorded
    // first.
    for (const auto &[asr, event] : {std::pair{"b", e1}, std::pair{"a", e2}, std::pair{"a", e1}})
        held.corrections << CorrectionRecord{QString::fromUtf8(asr), std::nullopt, QDateTime::currentDateTimeUtc(), event, false};
    // The model was built on an empty store and sees this one through its port, with no need to be
    // rebuilt.
    q.store = VocabularyStore::selfCheck({held});
    ASSERT_EQ(q.model.candidates().size(), 1);
    EXPECT_EQ(q.model.candidates()[0].toMap().value("evidenceText").toString(),
              QStringLiteral("已记录 2 次 · 仍需更多独立纠正 · a、b"));

    // Ignoring moves a candidate to the ignored list; relearning a tombstone removes it.
    p.model.rejectCandidate(p.store->entry(QStringLiteral("B"))->id.toString(QUuid::WithoutBraces));
    EXPECT_EQ(p.terms(p.model.ignored()), QStringList{"B"});
    // A conflict needs two live candidates, so ignoring B takes the count from 2 straight to 0.
    EXPECT_EQ(p.model.conflictCount(), 0) << "D no longer competes";
    // The id is read while C is still a candidate. The same id has to name the tombstone after the
    // deletion, since allowRelearning is called with it.
    const QString c = p.store->entry(QStringLiteral("C"))->id.toString(QUuid::WithoutBraces);
    p.model.deleteAndReject(c);
    EXPECT_EQ(p.terms(p.model.ignored()), (QStringList{"B", "C"}));
    p.model.allowRelearning(c);
    EXPECT_EQ(p.terms(p.model.ignored()), QStringList{"B"});
}

TEST(VocabularyPage, EditorAndDetailRules)
{
    Page p;
    p.store->addManualTerm(QStringLiteral("foo"));
    p.store->recordCandidate("Pending", "pend", std::nullopt, p.event(), false);
    const auto state = [&](const QString &t) { return p.model.editorState(t); };
    // Blank input is trimmed before it is measured, so it counts as 0 characters and cannot be
    // saved.
    EXPECT_EQ(state(QStringLiteral(" \t ")).value("canSave").toBool(), false);
    EXPECT_EQ(state(QStringLiteral(" \t ")).value("counter").toString(), QStringLiteral("0/80"));
    // The comparison ignores case: "Foo" collides with the manual term "foo".
    EXPECT_TRUE(state(QStringLiteral("Foo")).value("duplicate").toBool());
    EXPECT_FALSE(state(QStringLiteral("pending")).value("duplicate").toBool()) << "a pending candidate is adopted";
    // The limit of 80 is inclusive and counts characters, not bytes: these 80 Chinese characters
    // would take 240 bytes in UTF-8. One more character, as in the next check, goes over it.
    EXPECT_TRUE(state(QString(80, QChar(0x6587))).value("canSave").toBool());
    EXPECT_TRUE(state(QString(81, QLatin1Char('x'))).value("overLimit").toBool());
    EXPECT_EQ(state(QStringLiteral("  a b  ")).value("trimmed").toString(), QStringLiteral("a b"));

    // When a term is edited, a change of case alone is a real change and can be saved, while the
    // same text or a blank one cannot.
    EXPECT_TRUE(p.model.canSaveTerm(QStringLiteral("api"), QStringLiteral("API")));
    EXPECT_FALSE(p.model.canSaveTerm(QStringLiteral("api"), QStringLiteral("api")));
    EXPECT_FALSE(p.model.canSaveTerm(QStringLiteral("api"), QStringLiteral(" \t")));

    for (int i = 1; i <= 25; ++i)
        p.store->recordCandidate("Many", QStringLiteral("m%1").arg(i), QStringLiteral("org.example.Editor"), p.event(), false);
    const QVariantMap detail = p.model.detail(p.store->entry(QStringLiteral("Many"))->id.toString(QUuid::WithoutBraces));
    // The heading counts all 25 corrections although the list below holds the latest ten. Its
    // first row is m16, since 25 - 10 + 1 = 16, and the app is shown by the last part of its
    // identifier.
    EXPECT_EQ(detail.value("historyHeading").toString(), QStringLiteral("误识历史（25 次纠正）"));
    const QVariantList history = detail.value("history").toList();
    ASSERT_EQ(history.size(), 10);
    EXPECT_EQ(history.first().toMap().value("asr").toString(), QStringLiteral("m16"));
    EXPECT_EQ(history.first().toMap().value("app").toString(), QStringLiteral("Editor"));

    const QUuid fooID = p.store->entry(QStringLiteral("foo"))->id;
    // This value is not among the six offered pronouns, so the detail adds it as an extra last
    // option; otherwise the picker could not show what is stored.
    p.model.setPronoun(fooID.toString(QUuid::WithoutBraces), QStringLiteral("他们"));
    const QVariantList options = p.model.detail(fooID.toString(QUuid::WithoutBraces)).value("pronounOptions").toList();
    EXPECT_EQ(options.size(), 8) << "none, the six, and the stored one";
    EXPECT_EQ(options.last().toMap().value("value").toString(), QStringLiteral("他们"));
    p.model.setPronoun(fooID.toString(QUuid::WithoutBraces), QString());
    // Clearing the pronoun leaves no metadata at all, not a leftover empty value.
    EXPECT_FALSE(p.store->entry(fooID)->metadata);
}

TEST(VocabularyToast, TitlesMergingAndUndo)
{
    // Rules of a single kind get that kind's title. A mix of kinds, or no rules, falls back to the
    // general one.
    EXPECT_EQ(VocabularyToastModel::titleFor({{Type::vocabSubstitution, "a", {}, {}}}), QStringLiteral("词典已更新"));
    EXPECT_EQ(VocabularyToastModel::titleFor({{Type::boilerplate, "a", {}, {}}}), QStringLiteral("常用短语已学习"));
    EXPECT_EQ(VocabularyToastModel::titleFor({{Type::vocabSubstitution, "a", {}, {}}, {Type::formatPreference, "b", {}, {}}}),
              QStringLiteral("个性化规则已更新"));
    EXPECT_EQ(VocabularyToastModel::titleFor({}), QStringLiteral("个性化规则已更新"));

    auto store = VocabularyStore::selfCheck({});
    store->recordCandidate("iScreen", "Ice Cream", std::nullopt, QUuid::createUuid(), false);
    store->recordCandidate("iScreen", "Ice Scream", std::nullopt, QUuid::createUuid(), false);
    store->addManualTerm(QStringLiteral("林小雨"));
    store->updatePronoun(store->entry(QStringLiteral("林小雨"))->id, QStringLiteral("她"));
    store->recordFormatPreference("number", "arabic", std::nullopt, std::nullopt);
    // The toast reads this variable through its port, so assigning to it moves the pointer without
    // a real mouse.
    QPoint pointer(0, 0);
    VocabularyToastWindow toast({[&]() -> VocabularyStore & { return *store; }, [&] { return pointer; },
                                 [] { return std::optional<QRect>(QRect(0, 0, 1280, 800)); }, 6000});
    toast.showContextRules({{Type::vocabSubstitution, "iScreen", store->entry(QStringLiteral("iScreen"))->id, "iScreen"},
                            {Type::vocabSubstitution, "iScreen", {}, {}}});
    EXPECT_EQ(toast.model().displays(), (QStringList{"iScreen", "iScreen"})) << "a fresh show keeps duplicates";
    // QRect's right edge is its last pixel, hence the extra 1: a 16 pixel margin on a 1280 wide
    // screen gives x = 1263.
    EXPECT_EQ(toast.frame().topRight(), QPoint(1280 - 16 - 1, 16));
    // The panel is still up, so these rules merge into it: the repeated iScreen is dropped and the
    // other three are appended in order. "gone" has no entry in the store, so the undo below also
    // has to cope with a rule it cannot find.
    toast.showContextRules({{Type::pronounMapping, "林小雨", {}, QStringLiteral("林小雨")},
                            {Type::vocabSubstitution, "iScreen", {}, {}},
                            {Type::formatPreference, "数字格式", {}, {}},
                            {Type::boilerplate, "gone", {}, {}}});
    EXPECT_EQ(toast.model().displays(), (QStringList{"iScreen", "iScreen", "林小雨", "数字格式", "gone"}));

    // Hovering holds the panel open; leaving restarts the timer.
    EXPECT_TRUE(toast.autoHideArmed());
    pointer = toast.frame().center();
    // Called directly so that the test need not wait for the panel to look at the pointer itself.
    toast.checkHoverState();
    EXPECT_FALSE(toast.autoHideArmed());
    pointer = QPoint(0, 0);
    toast.checkHoverState();
    EXPECT_TRUE(toast.autoHideArmed());

    toast.model().undo();
    // Undo covers the rules of both shows. The learned term goes back to being a candidate and is
    // not deleted.
    EXPECT_EQ(store->entry(QStringLiteral("iScreen"))->resolvedLearningStatus(), Status::pending);
    EXPECT_TRUE(store->entry(QStringLiteral("林小雨"))) << "a manual entry keeps itself, only its pronoun goes";
    EXPECT_FALSE(store->entry(QStringLiteral("林小雨"))->metadata);
    EXPECT_FALSE(store->entry(QStringLiteral("数字格式")));
    EXPECT_TRUE(toast.isHiding());
    // A show during the fade-out revives the panel.
    toast.showContextRules({{Type::vocabSubstitution, "Cave", {}, {}}});
    EXPECT_FALSE(toast.isHiding());
    // Only the new rule is checked for; whether the earlier ones remain is left open here.
    EXPECT_TRUE(toast.model().displays().contains(QStringLiteral("Cave")));
    toast.hide();
    // Hiding fades out over time, so the window has to be waited for. The rules are cleared by
    // then, and a later show starts afresh.
    EXPECT_TRUE(test::waitUntil([&] { return !toast.isVisible(); }, 3000));
    EXPECT_TRUE(toast.model().displays().isEmpty());
}

TEST(VocabularyViews, QmlLoadsWithoutWarnings)
{
    // A message handler is a plain function pointer, so its lambda cannot capture anything; a
    // static can be used without capture. It outlives the test body, hence the clear for repeated
    // runs.
    static QStringList warnings;
    warnings.clear();
    const QtMessageHandler previous = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext &, const QString &msg) {
        if ((type == QtWarningMsg || type == QtCriticalMsg) && msg.contains(QStringLiteral("qml")))
            warnings << msg;
    });
    Page p;
    p.store->addManualTerm(QStringLiteral("iScreen"));
    p.store->addManualTerm(QStringLiteral("林小雨"));
    p.store->updatePronoun(p.store->entry(QStringLiteral("林小雨"))->id, QStringLiteral("她"));
    p.store->recordCandidate("EyeScreen", "Eye Screen", std::nullopt, p.event(), false);
    p.store->recordCandidate("Cave", "KIF", std::nullopt, p.event(), false);
    p.store->recordFormatPreference("number", "arabic", std::nullopt, p.event());
    p.store->recordFormatPreference("number", "arabic", std::nullopt, p.event());
    p.store->recordBoilerplate(QStringLiteral("收到谢谢"), QStringLiteral("收到写写"), std::nullopt, std::nullopt);
    p.store->recordBoilerplate(QStringLiteral("收到谢谢"), QStringLiteral("收到谢谢啊"), std::nullopt, std::nullopt);
    QQuickView view;
    // Initial properties only take effect if set before the source is loaded, and the page's
    // bindings need the model from the start.
    view.setInitialProperties({{QStringLiteral("pageModel"), QVariant::fromValue<QObject *>(&p.model)}});
    delete VocabularyView::create(); // registers the resources
    WindowEnvironment::install(*view.engine());
    view.setSource(QUrl(QStringLiteral("qrc:/Brintovale/Vocabulary/VocabularyPage.qml")));
    ASSERT_EQ(view.status(), QQuickView::Ready) << view.errors().value(0).toString().toStdString();
    view.setResizeMode(QQuickView::SizeRootObjectToView);
    view.resize(720, 1000);
    view.show();
    QQuickItem *root = view.rootObject();
    ASSERT_TRUE(root);
    root->setProperty("isCandidatesExpanded", true);
    // Bindings and layout react to the expanded card in the event loop, so it runs before
    // visibility is checked and the picture taken.
    test::drainEvents();
    EXPECT_TRUE(root->findChild<QQuickItem *>(QStringLiteral("candidatesCard"))->isVisible());
    EXPECT_FALSE(root->findChild<QQuickItem *>(QStringLiteral("emptyState"))->isVisible());
    saveScreenshot(&view, "vocabulary-page");

    VocabularyToastWindow toast({[&]() -> VocabularyStore & { return *p.store; }, [] { return QPoint(); },
                                 [] { return std::optional<QRect>(QRect(0, 0, 1280, 800)); }, 6000});
    toast.showContextRules({{Type::vocabSubstitution, "iScreen", {}, {}}});
    // The panel fades in; waiting for nearly full opacity keeps the screenshot from showing it
    // half transparent.
    ASSERT_TRUE(test::waitUntil([&] { return toast.model().panelOpacity() > 0.99; }, 3000));
    QQuickView *panel = toast.surface()->panel();
    ASSERT_TRUE(panel);
    EXPECT_EQ(panel->status(), QQuickView::Ready);
    saveScreenshot(panel, "vocabulary-toast");
    // Put back before the check, so messages from tearing down the toast and the view go to the
    // previous handler and are not counted.
    qInstallMessageHandler(previous);
    EXPECT_TRUE(warnings.isEmpty()) << warnings.join('\n').toStdString();
}
