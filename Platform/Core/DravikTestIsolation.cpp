/*
 * Keeps one process-wide root path behind a mutex, so a reader on one thread copies a whole string
 * while another sets it.
 */
#include "Platform/Core/DravikTestIsolation.h"

#include <mutex>

namespace brintovale {

namespace {
std::mutex g_isolationMutex;
QString g_root;
} // namespace

QString DravikTestIsolation::rootURL()
{
    std::lock_guard lock(g_isolationMutex);
    return g_root;
}

void DravikTestIsolation::setRootURL(const QString &path)
{
    std::lock_guard lock(g_isolationMutex);
    g_root = path;
}

} // namespace brintovale
