#include "Views/Vocabulary/VocabularyViewResources.h"

#include <QtCore/qglobal.h>

// At global scope: the resource initialiser is declared where it is used.
void initVocabularyViewResources()
{
    static const bool once = [] {
        Q_INIT_RESOURCE(vocabulary_views);
        Q_INIT_RESOURCE(qmlcache_vocabulary_views);
        return true;
    }();
    (void)once;
}
