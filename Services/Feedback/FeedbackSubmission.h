#pragma once
#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <optional>

namespace brintovale {

// One feedback as the backend receives it: eight text members, two of them fixed.
struct FeedbackSubmission {
    static inline const QString productKey = QStringLiteral("brintovale");
    static inline const QString kind = QStringLiteral("message");

    QString source;
    QString locale;
    QString category;
    QString message;
    QString contact;
    QString submissionId;

    bool operator==(const FeedbackSubmission &) const = default;

    QJsonObject toJson() const;
    // Compact UTF-8 JSON with every member (empty values as empty strings).
    QByteArray encoded() const;
    // The six caller-supplied keys are required; the fixed two are kept whatever the input says.
    static std::optional<FeedbackSubmission> fromJson(const QJsonObject &object);
};

// The backend's answer; a delivery counts only when it confirms (see the transport).
struct FeedbackReceipt {
    bool ok = false;
    QString receipt;
    QString mode;
    bool operator==(const FeedbackReceipt &) const = default;
};

} // namespace brintovale
