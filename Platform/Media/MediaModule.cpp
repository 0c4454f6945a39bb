#include "Platform/Media/MediaModule.h"
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <dlfcn.h>
#include <mutex>

#ifndef BRINTOVALE_MEDIA_MODULE_INSTALL_DIR
#error "BRINTOVALE_MEDIA_MODULE_INSTALL_DIR: the module's folder relative to the program's, as installed"
#endif
#ifndef BRINTOVALE_MEDIA_MODULE_BUILD_DIR
#error "BRINTOVALE_MEDIA_MODULE_BUILD_DIR: the build tree and the module's folder in it"
#endif

namespace brintovale {

namespace {

bool isInside(const QString &path, const QString &folder)
{
    const QString root = QDir(folder).canonicalPath();
    return !root.isEmpty() && path.startsWith(root + QLatin1Char('/'));
}

} // namespace

QStringList MediaModule::candidates(const QString &programPath)
{
    QStringList out;
    const QFileInfo program(programPath);
    const QString programDir = program.absolutePath();
    out << QDir::cleanPath(programDir + QLatin1Char('/') + QStringLiteral(BRINTOVALE_MEDIA_MODULE_INSTALL_DIR)
                           + QLatin1Char('/') + QLatin1String(kFileName));
    // Only a program of the build tree takes the build tree's module: an installed copy
    // never loads code from wherever it was once built.
    const QString buildTree = QStringLiteral(BRINTOVALE_BINARY_DIR);
    if (isInside(program.canonicalFilePath(), buildTree))
        out << QDir::cleanPath(QStringLiteral(BRINTOVALE_MEDIA_MODULE_BUILD_DIR) + QLatin1Char('/') + QLatin1String(kFileName));
    return out;
}

const MediaModuleApi *MediaModule::loadFile(const QString &path, QString *error)
{
    // Local binding: FFmpeg's symbols stay the module's own; all of them are bound now,
    // so a broken install fails here and not in the middle of a decode.
    void *handle = ::dlopen(QFile::encodeName(path).constData(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        if (error)
            *error = QString::fromLocal8Bit(::dlerror());
        return nullptr;
    }
    using Entry = const MediaModuleApi *(*)();
    const auto entry = reinterpret_cast<Entry>(::dlsym(handle, BRINTOVALE_MEDIA_MODULE_ENTRY));
    const MediaModuleApi *table = entry ? entry() : nullptr;
    if (!table || table->version != MediaModuleApi::kVersion) {
        if (error)
            *error = path + QStringLiteral(" is not this version's media decoder module");
        ::dlclose(handle);
        return nullptr;
    }
    // Kept loaded for the rest of the run: FFmpeg registers global state.
    return table;
}

const MediaModuleApi *MediaModule::api(QString *error)
{
    static std::mutex mutex;
    static const MediaModuleApi *loaded = nullptr;
    const std::lock_guard lock(mutex);
    if (loaded)
        return loaded;
    const QStringList places = candidates(QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath());
    QStringList reasons;
    for (const QString &place : places) {
        if (!QFileInfo::exists(place))
            continue;
        QString why;
        if ((loaded = loadFile(place, &why)))
            return loaded;
        reasons << why;
    }
    if (error)
        *error = reasons.isEmpty()
            ? QStringLiteral("the media decoder module is missing (looked for %1)").arg(places.join(QStringLiteral(", ")))
            : QStringLiteral("the media decoder module does not load: %1").arg(reasons.join(QStringLiteral("; ")));
    return nullptr;
}

} // namespace brintovale
