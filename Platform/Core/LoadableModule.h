#pragma once
#include "Platform/Core/PlatformText.h"
#include <QString>
#include <QStringList>
#include <mutex>

namespace brintovale {

// Code that needs large libraries for one feature (media decoding, HTTPS, Bluetooth,
// sound output) lives in modules of its own, loaded the first time the feature is
// used, so a start maps none of those libraries. A module is looked for beside the
// application as installed, or in the build tree when the program runs from there;
// nothing is searched on the library path or taken from the environment.
//
// A module exports one C function returning its table of entry points; the table's
// first member is an int version, which must equal the loader's.
class LoadableModule {
public:
    // Where the module file is looked for when the program is at programPath, in order.
    static QStringList candidates(const QString &programPath, const QString &fileName);

    // Calls a module's entry function through its own type, `const Api *()`: a call
    // through any other function type is undefined.
    using EntryCall = const void *(*)(void *function);
    template <class Api>
    static const void *callEntry(void *function)
    {
        return reinterpret_cast<const Api *(*)()>(function)();
    }

    // Loads the module file at path: its table, or null with the reason. `what` names
    // the module in reasons ("media decoder"); call is callEntry<Api> of its table.
    static const void *loadFile(const QString &path, const char *entry, EntryCall call, int version,
                                const QString &what, QString *error);
    // The first candidate of the running program that loads, or null with the reason
    // (which names where the module was looked for).
    static const void *load(const QString &fileName, const char *entry, EntryCall call, int version,
                            const QString &what, QString *error);

    // What a user reads when a feature's module is missing or broken; why is the reason above.
    static PlatformText unavailable(const QString &why);
};

// One module's table, loaded on the first call and kept for the rest of the run (the
// libraries it brings register global state). Thread-safe; a failed load is tried
// again on the next call. Api has kVersion, a first member `int version`, and is
// returned by the module's entry function.
template <class Api>
class ModuleTable {
public:
    ModuleTable(const char *fileName, const char *entry, const char *what)
        : m_fileName(QLatin1String(fileName)), m_entry(entry), m_what(QLatin1String(what))
    {
    }

    const Api *get(QString *error)
    {
        const std::lock_guard lock(m_mutex);
        if (!m_loaded)
            m_loaded = static_cast<const Api *>(LoadableModule::load(m_fileName, m_entry, &LoadableModule::callEntry<Api>,
                                                                          Api::kVersion, m_what, error));
        return m_loaded;
    }

    const QString &fileName() const { return m_fileName; }

private:
    std::mutex m_mutex;
    const Api *m_loaded = nullptr;
    QString m_fileName;
    const char *m_entry;
    QString m_what;
};

} // namespace brintovale
