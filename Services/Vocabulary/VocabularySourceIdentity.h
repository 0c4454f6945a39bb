#pragma once
#include <QByteArray>
#include <QString>
#include <QUuid>
#include <optional>

namespace brintovale {

// The stable identity of a recording, so that a retried dictation counts as the
// same evidence: the archive's record identifier, a UUID in the folder or file
// name, a fingerprint of the file's bytes, or last a hash of its path.
class VocabularySourceIdentity {
public:
    static QUuid persistentAudioIdentity(const QString &recordingPath);
    // The identity a recording offered again for recovery runs under: its own source
    // event when it has one, else its file's persistent identity.
    static QUuid retrySourceIdentity(const std::optional<QUuid> &sourceEventID, const QString &recordingPath);
    // Size, first and last 64 KiB; nothing when the file cannot be opened or measured.
    static std::optional<QUuid> contentFingerprint(const QString &path);
    // Two FNV-1a hashes side by side, without version bits.
    static QUuid deterministicUUID(const QByteArray &bytes);
    static QUuid deterministicUUID(const QString &text) { return deterministicUUID(text.toUtf8()); }
};

} // namespace brintovale
