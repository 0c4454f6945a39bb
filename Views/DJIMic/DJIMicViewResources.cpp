#include "Views/DJIMic/DJIMicViewResources.h"
#include <QtCore/qglobal.h>

// At global scope: the resource initialiser is declared where it is used.
void initDJIMicViewResources()
{
    static const bool once = [] {
        Q_INIT_RESOURCE(dji_mic_views);
        Q_INIT_RESOURCE(qmlcache_dji_mic_views);
        return true;
    }();
    (void)once;
}
