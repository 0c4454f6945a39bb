#pragma once
#include <QString>
#include <exception>

namespace brintovale {

// The job manager's error: a snake_case code and an English message for agents.
class TranscriptionJobError : public std::exception {
public:
    enum class Case {
        fileNotFound, archiveFailed, persistenceFailed, recoveryUnavailable, outputUnavailable,
        idempotencyConflict, queueFull, notRetryable, runnerUnavailable, managerUnavailable, pipelineCancelled,
        unreadableMedia, fileNotAnswering, fileChecksBusy, modelsMissing
    };

    static TranscriptionJobError fileNotFound(const QString &path) { return {Case::fileNotFound, path}; }
    static TranscriptionJobError archiveFailed(const QString &d) { return {Case::archiveFailed, d}; }
    static TranscriptionJobError persistenceFailed(const QString &d) { return {Case::persistenceFailed, d}; }
    static TranscriptionJobError recoveryUnavailable(const QString &p) { return {Case::recoveryUnavailable, p}; }
    static TranscriptionJobError outputUnavailable(const QString &d) { return {Case::outputUnavailable, d}; }
    // The payload, when given, says what differs from the key's job ("a job with other
    // options (includeTimestamps: true)"); without it the file differs.
    static TranscriptionJobError idempotencyConflict(const QString &difference = {})
    {
        return {Case::idempotencyConflict, difference};
    }
    static TranscriptionJobError queueFull() { return {Case::queueFull, {}}; }
    static TranscriptionJobError notRetryable() { return {Case::notRetryable, {}}; }
    static TranscriptionJobError runnerUnavailable() { return {Case::runnerUnavailable, {}}; }
    static TranscriptionJobError managerUnavailable() { return {Case::managerUnavailable, {}}; }
    static TranscriptionJobError pipelineCancelled() { return {Case::pipelineCancelled, {}}; }
    // The file holds no audio the decoder can read (empty, truncated, no audio track):
    // a retry cannot help. The payload is the file's name.
    static TranscriptionJobError unreadableMedia(const QString &name) { return {Case::unreadableMedia, name}; }
    // The file's disk did not answer in time (a hung or very slow mount). The payload is the path.
    static TranscriptionJobError fileNotAnswering(const QString &path) { return {Case::fileNotAnswering, path}; }
    // Too much file work already waits on disks that do not answer; not this file's fault.
    static TranscriptionJobError fileChecksBusy() { return {Case::fileChecksBusy, {}}; }
    // Companion models file transcription needs are not installed; the payload names them.
    static TranscriptionJobError modelsMissing(const QString &names) { return {Case::modelsMissing, names}; }

    Case errorCase() const { return m_case; }
    const QString &payload() const { return m_payload; }
    QString code() const;
    QString errorDescription() const;
    // For the application's own pages: errorDescription() is the agents' English, except
    // where the interface has its own words (a missing model, in the words of its pages).
    QString localizedDescription() const;
    const char *what() const noexcept override { return m_what.constData(); }
    bool operator==(const TranscriptionJobError &o) const { return m_case == o.m_case && m_payload == o.m_payload; }

private:
    TranscriptionJobError(Case c, QString payload);
    Case m_case;
    QString m_payload;
    QByteArray m_what;
};

} // namespace brintovale
