/*
 * Supplies the decisions a dictation run needs without keeping any run state: where cancellation
 * is tested, whether a transcript holds real content, and how an exception becomes a cancelled or
 * failed outcome. Content detection splits the text into sentences, normalises each one and looks
 * it up in a fixed phrase list. Error mapping rethrows the stored exception to recover its type.
 * The lookup tables are function-local statics, built on first use and shared by later calls.
 */
#include "Services/DictationState/DictationRunMachine.h"
#include "Models/L10n.h"

#include "Errors/TranscriptionError.h"
#include "Services/Agents/AgentDispatchError.h"
#include "Errors/EngineSupersededError.h"
#include "Platform/Core/CancellationToken.h"
#include "Platform/Core/UnicodeText.h"

#include <QSet>

namespace brintovale {

using CP = DictationRunMachine::CancellationPoint;

// The order matters here: executeCancellationPoints takes the first 15 entries by index, so
// inserting or moving a point changes which ones fall in that group. An entry missing from the
// list would also be unknown to cancellationPoint.
const std::array<CP, 20> &DictationRunMachine::allCancellationPoints()
{
    static const std::array<CP, 20> all{
        CP::sourcePreflight, CP::afterBackgroundASRDrain, CP::afterDurationMeasurement, CP::beforeASR,
        CP::afterProgressStarted, CP::afterTranscription, CP::afterTranscriptCheckpoint,
        CP::beforeAskPreprocessing, CP::afterAskPreprocessing, CP::afterSelectionCapture,
        CP::beforeAgentDispatch, CP::afterSkillProcessing, CP::afterProcessedCheckpoint,
        CP::afterAskDeliveringCheckpoint, CP::afterDeliveringCheckpoint, CP::beforeTailFullFileFallback,
        CP::beforeTailTranscription, CP::afterTailTranscription, CP::beforeMergedFullFileFallback,
        CP::fullFileFallbackEntry};
    return all;
}

QString DictationRunMachine::rawValue(CP p)
{
    switch (p) {
    case CP::sourcePreflight: return QStringLiteral("sourcePreflight");
    case CP::afterBackgroundASRDrain: return QStringLiteral("afterBackgroundASRDrain");
    case CP::afterDurationMeasurement: return QStringLiteral("afterDurationMeasurement");
    case CP::beforeASR: return QStringLiteral("beforeASR");
    case CP::afterProgressStarted: return QStringLiteral("afterProgressStarted");
    case CP::afterTranscription: return QStringLiteral("afterTranscription");
    case CP::afterTranscriptCheckpoint: return QStringLiteral("afterTranscriptCheckpoint");
    case CP::beforeAskPreprocessing: return QStringLiteral("beforeAskPreprocessing");
    case CP::afterAskPreprocessing: return QStringLiteral("afterAskPreprocessing");
    case CP::afterSelectionCapture: return QStringLiteral("afterSelectionCapture");
    case CP::beforeAgentDispatch: return QStringLiteral("beforeAgentDispatch");
    case CP::afterSkillProcessing: return QStringLiteral("afterSkillProcessing");
    case CP::afterProcessedCheckpoint: return QStringLiteral("afterProcessedCheckpoint");
    case CP::afterAskDeliveringCheckpoint: return QStringLiteral("afterAskDeliveringCheckpoint");
    case CP::afterDeliveringCheckpoint: return QStringLiteral("afterDeliveringCheckpoint");
    case CP::beforeTailFullFileFallback: return QStringLiteral("beforeTailFullFileFallback");
    case CP::beforeTailTranscription: return QStringLiteral("beforeTailTranscription");
    case CP::afterTailTranscription: return QStringLiteral("afterTailTranscription");
    case CP::beforeMergedFullFileFallback: return QStringLiteral("beforeMergedFullFileFallback");
    case CP::fullFileFallbackEntry: return QStringLiteral("fullFileFallbackEntry");
    }
    // Reached only by a value outside the enum. The switch has no default, which lets the compiler
    // warn when a new point lacks a name.
    return {};
}

// Searches by comparing against rawValue, so both directions share a single set of names. Unknown
// text gives nullopt.
std::optional<CP> DictationRunMachine::cancellationPoint(const QString &raw)
{
    for (CP p : allCancellationPoints())
        if (rawValue(p) == raw) // exact and case-sensitive
            return p;
    return std::nullopt;
}

const std::array<CP, 15> &DictationRunMachine::executeCancellationPoints()
{
    static const std::array<CP, 15> points = [] {
        std::array<CP, 15> a{};
        // Copies indices 0 to 14, sourcePreflight through afterDeliveringCheckpoint.
        for (int i = 0; i < 15; ++i)
            a[i] = allCancellationPoints()[i];
        return a;
    }();
    return points;
}

const std::array<CP, 5> &DictationRunMachine::asrHelperCancellationPoints()
{
    static const std::array<CP, 5> points{CP::beforeTailFullFileFallback, CP::beforeTailTranscription,
                                          CP::afterTailTranscription, CP::beforeMergedFullFileFallback,
                                          CP::fullFileFallbackEntry};
    return points;
}

// The union of both groups, 15 + 5, which at present covers all 20 points. A point placed in
// neither group would pass checkCancellation even with a cancelled token.
const std::set<CP> &DictationRunMachine::gatedCancellationPoints()
{
    static const std::set<CP> gated = [] {
        std::set<CP> s(executeCancellationPoints().begin(), executeCancellationPoints().end());
        s.insert(asrHelperCancellationPoints().begin(), asrHelperCancellationPoints().end());
        return s;
    }();
    return gated;
}

void DictationRunMachine::checkCancellation(CP point, const CancellationToken &token)
{
    if (gatedCancellationPoints().count(point) && token.isCancelled())
        throw CancellationError();
}

// ---- no-content detection ----

namespace {

// Testing single UTF-16 units is enough, since all six marks lie outside the surrogate range and a
// surrogate pair is never split. Commas do not separate, so "Thanks, bye" stays one piece and
// becomes "thanks,bye", which is not in the list.
bool isSentenceSeparator(QChar c)
{
    switch (c.unicode()) {
    case u'.': case u'!': case u'?': case u'\u3002': case u'\uFF01': case u'\uFF1F':
        return true;
    default:
        return false;
    }
}

// Entries must already be in the form normalizeHallucinationSentence produces; "thank you" with
// its space could never match.
const QSet<QString> &knownHallucinationPhrases()
{
    // Normalised (lower-case, no end punctuation, inner spaces dropped). The
    // long appeal to like, subscribe, share and tip is left out: its ending
    // names a particular programme.
    static const QSet<QString> phrases{
        QStringLiteral("thankyou"), QStringLiteral("thanks"), QStringLiteral("thankyouforwatching"),
        QStringLiteral("thanksforwatching"), QStringLiteral("subscribe"), QStringLiteral("bye"),
        QStringLiteral("you"), QStringLiteral("okay"), QStringLiteral("so"), QStringLiteral("thankgod"),
        QStringLiteral("谢谢观看"), QStringLiteral("谢谢"), QStringLiteral("感谢观看"), QStringLiteral("欢迎订阅"),
        QStringLiteral("字幕由社区提供")};
    return phrases;
}

bool isWhitespaceOrPunctuation(char32_t c)
{
    return UnicodeText::isWhitespaceOrNewlineExceptTab(c) || UnicodeText::isPunctuation(c);
}

} // namespace

// Outer whitespace goes first so that punctuation at the ends is exposed to the second trim. "
// Thank You, " becomes "thank you," after the first trim and lower-casing, then "thank you", then
// "thankyou". Punctuation inside the sentence stays.
QString DictationRunMachine::normalizeHallucinationSentence(const QString &sentence)
{
    QString s = UnicodeText::trimmedWhitespaceExceptTab(sentence);
    s = s.toLower();
    s = UnicodeText::trimmed(s, UnicodeText::isPunctuation);
    QString out;
    out.reserve(s.size());
    // Walks whole characters rather than UTF-16 units, so each kept character is copied intact.
    // This also drops spaces uncovered by the punctuation trim, as in "bye ,".
    for (const QString &g : UnicodeText::characters(s))
        if (!UnicodeText::isWhiteSpace(UnicodeText::firstCodePoint(g)))
            out += g;
    return out;
}

// True only if every non-empty sentence is a known phrase. "Thank you. Bye." splits into "Thank
// you", " Bye" and "", and the first two match; "Thanks. Send it" fails at "sendit".
bool DictationRunMachine::isLikelyHallucination(const QString &text)
{
    QStringList pieces;
    QString current;
    for (QChar c : text) {
        if (isSentenceSeparator(c)) {
            pieces.append(current);
            current.clear();
        } else {
            current += c;
        }
    }
    // The text after the last separator, or the whole text when there is none; it may be empty.
    pieces.append(current);

    // Stays false when nothing but separators or blanks was found, so "..." is not called a
    // hallucination here and is left to the length test in noContentReason.
    bool any = false;
    for (const QString &piece : pieces) {
        const QString n = normalizeHallucinationSentence(piece);
        if (n.isEmpty())
            continue;
        any = true;
        if (!knownHallucinationPhrases().contains(n))
            return false;
    }
    return any;
}

std::optional<DictationNoContentReason> DictationRunMachine::noContentReason(const QString &t, double d)
{
    if (t.isEmpty())
        return DictationNoContentReason::trivialTranscript;
    if (d < 2.0 && isLikelyHallucination(t)) // NaN fails the comparison
        return DictationNoContentReason::hallucination;
    // Counts characters, not UTF-16 units, so a lone character stored as a surrogate pair still
    // counts as one.
    if (UnicodeText::characterCount(UnicodeText::trimmed(t, isWhitespaceOrPunctuation)) < 2)
        return DictationNoContentReason::trivialTranscript;
    return std::nullopt;
}

// ---- error mapping ----

DictationRunMachine::ErrorOutcome DictationRunMachine::mapError(const std::exception_ptr &error, DictationStage s,
                                                                bool taskCancelled)
{
    // Rethrowing is the way to reach the type behind an exception_ptr. Handlers are tried in
    // order, so the specific types must stay ahead of std::exception and the catch-all. A
    // CancellationError always means cancelled; for the rest, taskCancelled wins over the failure.
    try {
        if (error)
            std::rethrow_exception(error);
    } catch (const CancellationError &) {
        return ErrorOutcome::cancelled();
    } catch (const StageError &e) {
        if (taskCancelled)
            return ErrorOutcome::cancelled();
        // Passed on unchanged: it already names its own stage, which may differ from s.
        return ErrorOutcome::failed(e);
    } catch (const TranscriptionError &e) {
        if (taskCancelled)
            return ErrorOutcome::cancelled();
        DictationStage stage = s;
        // Only faults met during recognition are refined: engineInitFailed at asr is reported as
        // model, while the same fault at another stage keeps that stage.
        if (s == DictationStage::asr) {
            const bool modelFault = e.kind() == TranscriptionError::Kind::engineInitFailed ||
                                    e.kind() == TranscriptionError::Kind::modelDownloadFailed;
            stage = modelFault ? DictationStage::model : DictationStage::asr;
        }
        return ErrorOutcome::failed(StageError(stage, e.localizedDescription(), true));
    } catch (const EngineSupersededError &) {
        if (taskCancelled)
            return ErrorOutcome::cancelled();
        // Blames the model whatever stage was running, just as an AgentDispatchError below is
        // always put under agent.
        return ErrorOutcome::failed(StageError(DictationStage::model, QStringLiteral("模型已切换，请重新录音"), true));
    } catch (const AgentDispatchError &e) {
        if (taskCancelled)
            return ErrorOutcome::cancelled();
        return ErrorOutcome::failed(StageError(DictationStage::agent, e.userFacingMessage(), true));
    } catch (const std::exception &e) {
        if (taskCancelled)
            return ErrorOutcome::cancelled();
        return ErrorOutcome::failed(StageError(s, QString::fromUtf8(e.what()), true));
    } catch (...) {
        if (taskCancelled)
            return ErrorOutcome::cancelled();
        return ErrorOutcome::failed(StageError(s, QStringLiteral("未知错误"), true));
    }
    // No error at all: nothing to report beyond the cancellation state.
    if (taskCancelled)
        return ErrorOutcome::cancelled();
    return ErrorOutcome::failed(StageError(s, QStringLiteral("未知错误"), true));
}

// With a recovery available the message stands as it is; otherwise text is added saying that no
// recoverable recording was made and that file permissions or disk space should be checked before
// retrying.
QString DictationRunMachine::actionableMessage(const QString &message, bool recoveryAvailable)
{
    if (recoveryAvailable)
        return message;
    return L10n::render(QStringLiteral("{0}；未生成可恢复录音，请检查文件权限或磁盘空间后重试"), {message});
}

// Missing or blank output falls back to the raw transcript, which is returned untrimmed; real
// output is returned trimmed.
QString DictationRunMachine::agentDispatchText(const std::optional<QString> &o, const QString &rawTranscript)
{
    if (o) {
        const QString t = UnicodeText::trimmedWhitespaceExceptTab(*o);
        if (!t.isEmpty())
            return t;
    }
    return rawTranscript;
}

// Uses the same blank test as agentDispatchText, so it is true exactly when that method returns
// the adapter's text instead of the fallback. Change both together.
bool DictationRunMachine::hasAgentOutput(const std::optional<QString> &o)
{
    return o && !UnicodeText::trimmedWhitespaceExceptTab(*o).isEmpty();
}

} // namespace brintovale
