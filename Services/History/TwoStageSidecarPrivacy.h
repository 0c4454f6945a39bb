#pragma once
#include "Services/History/AudioStorageService.h"

#include <QByteArray>
#include <QString>
#include <functional>
#include <stdexcept>

namespace brintovale {

// Makes the two-stage sidecars follow the history clean-up: for every
// "recording.wav.two-stage.json" under a folder, deletes it (kind all) or
// rewrites it with the removed texts blanked, after proving it is a well-formed
// sidecar of the recording beside it. Files that cannot be proven stay untouched
// and are counted as failures.
class TwoStageSidecarPrivacy {
public:
    class Error : public std::runtime_error {
    public:
        enum class Code { corruptFile, noPermission };
        Error(Code code, const QString &what) : std::runtime_error(what.toStdString()), code(code) {}
        Code code;
    };

    // Replaces a file's content; the default writes atomically (temporary file, then rename).
    using Write = std::function<void(const QByteArray &bytes, const QString &path)>;
    static void atomicWrite(const QByteArray &bytes, const QString &path);

    // Never throws: every problem is counted in failedItemCount.
    static AudioStorageCleanupResult clean(const QString &folder, RecordingHistoryCleanupKind kind,
                                           const Write &write = atomicWrite);
    // The bytes to store for this kind; throws Error, TwoStageSidecar::DecodeError
    // or a JSON error (as Error::corruptFile) when the sidecar is not proven.
    static QByteArray redacted(const QByteArray &bytes, const QString &path, RecordingHistoryCleanupKind kind);
};

} // namespace brintovale
