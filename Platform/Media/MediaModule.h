#pragma once
#include "Platform/Media/MediaModuleApi.h"
#include <QString>
#include <QStringList>

namespace brintovale {

// The code that calls FFmpeg lives in a module of its own, loaded on the first media
// file: FFmpeg brings some hundred shared libraries, which every start would otherwise
// load, and most starts never open a media file. The module is looked for beside the
// application as installed, or in the build tree when the program runs from there;
// nothing is searched on the library path or taken from the environment.
class MediaModule {
public:
    static constexpr const char *kFileName = "libbrintovale-media.so";

    // The loaded entry points, or null with the reason (which names where the module
    // was looked for). Thread-safe; a failed load is tried again on the next call.
    static const MediaModuleApi *api(QString *error);

    // Where the module is looked for when the program is at programPath, in order.
    static QStringList candidates(const QString &programPath);
    // Loads the module file at path: its entry points, or null with the reason.
    static const MediaModuleApi *loadFile(const QString &path, QString *error);
};

} // namespace brintovale
