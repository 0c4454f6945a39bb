/*
 * Builds the dictionary page in a QQuickWidget, whose engine gets its resources, environment and
 * page model before the QML loads.
 */
#include "Views/Vocabulary/VocabularyView.h"

#include "Models/PostProcessingPreferences.h"
#include "Views/Common/WindowEnvironment.h"
#include "Views/Vocabulary/VocabularyPageModel.h"
#include "Views/Vocabulary/VocabularyViewResources.h"

#include <QQmlContext>
#include <QQuickItem>
#include <QQuickWidget>

namespace brintovale {

QWidget *VocabularyView::create(QWidget *parent)
{
    // The qrc: address passed to setSource below resolves only once these resources are
    // registered.
    initVocabularyViewResources();
    auto *view = new QQuickWidget(parent);
    // As the view's child, the model is deleted with it, which also ends the connection made next.
    auto *model = new VocabularyPageModel(VocabularyPageModel::livePorts(), view);
    // The switch follows the preference when it changes elsewhere.
    QObject::connect(&PostProcessingPreferences::shared(), &PostProcessingPreferences::enableAutoVocabularyLearningChanged,
                     model, &VocabularyPageModel::learningEnabledChanged);
    view->setResizeMode(QQuickWidget::SizeRootObjectToView);
    WindowEnvironment::install(*view->engine());
    // Set before the source so that the page's first bindings already find the name.
    view->rootContext()->setContextProperty(QStringLiteral("vocabularyPageModel"), model);
    view->setSource(QUrl(QStringLiteral("qrc:/Brintovale/Vocabulary/VocabularyPageHost.qml")));
    return view;
}

} // namespace brintovale
