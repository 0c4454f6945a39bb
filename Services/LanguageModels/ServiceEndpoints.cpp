#include "Services/LanguageModels/ServiceEndpoints.h"

#include <mutex>

namespace brintovale {

namespace {
std::mutex g_mutex;
ServiceEndpoints &table()
{
    static ServiceEndpoints endpoints;
    return endpoints;
}
} // namespace

ServiceEndpoints ServiceEndpoints::allAt(const QString &base)
{
    ServiceEndpoints e;
    e.anthropicBase = e.openAIBase = e.doubaoBase = e.webSearchBase = base;
    return e;
}

ServiceEndpoints ServiceEndpoints::current()
{
    std::lock_guard lock(g_mutex);
    return table();
}

void ServiceEndpoints::setCurrent(const ServiceEndpoints &endpoints)
{
    std::lock_guard lock(g_mutex);
    table() = endpoints;
}

void ServiceEndpoints::resetCurrent()
{
    setCurrent(ServiceEndpoints{});
}

} // namespace brintovale
