#pragma once
#include "Services/NoteTaker/Transcripts/CanonicalJson.h"
#include <QJsonObject>
#include <QString>
#include <optional>

namespace brintovale {

// The proof of one speaker-named publication: the names-file state (revision and
// digest), the exact transcript bytes and the path they were published under.
struct NoteTakerPublicationReceipt {
    QString path;
    quint64 contentVersion = 0;
    QString finalDigest;
    QString transcriptDigest;
    bool operator==(const NoteTakerPublicationReceipt &) const = default;

    CanonicalJson toJson() const
    {
        return CanonicalJson::Object{{QStringLiteral("path"), path},
                                     {QStringLiteral("contentVersion"), contentVersion},
                                     {QStringLiteral("finalDigest"), finalDigest},
                                     {QStringLiteral("transcriptDigest"), transcriptDigest}};
    }
    // All four keys are required.
    static std::optional<NoteTakerPublicationReceipt> fromJson(const QJsonObject &o)
    {
        const auto version = CanonicalJson::unsignedInteger(o.value(QStringLiteral("contentVersion")));
        if (!o.value(QStringLiteral("path")).isString() || !version || !o.value(QStringLiteral("finalDigest")).isString()
            || !o.value(QStringLiteral("transcriptDigest")).isString())
            return std::nullopt;
        return NoteTakerPublicationReceipt{o.value(QStringLiteral("path")).toString(), *version,
                                           o.value(QStringLiteral("finalDigest")).toString(),
                                           o.value(QStringLiteral("transcriptDigest")).toString()};
    }
};

} // namespace brintovale

namespace brintovale {

// A transcript file's text proven to be exactly the publication its receipt names.
struct NoteTakerPublishedTranscript {
    QString text;
    NoteTakerPublicationReceipt receipt;
    bool operator==(const NoteTakerPublishedTranscript &) const = default;
};

} // namespace brintovale
