#pragma once
#include <QString>
#include <QtGlobal>

namespace brintovale {

// The one value a capture session ends badly with: the recording file, the text
// shown to the user, and what the file still holds, so consumers decide without
// opening the file again whether it is transcribed, kept for recovery or dropped.
struct CaptureFailure {
    struct Recovery {
        enum class Kind { audio, empty, unverifiedArtifact };
        Kind kind = Kind::empty;
        qint64 frames = 0; // only meaningful for audio

        static Recovery audio(qint64 frames) { return {Kind::audio, frames}; }
        static Recovery empty() { return {Kind::empty, 0}; }
        static Recovery unverifiedArtifact() { return {Kind::unverifiedArtifact, 0}; }

        bool isAudio() const { return kind == Kind::audio; }
        // Frames the file holds for audio, 0 otherwise.
        qint64 writtenFrames() const { return kind == Kind::audio ? frames : 0; }

        // Log form: "audio(frames: 48000)", "empty", "unverifiedArtifact".
        QString description() const
        {
            switch (kind) {
            case Kind::audio: return QStringLiteral("audio(frames: %1)").arg(frames);
            case Kind::empty: return QStringLiteral("empty");
            case Kind::unverifiedArtifact: return QStringLiteral("unverifiedArtifact");
            }
            return {};
        }

        bool operator==(const Recovery &o) const
        {
            return kind == o.kind && (kind != Kind::audio || frames == o.frames);
        }
    };

    QString url;
    QString message;
    Recovery recovery;

    bool operator==(const CaptureFailure &o) const = default;
};

} // namespace brintovale
