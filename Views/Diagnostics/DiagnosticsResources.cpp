#include "Views/Diagnostics/DiagnosticsResources.h"

#include <QtCore/qglobal.h>

void initDiagnosticsViewResources()
{
    static const bool once = [] {
        Q_INIT_RESOURCE(diagnostics_views);
        Q_INIT_RESOURCE(qmlcache_diagnostics_views);
        return true;
    }();
    (void)once;
}
