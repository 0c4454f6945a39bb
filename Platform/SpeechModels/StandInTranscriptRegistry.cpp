#include "Platform/SpeechModels/StandInTranscriptRegistry.h"
#include <QCryptographicHash>
#include <QHash>
#include <mutex>

namespace brintovale {

namespace {
struct Registry {
    std::mutex mutex;
    QHash<QString, QString> transcripts;
    bool placeholder = false;
    bool echo = false;
    std::optional<QString> voiced;
};
// A function-local static is built on first use, and C++ makes that thread-safe, so registration
// works even from another file's static initialiser.
Registry &registry()
{
    static Registry r;
    return r;
}
} // namespace

QString StandInTranscriptRegistry::digest(std::span<const float> samples)
{
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(QByteArrayView(reinterpret_cast<const char *>(samples.data()), qsizetype(samples.size_bytes())));
    return QString::fromLatin1(hash.result().toHex());
}

void StandInTranscriptRegistry::registerTranscript(std::span<const float> samples, const QString &text)
{
    registerDigest(digest(samples), text);
}

void StandInTranscriptRegistry::registerDigest(const QString &key, const QString &text)
{
    std::lock_guard lock(registry().mutex);
    // insert replaces the text of a key already present, so the last registration wins.
    registry().transcripts.insert(key, text);
}

std::optional<QString> StandInTranscriptRegistry::transcript(std::span<const float> samples)
{
    // The hash is computed before locking, so long audio does not hold up other threads.
    const QString key = digest(samples);
    std::lock_guard lock(registry().mutex);
    const auto it = registry().transcripts.constFind(key);
    // nullopt means unknown; a registered empty text is returned as a value.
    if (it == registry().transcripts.constEnd())
        return std::nullopt;
    return *it;
}

void StandInTranscriptRegistry::clear()
{
    // One lock spans all four resets, so no other call sees them half done.
    std::lock_guard lock(registry().mutex);
    registry().transcripts.clear();
    registry().placeholder = false;
    registry().echo = false;
    registry().voiced.reset();
}

void StandInTranscriptRegistry::setPlaceholderEnabled(bool enabled)
{
    std::lock_guard lock(registry().mutex);
    registry().placeholder = enabled;
}

bool StandInTranscriptRegistry::placeholderEnabled()
{
    std::lock_guard lock(registry().mutex);
    return registry().placeholder;
}

void StandInTranscriptRegistry::setEchoContextOnSilence(bool enabled)
{
    std::lock_guard lock(registry().mutex);
    registry().echo = enabled;
}

bool StandInTranscriptRegistry::echoContextOnSilence()
{
    std::lock_guard lock(registry().mutex);
    return registry().echo;
}

void StandInTranscriptRegistry::setVoicedFallback(const std::optional<QString> &text)
{
    std::lock_guard lock(registry().mutex);
    registry().voiced = text;
}

std::optional<QString> StandInTranscriptRegistry::voicedFallback()
{
    std::lock_guard lock(registry().mutex);
    return registry().voiced;
}

} // namespace brintovale
