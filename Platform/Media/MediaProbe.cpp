/*
 * Forwards media questions to the loaded module and turns its failure values back into exceptions:
 * moduleFor() obtains the entry points or throws, and rethrow() converts a false return, so
 * callers get a MediaError whether the loading or the work failed.
 */
#include "Platform/Media/MediaProbe.h"
#include "Platform/Media/MediaModule.h"

namespace brintovale {

namespace {

const MediaModuleApi &moduleFor(const QString &path)
{
    QString error;
    const MediaModuleApi *api = MediaModule::api(&error);
    if (!api)
        throw MediaError(path, error);
    return *api;
}

[[noreturn]] void rethrow(const QString &path, const MediaModuleFailure &failure)
{
    // The module names the file at fault when it knows it, as when an export fails on its
    // destination and not its source; otherwise the path asked about is used.
    const QString &about = failure.path.isEmpty() ? path : failure.path;
    if (failure.noAudioInRange)
        throw MediaError::noAudioInRange(about);
    // An out-of-memory failure arrives without a reason, so its text is supplied here.
    throw MediaError(about, failure.reason.isEmpty() ? QStringLiteral("out of memory") : failure.reason);
}

} // namespace

const char *MediaProbe::allowedDemuxers() { return kMediaDemuxers; }

bool MediaProbe::hasAudioTrack(const QString &path, std::chrono::milliseconds deadline)
{
    MediaModuleFailure failure;
    bool has = false;
    if (!moduleFor(path).hasAudioTrack(path, deadline.count(), has, failure))
        rethrow(path, failure);
    return has;
}

double MediaProbe::duration(const QString &path, std::chrono::milliseconds deadline)
{
    MediaModuleFailure failure;
    double seconds = 0;
    if (!moduleFor(path).containerDuration(path, deadline.count(), seconds, failure))
        rethrow(path, failure);
    return seconds;
}

void MediaProbe::exportM4A(const QString &source, const QString &destination, double start, double end,
                           const std::function<bool()> &stopRequested)
{
    MediaModuleFailure failure;
    if (!moduleFor(source).exportM4A(source, destination, start, end, stopRequested, failure))
        rethrow(source, failure);
}

} // namespace brintovale
