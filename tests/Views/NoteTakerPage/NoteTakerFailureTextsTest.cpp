// The notes page shows the failure texts of the vault, the workspace, the
// post-meeting transcription and the transcript publisher as they come. Most are
// only reached by a broken disk or a raced file, so each is read here in English.
#include "Models/L10n.h"
#include "Services/NoteTaker/PostMeeting/NoteTakerPostMeetingCoordinator.h"
#include "Services/NoteTaker/TranscriptPublisher/NoteTakerTranscriptPublisher.h"
#include "Services/NoteTaker/Transcripts/NoteTakerSpeakerNames.h"
#include "Services/NoteTaker/Transcripts/TranscriptRenderer.h"
#include "Services/NoteTaker/Vault/NoteTakerDocumentSession.h"
#include "Services/NoteTaker/Vault/NoteTakerDocumentStore.h"
#include "Services/NoteTaker/Vault/NoteTakerReadIssue.h"
#include "Services/NoteTaker/Vault/NoteTakerVaultFailure.h"
#include "Services/NoteTaker/Vault/NoteTakerVaultSettings.h"
#include "Services/NoteTaker/Workspace/NoteTakerWorkspace.h"

#include <QRegularExpression>
#include <cerrno>
#include <gtest/gtest.h>

using namespace brintovale;

namespace {

// Gathers the error texts of several note-taker services into one flat list, without touching the
// language setting itself. The test builds that list twice, first with the interface in Chinese
// and then in English, and pairs the two by index. The order and number of entries therefore must
// not depend on the language. A text passes when its English form holds no Han character and its
// Chinese form holds at least one.
QStringList failureTexts()
{
    QStringList out;
    using VF = NoteTakerVaultFailure;
    // The bound is the last kind named here, so a kind added after it is read only once the bound
    // moves on. The same holds for the counted loops below.
    for (int k = 0; k <= int(VF::Kind::invalidCalendarMetadata); ++k) {
        const auto kind = VF::Kind(k);
        // Two kinds carry a value, an errno or a path, and are made by their own factories; the
        // others need the kind alone.
        const VF failure = kind == VF::Kind::io               ? VF::io(ENOSPC)
                           : kind == VF::Kind::renameRecovery ? VF::renameRecovery(QStringLiteral("/notes/a.md"))
                                                              : VF(kind);
        out << failure.errorDescription();
    }
    using Store = NoteTakerDocumentStore::Failure;
    // Only kind 0 gets a system error, EACCES; from k = 1 on the code passed is 0.
    for (int k = 0; k <= int(Store::Kind::externalChange); ++k)
        out << NoteTakerReadIssue::from(Store(Store::Kind(k), k == 0 ? EACCES : 0)).message();
    for (auto kind : {NoteTakerDocumentSession::Failure::Kind::notLoaded,
                      NoteTakerDocumentSession::Failure::Kind::missingExistingFile})
        out << NoteTakerReadIssue::from(NoteTakerDocumentSession::Failure(kind)).message();
    for (auto kind : {NoteTakerWorkspace::FailureKind::signedOut, NoteTakerWorkspace::FailureKind::accountChanged,
                      NoteTakerWorkspace::FailureKind::busy})
        out << NoteTakerWorkspace::Failure(kind).errorDescription();
    for (auto kind : {NoteTakerVaultSettings::Failure::Kind::unavailableBookmark,
                      NoteTakerVaultSettings::Failure::Kind::legacyAssociationConflict})
        out << NoteTakerVaultSettings::Failure(kind).errorDescription();
    using Post = NoteTakerPostMeetingCoordinator;
    for (int k = 0; k <= int(Post::FailureKind::unverifiedPadding); ++k)
        out << Post::Failure::message(Post::FailureKind(k));
    using Publisher = NoteTakerTranscriptPublisher;
    for (int k = 0; k <= int(Publisher::FailureKind::inconsistentPublication); ++k)
        out << Publisher::Failure::message(Publisher::FailureKind(k));
    for (int k = 0; k <= int(NoteTakerSpeakerNames::FailureKind::semanticRevisionExhausted); ++k)
        out << NoteTakerSpeakerNames::Failure::message(NoteTakerSpeakerNames::FailureKind(k));
    for (int k = 0; k <= int(TranscriptRenderer::FailureKind::invalidContentVersion); ++k)
        out << TranscriptRenderer::Failure::message(TranscriptRenderer::FailureKind(k));
    return out;
}

} // namespace

TEST(NoteTakerFailureTexts, EveryFailureReadsInTheInterfaceLanguage)
{
    const QString saved = L10n::language();
    // One Han character anywhere is a match, so a single untranslated word fails the English text.
    const QRegularExpression han(QStringLiteral("\\p{Han}"));
    L10n::setLanguage(QStringLiteral("zh"));
    const QStringList chinese = failureTexts();
    L10n::setLanguage(QStringLiteral("en"));
    const QStringList english = failureTexts();
    // Put back before the assertions, because a failing ASSERT returns from the test at once and
    // would leave English on for the tests after it.
    L10n::setLanguage(saved);
    // The loop indexes both lists by the English size, so unequal sizes have to stop the test
    // here.
    ASSERT_EQ(english.size(), chinese.size());
    for (qsizetype i = 0; i < english.size(); ++i) {
        EXPECT_FALSE(english[i].trimmed().isEmpty()) << "text " << i;
        EXPECT_FALSE(english[i].contains(han)) << english[i].toStdString();
        EXPECT_TRUE(chinese[i].contains(han)) << "text " << i << " is not Chinese in Chinese: " << chinese[i].toStdString();
    }
}
