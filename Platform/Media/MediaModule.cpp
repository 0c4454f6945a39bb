/*
 * Finds and loads the media module by handing its file name, entry symbol and label to the generic
 * loader; api() goes through one shared table, while loadFile() takes a given path directly.
 */
#include "Platform/Media/MediaModule.h"
#include "Platform/Core/LoadableModule.h"

namespace brintovale {

namespace {

const QString kWhat = QStringLiteral("media decoder");

} // namespace

QStringList MediaModule::candidates(const QString &programPath)
{
    return LoadableModule::candidates(programPath, QLatin1String(kFileName));
}

// The cast and the callEntry instantiation must name the same type, MediaModuleApi.
const MediaModuleApi *MediaModule::loadFile(const QString &path, QString *error)
{
    return static_cast<const MediaModuleApi *>(
        LoadableModule::loadFile(path, BRINTOVALE_MEDIA_MODULE_ENTRY, &LoadableModule::callEntry<MediaModuleApi>,
                                 MediaModuleApi::kVersion, kWhat, error));
}

const MediaModuleApi *MediaModule::api(QString *error)
{
    // FFmpeg registers global state: the module stays loaded for the rest of the run.
    static ModuleTable<MediaModuleApi> table(kFileName, BRINTOVALE_MEDIA_MODULE_ENTRY, "media decoder");
    return table.get(error);
}

} // namespace brintovale
