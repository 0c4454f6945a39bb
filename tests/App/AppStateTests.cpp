/*
 * Checks the application state object against an in-memory defaults store. It covers change
 * notifications, the recent list, recovery rows with their dismissals, archive clean-up, labels,
 * and status texts that follow the interface language. The fixture's state writes to a store the
 * tests also hold, so a test can read a stored key directly or build a second state on the same
 * store to imitate a relaunch. Recovery tests put real, empty files in a temporary directory,
 * because rows and dismissals are matched by the resolved path of a file. The label tests need no
 * store and work on plain values.
 */
#include "App/AppState.h"
#include "Models/L10n.h"
#include "Platform/Core/UserDefaults.h"
#include "tests/Support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSignalSpy>
#include <gtest/gtest.h>

using namespace brintovale;

namespace {

// Members are initialised in declaration order, so the store must stand before the state that
// receives it. Each test gets a new fixture, hence no stored key or row carries over.
struct AppStateTest : ::testing::Test {
    std::shared_ptr<InMemoryUserDefaults> defaults = std::make_shared<InMemoryUserDefaults>();
    AppState state{defaults};
    QString dir = test::makeTempDir(QStringLiteral("rows"));

    // Creates an empty file, with its parent folders, and returns the path as spelled, not
    // resolved. The file has to exist because canonicalFilePath gives an empty string for a
    // missing one.
    QString file(const QString &relative)
    {
        const QString path = dir + QLatin1Char('/') + relative;
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile f(path);
        f.open(QIODevice::WriteOnly);
        return path;
    }
    // With both flags left false the call stands for a fresh failure. A missing date means now,
    // and a missing text differs from an empty one.
    void add(const QString &url, bool restoring = false, bool bypass = false,
             std::optional<QString> text = std::nullopt, std::optional<QDateTime> date = std::nullopt)
    {
        state.addRecoveryRecording(url, QStringLiteral("dictate"), date, std::nullopt, text, true, std::nullopt,
                                   restoring, bypass, *defaults);
    }
    // Reads the persisted list rather than the state's view of it. An absent key and an empty list
    // both come back as an empty result.
    QStringList dismissed() const
    {
        QStringList out;
        for (const QVariant &v : defaults->object(QString::fromLatin1(AppState::dismissedRecoveryPathsKey))
                                     .value_or(QVariantList())
                                     .toList())
            out << v.toString();
        return out;
    }
};

} // namespace

TEST_F(AppStateTest, EqualWritesNotifyNobodyAndDifferentOnesDo)
{
    QSignalSpy status(&state, &AppState::currentStatusChanged);
    QSignalSpy text(&state, &AppState::currentTaskDescriptionChanged);
    QSignalSpy rows(&state, &AppState::recoveryRecordingsChanged);
    // Idle is what a new state already holds, so this write is an equal one. The description is
    // written back to itself, which spares the test from knowing its initial value.
    state.setCurrentStatus(PipelineStatus::idle);
    state.setCurrentTaskDescription(state.currentTaskDescription());
    EXPECT_EQ(status.count(), 0);
    EXPECT_EQ(text.count(), 0);
    state.setCurrentStatus(PipelineStatus::transcribing);
    state.setCurrentTaskDescription(QStringLiteral("x"));
    EXPECT_EQ(status.count(), 1);
    EXPECT_EQ(text.count(), 1);
    // Lists have no equality test: every assignment notifies.
    state.setRecoveryRecordings({});
    state.setRecoveryRecordings({});
    EXPECT_EQ(rows.count(), 2);
}

TEST_F(AppStateTest, RecentListKeepsTheNewestFiveAndSurvivesARelaunch)
{
    // Six entries for five places: "text 0" drops out, "text 5" is at the front and "text 1" at
    // the back.
    for (int i = 0; i < 6; ++i)
        state.addRecentTranscription(QStringLiteral("text %1").arg(i), DictationMode::dictate);
    ASSERT_EQ(state.recentTranscriptions().size(), 5);
    EXPECT_EQ(state.recentTranscriptions().first().text, QStringLiteral("text 5"));
    EXPECT_EQ(state.recentTranscriptions().last().text, QStringLiteral("text 1"));

    // The second state shares nothing with the first but the store, so equal lists prove the round
    // trip through the stored form.
    AppState relaunched(defaults);
    relaunched.loadRecentTranscriptions();
    EXPECT_EQ(relaunched.recentTranscriptions(), state.recentTranscriptions());

    // A stored value that does not decode gives an empty list and stays until the next write.
    defaults->set(QString::fromLatin1(AppState::recentTranscriptionsKey), QByteArray("not json"));
    AppState damaged(defaults);
    damaged.loadRecentTranscriptions();
    EXPECT_TRUE(damaged.recentTranscriptions().isEmpty());
    EXPECT_EQ(defaults->object(QString::fromLatin1(AppState::recentTranscriptionsKey))->toByteArray(), "not json");
}

TEST_F(AppStateTest, DismissedRecordingsStayHiddenWhenRestoredButReturnOnAFreshFailure)
{
    const QString a = file(QStringLiteral("a.wav"));
    add(a);
    ASSERT_EQ(state.recoveryRecordings().size(), 1);
    state.dismissRecoveryRecording(state.recoveryRecordings().first(), *defaults);
    EXPECT_TRUE(state.recoveryRecordings().isEmpty());
    // The dismissal is stored as a resolved path. The expected value is resolved too, since the
    // temporary directory may itself lie behind a link.
    EXPECT_EQ(dismissed(), QStringList{QFileInfo(a).canonicalFilePath()});

    // A restore respects the dismissal, and with the bypass flag the same file is listed while its
    // dismissal stays stored.
    add(a, /*restoring*/ true);
    EXPECT_TRUE(state.recoveryRecordings().isEmpty());
    add(a, true, /*bypass*/ true);
    EXPECT_EQ(state.recoveryRecordings().size(), 1);
    EXPECT_EQ(dismissed().size(), 1); // a bypass leaves the list alone

    // The bypassed row is removed first, so the row counted below must come from the fresh
    // failure.
    state.setRecoveryRecordings({});
    add(a); // a fresh failure lists it again and forgets the dismissal
    EXPECT_EQ(state.recoveryRecordings().size(), 1);
    EXPECT_TRUE(dismissed().isEmpty());
}

TEST_F(AppStateTest, TheSameRecordingThroughALinkRefreshesItsRowAndNewRowsAreNewestFirst)
{
    const QString a = file(QStringLiteral("a.wav"));
    const QString link = dir + QStringLiteral("/link.wav");
    // On Unix this makes a symbolic link, so the two spellings resolve to the same file.
    ASSERT_TRUE(QFile::link(a, link));
    // Dated a minute back so that the row added later, dated now, sorts above it without depending
    // on clock resolution.
    add(a, false, false, QStringLiteral("kept"), QDateTime::currentDateTimeUtc().addSecs(-60));
    // QString() arrives as a present but empty text, not as a missing one, so this checks that
    // empty text does not erase "kept".
    add(link, false, false, QString()); // an empty text is ignored
    ASSERT_EQ(state.recoveryRecordings().size(), 1);
    EXPECT_EQ(state.recoveryRecordings().first().retainedText, QStringLiteral("kept"));
    add(link, false, false, QStringLiteral("newer"));
    EXPECT_EQ(state.recoveryRecordings().first().retainedText, QStringLiteral("newer"));
    // The refresh came in through the link, yet the row keeps the path it was first listed under.
    EXPECT_EQ(state.recoveryRecordings().first().url, a);

    const QString b = file(QStringLiteral("b.wav"));
    add(b); // dated now: first
    ASSERT_EQ(state.recoveryRecordings().size(), 2);
    EXPECT_EQ(state.recoveryRecordings().first().url, b);
}

TEST_F(AppStateTest, ACleanUpActsOnlyOnRowsStrictlyInsideTheArchive)
{
    const QString root = dir + QStringLiteral("/AudioHistory");
    const QString inside = file(QStringLiteral("AudioHistory/2024-03-05/14-07-09_x/recording.wav"));
    const QString outside = file(QStringLiteral("elsewhere.wav"));
    QDir().mkpath(root);
    add(inside, false, false, QStringLiteral("text"));
    add(outside, false, false, QStringLiteral("text"));
    // Added without a text, so it cannot count among the rows that keep theirs further down.
    add(root); // the root itself is not inside itself
    state.addRecentTranscription(QStringLiteral("r"), DictationMode::dictate);

    // An audio clean-up leaves the recent transcriptions alone.
    state.clearRecentTranscriptions(AppState::CleanupKind::audio, *defaults, root);
    EXPECT_EQ(state.recentTranscriptions().size(), 1);

    // Clearing the transcripts empties the recent list in memory and removes its key from the
    // store. The archived row stays listed and loses just its text.
    state.clearRecentTranscriptions(AppState::CleanupKind::processedTranscript, *defaults, root);
    EXPECT_TRUE(state.recentTranscriptions().isEmpty());
    EXPECT_FALSE(defaults->object(QString::fromLatin1(AppState::recentTranscriptionsKey)));
    int withText = 0;
    for (const auto &r : state.recoveryRecordings())
        withText += r.retainedText.has_value() ? 1 : 0;
    EXPECT_EQ(withText, 1); // only the outside row keeps its text

    // The full clean-up drops the archived row, so of three rows the outside one and the root
    // remain.
    state.clearRecentTranscriptions(AppState::CleanupKind::all, *defaults, root);
    ASSERT_EQ(state.recoveryRecordings().size(), 2);
    for (const auto &r : state.recoveryRecordings())
        EXPECT_NE(r.url, inside);
}

TEST(AppStateLabels, ModeAndTimeLabels)
{
    // One row is reused with different modes. Both ask modes share a label, and an unknown mode
    // falls back to the dictation label.
    RecoveryRecording row;
    for (const auto &[mode, label] : std::vector<std::pair<QString, QString>>{
             {QStringLiteral("translate"), QStringLiteral("翻译")}, {QStringLiteral("ask"), QStringLiteral("提问")},
             {QStringLiteral("askAnything"), QStringLiteral("提问")}, {QStringLiteral("dictate"), QStringLiteral("语音")},
             {QStringLiteral("other"), QStringLiteral("语音")}}) {
        row.mode = mode;
        EXPECT_EQ(AppState::modeLabel(row), label) << mode.toStdString();
    }

    // The second argument of timeLabel plays the part of now: a recording from the same day gets
    // the word for today and seconds, one from another day gets month, day and minutes.
    const QDateTime onThatDay(QDate(2024, 3, 5), QTime(20, 0));
    const QDateTime otherDay(QDate(2024, 4, 1), QTime(9, 0));
    // Both folder spellings mean 5 March 2024. The time comes from the start of the next folder,
    // so "14-07-09_abc" reads as 14:07:09.
    for (const QString &dateFolder : {QStringLiteral("2024-03-05"), QStringLiteral("03-05-2024")}) {
        row.url = QStringLiteral("/a/AudioHistory/") + dateFolder + QStringLiteral("/14-07-09_abc/recording.wav");
        EXPECT_EQ(AppState::timeLabel(row, otherDay), QStringLiteral("03-05 14:07")) << dateFolder.toStdString();
        EXPECT_EQ(AppState::timeLabel(row, onThatDay), QStringLiteral("今天 14:07:09"));
    }
    // The folder "recording" carries no time, so the label falls back to the row's date. That date
    // is stored in UTC but shown in local time, which gives 03:04 again.
    row.url = QStringLiteral("/a/AudioHistory/2024-03-05/recording/recording.wav");
    row.date = QDateTime(QDate(2024, 1, 2), QTime(3, 4)).toUTC();
    EXPECT_EQ(AppState::timeLabel(row, otherDay), QStringLiteral("01-02 03:04"));
}

TEST(AppStateLabels, UpdatePresentations)
{
    using K = AppState::UpdateStatus::Kind;
    // Each status carries both a version and a message, so the checks show which of the two a kind
    // puts in its text.
    const auto p = [](K k) { return AppState::UpdateStatus{k, QStringLiteral("1.2"), QStringLiteral("boom")}.presentation(); };
    EXPECT_EQ(p(K::idle).text, QStringLiteral("未检查更新"));
    EXPECT_EQ(p(K::available).text, QStringLiteral("发现新版本 1.2"));
    EXPECT_EQ(p(K::checking).symbolName, std::nullopt);
    EXPECT_EQ(p(K::downloadFailed).text, QStringLiteral("boom")); // the version is not shown
    EXPECT_EQ(p(K::failed).color, QStringLiteral("destructive"));
}

// The status line and the error are read in the interface language of the moment:
// texts rendered before a switch (with or without arguments) follow it.
TEST_F(AppStateTest, RenderedStatusTextsFollowALanguageSwitch)
{
    // The language is shared by the whole process and is put back at the end. The checks in
    // between are EXPECTs, which do not leave the test early.
    const QString saved = L10n::language();
    // Made-up keys keep the test independent of the real translations. The Chinese text is itself
    // the lookup key, so only English needs adding.
    L10n::addEnglishForTesting({{QStringLiteral("测试：第 {0} 段失败"), QStringLiteral("Test: part {0} failed")},
                                {QStringLiteral("测试：已停止"), QStringLiteral("Test: stopped")},
                                {QStringLiteral("测试：{0}失败"), QStringLiteral("Test: {0} failed")},
                                {QStringLiteral("测试步骤"), QStringLiteral("the test step")}});
    const auto render = state.renderer();
    struct Case {
        const char *startLanguage;
        QString key;
        QStringList args;
        QString chinese, english;
    };
    const QList<Case> cases = {
        {"zh", QStringLiteral("测试：第 {0} 段失败"), {QStringLiteral("3")}, QStringLiteral("测试：第 3 段失败"),
         QStringLiteral("Test: part 3 failed")},
        {"en", QStringLiteral("测试：第 {0} 段失败"), {QStringLiteral("4")}, QStringLiteral("测试：第 4 段失败"),
         QStringLiteral("Test: part 4 failed")},
        {"en", QStringLiteral("测试：已停止"), {}, QStringLiteral("测试：已停止"), QStringLiteral("Test: stopped")},
        // An argument that is a lookup key itself (a step's name) follows too.
        {"zh", QStringLiteral("测试：{0}失败"), {QStringLiteral("测试步骤")}, QStringLiteral("测试：测试步骤失败"),
         QStringLiteral("Test: the test step failed")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.key.toStdString() + " from " + c.startLanguage);
        // Must come before rendering, because the starting language decides which wording is
        // handed to the state.
        L10n::setLanguage(QString::fromLatin1(c.startLanguage));
        state.setCurrentTaskDescription(render(c.key, c.args));
        state.setErrorMessage(render(c.key, c.args));
        L10n::setLanguage(QStringLiteral("en"));
        EXPECT_EQ(state.currentTaskDescription(), c.english);
        EXPECT_EQ(state.errorText(), c.english);
        // A service that reads the line back and sets it again keeps it switchable.
        state.setCurrentTaskDescription(state.currentTaskDescription());
        // The description was just written back in English and must still turn Chinese: "Test:
        // part 3 failed" becomes "测试：第 3 段失败" again. The error was not written back, so it shows
        // the plain switch.
        L10n::setLanguage(QStringLiteral("zh"));
        EXPECT_EQ(state.currentTaskDescription(), c.chinese);
        EXPECT_EQ(state.errorMessage(), c.chinese);
    }
    // A text that came from elsewhere is shown as it was set.
    state.setCurrentTaskDescription(QStringLiteral("plain"));
    // The loop leaves the language at Chinese, and a text that did not come from the renderer
    // passes through untouched.
    EXPECT_EQ(state.currentTaskDescription(), QStringLiteral("plain"));
    L10n::setLanguage(saved);
}
