/*
 * Gives each failure of a file transcription job three forms: a fixed code for programs, an
 * English description, and a text for the user interface. All three are worked out from the case
 * and one payload string, whose meaning depends on the case, such as a path, a reason or a list of
 * models. The switches have no default branch, so a compiler that checks enum switches can point
 * out a case added without its code or text.
 */
#include "Services/FileJobs/TranscriptionJobError.h"

#include "Models/L10n.h"

namespace brintovale {

TranscriptionJobError::TranscriptionJobError(Case c, QString payload)
    : m_case(c), m_payload(std::move(payload))
{
    // Encoded once here, after both members are set, because errorDescription reads them. The
    // stored bytes are therefore the English text, not the localized one.
    m_what = errorDescription().toUtf8();
}

// The codes do not depend on the language or the payload. They cannot be mapped back to a case one
// to one, since a missing runner and a missing manager share "runner_unavailable".
QString TranscriptionJobError::code() const
{
    switch (m_case) {
    case Case::fileNotFound: return QStringLiteral("file_not_found");
    case Case::archiveFailed: return QStringLiteral("archive_failed");
    case Case::persistenceFailed: return QStringLiteral("persistence_failed");
    case Case::recoveryUnavailable: return QStringLiteral("recovery_unavailable");
    case Case::outputUnavailable: return QStringLiteral("output_unavailable");
    case Case::idempotencyConflict: return QStringLiteral("idempotency_conflict");
    case Case::queueFull: return QStringLiteral("queue_full");
    case Case::notRetryable: return QStringLiteral("not_retryable");
    case Case::runnerUnavailable:
    case Case::managerUnavailable: return QStringLiteral("runner_unavailable");
    case Case::pipelineCancelled: return QStringLiteral("pipeline_cancelled");
    // Here and in the next case the code differs from the case name, so neither can be derived
    // from the other.
    case Case::unreadableMedia: return QStringLiteral("unsupported_media");
    case Case::fileNotAnswering: return QStringLiteral("request_timeout");
    case Case::fileChecksBusy: return QStringLiteral("file_checks_busy");
    case Case::modelsMissing: return QStringLiteral("models_missing");
    }
    // Reached only when m_case holds a value outside the cases listed above.
    return {};
}

QString TranscriptionJobError::errorDescription() const
{
    switch (m_case) {
    case Case::fileNotFound: return QStringLiteral("File not found: ") + m_payload;
    case Case::archiveFailed: return QStringLiteral("Failed to preserve source audio: ") + m_payload;
    case Case::persistenceFailed: return QStringLiteral("Failed to persist transcription job: ") + m_payload;
    case Case::recoveryUnavailable: return QStringLiteral("Recovery audio is unavailable: ") + m_payload;
    case Case::outputUnavailable: return QStringLiteral("Transcription output is unavailable: ") + m_payload;
    case Case::idempotencyConflict:
        // The payload names the owner of the key and may be empty: "job 7" gives "Idempotency key
        // already belongs to job 7.", and an empty one gives "a different audio file" in its
        // place.
        return QStringLiteral("Idempotency key already belongs to ")
            + (m_payload.isEmpty() ? QStringLiteral("a different audio file") : m_payload) + QLatin1Char('.');
    case Case::queueFull: return QStringLiteral("Brintovale transcription queue is full.");
    case Case::notRetryable: return QStringLiteral("This transcription job is not retryable.");
    case Case::runnerUnavailable: return QStringLiteral("Brintovale imported transcription runner is unavailable.");
    case Case::managerUnavailable: return QStringLiteral("Brintovale transcription job manager is unavailable.");
    case Case::pipelineCancelled:
        return QStringLiteral("The imported transcription pipeline stopped before producing output.");
    case Case::unreadableMedia: return QStringLiteral("File does not contain a readable audio track: ") + m_payload;
    case Case::fileNotAnswering: return QStringLiteral("The file did not answer in time: ") + m_payload;
    case Case::fileChecksBusy:
        return QStringLiteral("Brintovale is still waiting on other files whose disks do not answer; submit again later.");
    case Case::modelsMissing:
        // The payload sits in the middle of the sentence, so it should be a plain list without a
        // closing full stop.
        return QStringLiteral("File transcription needs models that are not installed: ") + m_payload
            + QStringLiteral(". Download them on the File Transcription page of Brintovale, then submit again.");
    }
    return {};
}

QString TranscriptionJobError::localizedDescription() const
{
    // Only this case has a translatable text, with the payload filling {0}. The others show the
    // same English as errorDescription, whatever the interface language.
    if (m_case == Case::modelsMissing)
        return L10n::render(QStringLiteral("文件转录还缺少 {0}。请在“文件转录”页下载后重试。"), {m_payload});
    return errorDescription();
}

} // namespace brintovale
