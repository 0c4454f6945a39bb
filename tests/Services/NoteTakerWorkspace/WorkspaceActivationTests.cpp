// Binding the workspace to the signed-in account: activation, switching, signing out,
// the busy gate and the activation identifier, on fixture vaults with real runtimes.
#include "WorkspaceFixtures.h"

#include <gtest/gtest.h>

using namespace brintovale;
using namespace brintovale::test;
using namespace brintovale::test::workspace;
using Kind = NoteTakerWorkspace::FailureKind;

TEST(NoteTakerWorkspaceActivation, SignedOutAccountMismatchAndTheLoadedFastPath)
{
    Accounts s;
    // Signed out with nothing loaded: an activation that opens no folder.
    s.ws().setTranscriptionPostponed(true);
    EXPECT_FALSE(s.load(std::nullopt));
    EXPECT_FALSE(s.ws().runtime());
    EXPECT_FALSE(s.ws().activeAccountID());
    EXPECT_FALSE(s.ws().isBusy());
    EXPECT_TRUE(s.opened.isEmpty());

    // Asking for A while B is signed in fails at once and changes nothing.
    s.signedIn = s.b;
    EXPECT_TRUE(isWorkspaceFailure(s.load(s.a), Kind::accountChanged));
    EXPECT_FALSE(s.ws().errorMessage());
    EXPECT_TRUE(s.opened.isEmpty());

    // Two calls for A together: one activation, one folder opened, both succeed.
    s.signedIn = s.a;
    const auto note = s.meeting(s.a, QStringLiteral("Plan"), QStringLiteral("draft"));
    auto first = start(s.ws().ensureLoaded(s.a));
    auto second = start(s.ws().ensureLoaded(s.a));
    spin([&] { return first->done && second->done; });
    EXPECT_FALSE(first->error);
    EXPECT_FALSE(second->error);
    EXPECT_EQ(s.opened, QStringList{s.folder(s.a)});
    EXPECT_EQ(s.ws().activeAccountID(), s.a);
    EXPECT_TRUE(s.ws().isCurrentOwner());
    ASSERT_EQ(s.ws().items().size(), 1u);

    // Loaded already: selection, busy flag and message are left alone.
    s.select(note.relativePath);
    ASSERT_EQ(s.ws().selection(), note.relativePath);
    const auto runtime = s.ws().runtime();
    EXPECT_FALSE(s.load(s.a));
    EXPECT_EQ(s.ws().runtime(), runtime);
    EXPECT_EQ(s.ws().selection(), note.relativePath);
    EXPECT_EQ(s.opened.size(), 1);
}

TEST(NoteTakerWorkspaceActivation, SwitchingAccountsSavesTheOldNotesAndSigningOutDropsTheVault)
{
    Accounts s;
    s.signedIn = s.a;
    const auto note = s.meeting(s.a, QStringLiteral("Standup"), QStringLiteral("draft"));
    ASSERT_FALSE(s.load(s.a));
    s.select(note.relativePath);
    NoteTakerDocumentSession *session = s.ws().document();
    ASSERT_TRUE(session);
    s.ws().updateNotes(QStringLiteral("typed just before the switch"), session->epoch());
    const auto runtimeA = s.ws().runtime();

    // The switch waits for A's notes to reach the disk before B's vault is opened.
    s.signedIn = s.b;
    ASSERT_FALSE(s.load(s.b));
    EXPECT_TRUE(readFile(note.noteURL).endsWith("typed just before the switch"));
    EXPECT_EQ(s.opened, (QStringList{s.folder(s.a), s.folder(s.b)}));
    EXPECT_NE(s.ws().runtime(), runtimeA);
    EXPECT_EQ(s.ws().activeAccountID(), s.b);
    EXPECT_FALSE(s.ws().selection());
    EXPECT_TRUE(s.ws().items().empty());

    // Signing out flushes and drops the vault; the page derives nothing.
    s.signedIn.reset();
    ASSERT_FALSE(s.load(std::nullopt));
    EXPECT_FALSE(s.ws().runtime());
    EXPECT_FALSE(s.ws().activeAccountID());
    EXPECT_FALSE(s.ws().isCurrentOwner());
    EXPECT_FALSE(s.ws().recoveryFolderURL());
    EXPECT_FALSE(s.ws().errorMessage());
}

TEST(NoteTakerWorkspaceActivation, AFailedSwitchKeepsTheOldVaultHiddenWithTheReason)
{
    Accounts s;
    s.signedIn = s.a;
    ASSERT_FALSE(s.load(s.a));
    const auto runtimeA = s.ws().runtime();
    // B's remembered folder is gone.
    s.defaults->set(QStringLiteral("noteTakerKnowledgeVaultBookmark.") + s.b.toString(QUuid::WithoutBraces).toUpper(),
                    QByteArray("/nonexistent/vault"));
    s.signedIn = s.b;
    const auto error = s.load(s.b);
    ASSERT_TRUE(error);
    EXPECT_EQ(s.ws().runtime(), runtimeA);
    EXPECT_EQ(s.ws().activeAccountID(), s.a);
    EXPECT_FALSE(s.ws().isCurrentOwner());
    EXPECT_EQ(s.ws().errorMessage(), NoteTakerWorkspace::describe(error));
    EXPECT_TRUE(s.ws().items().empty());

    // Signing out while the new vault loads: the old state stays, the new runtime goes.
    s.signedIn = s.a;
    ASSERT_FALSE(s.load(s.a)); // fast path: A is still the loaded vault
    s.signedIn = s.b;
    s.defaults->remove(QStringLiteral("noteTakerKnowledgeVaultBookmark.") + s.b.toString(QUuid::WithoutBraces).toUpper());
    s.gate->hold(NoteTakerIOOperation::scan);
    auto loading = start(s.ws().ensureLoaded(s.b));
    spin([&] { return s.gate->waiting() == 1; });
    s.signedIn.reset();
    s.gate->release(NoteTakerIOOperation::scan);
    spin([&] { return loading->done; });
    EXPECT_TRUE(isWorkspaceFailure(loading->error, Kind::accountChanged));
    EXPECT_EQ(s.ws().runtime(), runtimeA);
    EXPECT_EQ(s.ws().errorMessage(), generic(Kind::accountChanged));
}

TEST(NoteTakerWorkspaceActivation, ALateCallerNeverClearsTheBookkeepingOfANewerActivation)
{
    Accounts s;
    s.signedIn = s.a;
    std::shared_ptr<Pending> newer;
    // The moment A's vault is installed, the user is already B and a caller for B
    // comes in before A's own caller has resumed.
    QMetaObject::Connection hook;
    hook = QObject::connect(&s.ws(), &NoteTakerWorkspace::changed, &s.ws(), [&] {
        if (!s.ws().runtime() || newer)
            return;
        QObject::disconnect(hook);
        s.signedIn = s.b;
        s.gate->hold(NoteTakerIOOperation::scan);
        QTimer::singleShot(0, &s.ws(), [&] { newer = start(s.ws().ensureLoaded(s.b)); });
    });
    auto older = start(s.ws().ensureLoaded(s.a));
    spin([&] { return older->done; });
    EXPECT_TRUE(isWorkspaceFailure(older->error, Kind::accountChanged));
    ASSERT_TRUE(newer);
    spin([&] { return s.gate->waiting() == 1; });
    // B's activation is still running and still marked as such.
    EXPECT_FALSE(newer->done);
    EXPECT_TRUE(s.ws().isBusy());
    EXPECT_TRUE(s.ws().hasActivation());
    s.gate->release(NoteTakerIOOperation::scan);
    spin([&] { return newer->done; });
    EXPECT_FALSE(newer->error);
    EXPECT_EQ(s.ws().activeAccountID(), s.b);
    EXPECT_FALSE(s.ws().isBusy());
    EXPECT_FALSE(s.ws().hasActivation());
}

TEST(NoteTakerWorkspaceActivation, CallersWaitForARunningOperationAndResumeInArrivalOrder)
{
    Accounts s;
    s.signedIn = s.a;
    const auto note = s.meeting(s.a, QStringLiteral("Review"), QStringLiteral("draft"));
    ASSERT_FALSE(s.load(s.a));
    s.gate->hold(NoteTakerIOOperation::open);
    auto selecting = start(s.ws().select(note.relativePath));
    spin([&] { return s.gate->waiting() == 1; });
    ASSERT_TRUE(s.ws().isBusy());
    EXPECT_FALSE(s.ws().isCurrentOwner());
    EXPECT_TRUE(s.ws().items().empty());

    std::vector<int> order;
    auto waiter = [&](int n) -> QCoro::Task<> {
        QCoro::Task<> loading = s.ws().ensureLoaded(s.a);
        co_await loading;
        order.push_back(n);
    };
    auto one = start(waiter(1));
    auto two = start(waiter(2));
    auto note2 = start(s.ws().createNote());
    drainEvents();
    EXPECT_TRUE(order.empty());
    EXPECT_FALSE(note2->done);
    // A second selection while busy is refused at once, and the first one is overtaken.
    finish(s.ws().select(note.relativePath));
    EXPECT_EQ(s.ws().errorMessage(), generic(Kind::accountChanged));

    s.gate->release(NoteTakerIOOperation::open);
    spin([&] { return selecting->done && one->done && two->done && note2->done; });
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    EXPECT_FALSE(one->error);
    // The overtaken selection ends without a selection; the note made after it is selected.
    ASSERT_TRUE(s.ws().selection());
    EXPECT_NE(*s.ws().selection(), note.relativePath);
    EXPECT_EQ(s.ws().items().size(), 2u);
    EXPECT_FALSE(s.ws().errorMessage());
}

TEST(NoteTakerWorkspaceActivation, RetryAndQuittingRefusals)
{
    Accounts s;
    // Nothing to retry without a runtime.
    finish(s.ws().retry());
    EXPECT_EQ(s.ws().errorMessage(), generic(Kind::busy));

    s.signedIn = s.a;
    ASSERT_FALSE(s.load(s.a));
    finish(s.ws().retry());
    EXPECT_FALSE(s.ws().errorMessage());

    ASSERT_FALSE(finish(s.ws().prepareForTermination()));
    EXPECT_TRUE(s.ws().isPreparingForTermination());
    EXPECT_TRUE(isWorkspaceFailure(s.load(s.a), Kind::busy));
    finish(s.ws().retry());
    EXPECT_EQ(s.ws().errorMessage(), generic(Kind::busy));
    EXPECT_TRUE(isWorkspaceFailure(finish(s.ws().prepareForTermination()), Kind::busy));
    // The recovery folder stays reachable after quitting was prepared.
    EXPECT_EQ(s.ws().recoveryFolderURL(), s.ws().runtime()->recoveryFolder(std::nullopt));
}
