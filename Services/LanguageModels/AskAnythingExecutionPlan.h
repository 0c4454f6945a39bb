#pragma once
#include <QString>
#include <QStringList>

namespace brintovale {

// How an Ask Anything request is sent: directly, as a chunked translation of the
// selection, or not at all.
struct AskAnythingExecutionPlan {
    enum class Kind { direct, chunkedTranslation, tooLarge };
    Kind kind = Kind::direct;
    QString userMessage;    // direct
    QStringList chunks;     // chunkedTranslation
    QString targetLanguage; // chunkedTranslation
    QString message;        // tooLarge

    static AskAnythingExecutionPlan direct(const QString &m) { return {Kind::direct, m, {}, {}, {}}; }
    static AskAnythingExecutionPlan chunkedTranslation(const QStringList &c, const QString &t)
    {
        return {Kind::chunkedTranslation, {}, c, t, {}};
    }
    static AskAnythingExecutionPlan tooLarge(const QString &m) { return {Kind::tooLarge, {}, {}, {}, m}; }

    QString debugSummary() const;
};

} // namespace brintovale
