/*
 * Finds a feature's module file, opens it with dlopen and hands out its table of entry points.
 * load() derives the candidate paths from the running program's location, tries those that exist
 * through loadFile(), and returns the first table with the right version, or null with the
 * collected reasons. The handle behind a returned table is not closed, so the table stays mapped
 * for its users.
 */
#include "Platform/Core/LoadableModule.h"
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <dlfcn.h>

#ifndef BRINTOVALE_MODULE_INSTALL_DIR
#error "BRINTOVALE_MODULE_INSTALL_DIR: the modules' folder relative to the program's, as installed"
#endif
#ifndef BRINTOVALE_MODULE_BUILD_DIR
#error "BRINTOVALE_MODULE_BUILD_DIR: the modules' folder in the build tree"
#endif

namespace brintovale {

namespace {

// The added slash makes this a test of whole folder names: /a/build2 is not inside /a/build. Only
// the folder is resolved here, so path must already be canonical. A folder that does not exist has
// an empty canonical path and contains nothing.
bool isInside(const QString &path, const QString &folder)
{
    const QString root = QDir(folder).canonicalPath();
    return !root.isEmpty() && path.startsWith(root + QLatin1Char('/'));
}

} // namespace

QStringList LoadableModule::candidates(const QString &programPath, const QString &fileName)
{
    QStringList out;
    const QFileInfo program(programPath);
    // cleanPath folds ".." in the text alone without looking at the disk, so a candidate may name
    // no file.
    out << QDir::cleanPath(program.absolutePath() + QLatin1Char('/') + QStringLiteral(BRINTOVALE_MODULE_INSTALL_DIR)
                           + QLatin1Char('/') + fileName);
    // Only a program of the build tree takes the build tree's modules: an installed copy
    // never loads code from wherever it was once built.
    if (isInside(program.canonicalFilePath(), QStringLiteral(BRINTOVALE_BINARY_DIR)))
        out << QDir::cleanPath(QStringLiteral(BRINTOVALE_MODULE_BUILD_DIR) + QLatin1Char('/') + fileName);
    return out;
}

const void *LoadableModule::loadFile(const QString &path, const char *entry, EntryCall call, int version,
                                     const QString &what, QString *error)
{
    // Local binding: the libraries' symbols stay the module's own; all of them are
    // bound now, so a broken install fails here and not in the middle of a call.
    void *handle = ::dlopen(QFile::encodeName(path).constData(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        if (error)
            *error = QString::fromLocal8Bit(::dlerror());
        return nullptr;
    }
    void *function = ::dlsym(handle, entry);
    const void *table = function ? call(function) : nullptr;
    // The version is the table's first member, so it can be read through an int pointer before the
    // rest of the layout is known to match.
    if (!table || *static_cast<const int *>(table) != version) {
        if (error)
            *error = QStringLiteral("%1 is not this version's %2 module").arg(path, what);
        ::dlclose(handle);
        return nullptr;
    }
    return table;
}

const void *LoadableModule::load(const QString &fileName, const char *entry, EntryCall call, int version,
                                 const QString &what, QString *error)
{
    // Resolving /proc/self/exe gives the program's real file, so a start through a symbolic link
    // still looks beside that file.
    const QStringList places = candidates(QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath(), fileName);
    QStringList reasons;
    for (const QString &place : places) {
        // A place without a file adds no reason, so an empty list below means that no candidate
        // exists.
        if (!QFileInfo::exists(place))
            continue;
        QString why;
        if (const void *table = loadFile(place, entry, call, version, what, &why))
            return table;
        reasons << why;
    }
    if (error)
        *error = reasons.isEmpty()
            ? QStringLiteral("the %1 module is missing (looked for %2)").arg(what, places.join(QStringLiteral(", ")))
            : QStringLiteral("the %1 module does not load: %2").arg(what, reasons.join(QStringLiteral("; ")));
    return nullptr;
}

PlatformText LoadableModule::unavailable(const QString &why)
{
    return PlatformText(QStringLiteral("Brintovale 的一个组件缺失或无法加载：{0}"), {why});
}

} // namespace brintovale
