/*
 * Checks which recovery and which record identifier a dictation result gives out, and that results
 * compare by their whole recovery.
 */
#include <gtest/gtest.h>

#include "Services/DictationState/DictationResult.h"

using namespace brintovale;

TEST(DictationRunVocabulary, RecoveryAndRecordIdentityOfResults)
{
    const QUuid record = QUuid::createUuid();
    DictationRecovery rec{QStringLiteral("/a/x.wav"), DictationMode::dictate, QUuid::createUuid(), record, std::nullopt};

    EXPECT_EQ(DictationResult::failed(DictationStage::asr, QStringLiteral("e"), true).recordIDValue(), std::nullopt);
    // A failed result has no record of its own, so the identifier comes from its recovery; without
    // one, as above, there is none.
    EXPECT_EQ(DictationResult::failed(DictationStage::asr, QStringLiteral("e"), true, rec).recordIDValue(), record);
    EXPECT_EQ(DictationResult::cancelled(rec).recoveryValue(), rec);
    EXPECT_EQ(DictationResult::ignored(DictationIgnoredReason::busy).recoveryValue(), std::nullopt);
    EXPECT_EQ(DictationResult::ignored(DictationIgnoredReason::busy).recordIDValue(), std::nullopt);

    DictationCompleted c;
    c.recordID = QUuid::createUuid();
    c.recovery = rec; // a completed run's own record wins over its recovery's
    EXPECT_EQ(DictationResult::completed(c).recordIDValue(), c.recordID);
    EXPECT_EQ(DictationResult::completed(c).recoveryValue(), rec);

    DictationRecovery background = rec;
    // The two recoveries differ in this one field, which is enough to make them, and the results
    // that carry them, unequal.
    background.recoveryDisposition = RecoveryDisposition::background;
    EXPECT_NE(rec, background);
    EXPECT_NE(DictationResult::cancelled(rec), DictationResult::cancelled(background));
}
