#pragma once
#include <QString>
#include <exception>

namespace brintovale {

// The one error of the language-model road: a value (compared case and payload)
// and the exception type thrown along the road.
class TextPostProcessorError : public std::exception {
public:
    enum class Kind { networkError, apiError, missingAPIKey, contextTooLarge, responseTruncated, timeout,
                      invalidResponse, promptLeakDetected };

    static TextPostProcessorError networkError(const QString &reason) { return {Kind::networkError, 0, reason}; }
    // A body that does not parse: a network error carrying the parser's text, which the
    // user is told as an unreadable answer, not a network fault.
    static TextPostProcessorError unreadableAnswer(const QString &parserText)
    {
        return {Kind::networkError, kUnreadableMarker, parserText};
    }
    static TextPostProcessorError apiError(int status, const QString &message) { return {Kind::apiError, status, message}; }
    static TextPostProcessorError missingAPIKey(const QString &provider) { return {Kind::missingAPIKey, 0, provider}; }
    static TextPostProcessorError contextTooLarge(const QString &message) { return {Kind::contextTooLarge, 0, message}; }
    static TextPostProcessorError responseTruncated(const QString &provider) { return {Kind::responseTruncated, 0, provider}; }
    static TextPostProcessorError timeout() { return {Kind::timeout, 0, {}}; }
    static TextPostProcessorError invalidResponse() { return {Kind::invalidResponse, 0, {}}; }
    static TextPostProcessorError promptLeakDetected() { return {Kind::promptLeakDetected, 0, {}}; }

    Kind kind() const { return m_kind; }
    int status() const { return m_status; }
    // The payload text: reason, message, provider or the too-large text.
    const QString &text() const { return m_text; }

    // The user-facing description (never empty).
    QString errorDescription() const;
    // What went wrong in the user's terms, with what to do (the provider's own error
    // message at most, never its raw answer body); for the record and the answer window.
    QString cause() const;
    // The same in a few words, for the recording capsule.
    QString shortCause() const;
    // shortCause() before the lookup, for a text kept and shown later in the language of the moment.
    QString shortCauseKey() const;
    // The transport reason of an answer that broke off before it was complete (a stream
    // without its completion marker, a transfer cut short).
    static QString streamCutReason() { return QStringLiteral("SSE stream terminated without completion marker"); }
    // The message of a provider's error body ({"error": {"message": …}}, {"error": "…"},
    // {"message": …}); empty when the body holds none.
    static QString providerMessage(const QString &body);
    QString localizedDescription() const { return errorDescription(); }
    const char *what() const noexcept override;

    bool operator==(const TextPostProcessorError &o) const
    {
        return m_kind == o.m_kind && m_status == o.m_status && m_text == o.m_text;
    }

private:
    static constexpr int kUnreadableMarker = -1;
    TextPostProcessorError(Kind kind, int status, QString text) : m_kind(kind), m_status(status), m_text(std::move(text)) {}
    Kind m_kind;
    int m_status;
    QString m_text;
    mutable QByteArray m_what;
};

// Maps any error caught on the road: a TextPostProcessorError as it is, anything else
// as networkError with its description. Call inside a catch block.
TextPostProcessorError currentErrorAsTextPostProcessorError();

} // namespace brintovale
