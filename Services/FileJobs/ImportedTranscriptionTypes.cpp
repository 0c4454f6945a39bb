/*
 * Converts the job enums to and from their text names and the per-job flags to and from JSON.
 * Writing goes through a switch for each enum; reading searches a list of that enum's values for
 * the one whose written name matches, so the names are spelled out once. JobListCodec puts these
 * names into job lists, so changing one makes lists written earlier undecodable.
 */
#include "Services/FileJobs/ImportedTranscriptionTypes.h"
#include <QJsonObject>
#include <array>

namespace brintovale {

namespace {

// Matches exactly, including case: "queued" is found, "Queued" gives nullopt. The caller's array
// decides what can be read back, so a new enumerator must be added both to the switch and to the
// array; missing from the array, it would be written but rejected on reading.
template <typename E, size_t N>
std::optional<E> parseRaw(const QString &raw, const std::array<E, N> &all)
{
    for (E e : all)
        if (rawValue(e) == raw)
            return e;
    return std::nullopt;
}

} // namespace

QString rawValue(ImportedTranscriptionSourceKind kind)
{
    switch (kind) {
    case ImportedTranscriptionSourceKind::manual: return QStringLiteral("manual");
    case ImportedTranscriptionSourceKind::meeting: return QStringLiteral("meeting");
    case ImportedTranscriptionSourceKind::dji: return QStringLiteral("dji");
    case ImportedTranscriptionSourceKind::agent: return QStringLiteral("agent");
    }
    // Reached only by a value outside the enumerators. Having no default case lets compilers warn
    // when a new enumerator is not handled.
    return {};
}

std::optional<ImportedTranscriptionSourceKind> importedTranscriptionSourceKind(const QString &raw)
{
    using K = ImportedTranscriptionSourceKind;
    return parseRaw(raw, std::array{K::manual, K::meeting, K::dji, K::agent});
}

QString rawValue(ImportedTranscriptionJobStatus status)
{
    switch (status) {
    case ImportedTranscriptionJobStatus::queued: return QStringLiteral("queued");
    case ImportedTranscriptionJobStatus::running: return QStringLiteral("running");
    case ImportedTranscriptionJobStatus::completed: return QStringLiteral("completed");
    case ImportedTranscriptionJobStatus::failed: return QStringLiteral("failed");
    case ImportedTranscriptionJobStatus::cancelled: return QStringLiteral("cancelled");
    }
    return {};
}

std::optional<ImportedTranscriptionJobStatus> importedTranscriptionJobStatus(const QString &raw)
{
    using S = ImportedTranscriptionJobStatus;
    return parseRaw(raw, std::array{S::queued, S::running, S::completed, S::failed, S::cancelled});
}

bool isTerminal(ImportedTranscriptionJobStatus status)
{
    return status == ImportedTranscriptionJobStatus::completed || status == ImportedTranscriptionJobStatus::failed
        || status == ImportedTranscriptionJobStatus::cancelled;
}

// Defined as the opposite of isTerminal, so queued and running count as active, and so would a
// status added later until isTerminal lists it.
bool isActive(ImportedTranscriptionJobStatus status) { return !isTerminal(status); }

QString rawValue(ImportedTranscriptionPhase phase)
{
    using P = ImportedTranscriptionPhase;
    switch (phase) {
    case P::admission: return QStringLiteral("admission");
    case P::queued: return QStringLiteral("queued");
    case P::initializing: return QStringLiteral("initializing");
    case P::copying: return QStringLiteral("copying");
    case P::slicing: return QStringLiteral("slicing");
    case P::transcribing: return QStringLiteral("transcribing");
    case P::saving: return QStringLiteral("saving");
    case P::completed: return QStringLiteral("completed");
    case P::failed: return QStringLiteral("failed");
    case P::cancelled: return QStringLiteral("cancelled");
    case P::interrupted: return QStringLiteral("interrupted");
    }
    return {};
}

std::optional<ImportedTranscriptionPhase> importedTranscriptionPhase(const QString &raw)
{
    using P = ImportedTranscriptionPhase;
    // Has to list all eleven phases; the decoder also uses this lookup for older status texts that
    // are really phase names.
    return parseRaw(raw, std::array{P::admission, P::queued, P::initializing, P::copying, P::slicing, P::transcribing,
                                    P::saving, P::completed, P::failed, P::cancelled, P::interrupted});
}

QJsonObject ImportedFileTranscriptionOptions::toJson() const
{
    QJsonObject o;
    o.insert(QStringLiteral("includeTimestamps"), includeTimestamps);
    o.insert(QStringLiteral("identifySpeakers"), identifySpeakers);
    return o;
}

std::optional<ImportedFileTranscriptionOptions> ImportedFileTranscriptionOptions::fromJson(const QJsonObject &o)
{
    const QJsonValue t = o.value(QStringLiteral("includeTimestamps"));
    const QJsonValue s = o.value(QStringLiteral("identifySpeakers"));
    // Both flags must be present as booleans. A missing key yields an undefined value, which is
    // not a bool, so {"includeTimestamps": true} alone is rejected and no default is filled in.
    // Other keys are ignored.
    if (!t.isBool() || !s.isBool())
        return std::nullopt;
    return ImportedFileTranscriptionOptions{t.toBool(), s.toBool()};
}

} // namespace brintovale
