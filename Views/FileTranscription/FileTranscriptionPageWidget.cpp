/*
 * Hosts the QML transcription page in a widget: the constructor creates the view model and an
 * empty layout, and the first show event builds the QML view on top of them.
 */
#include "Views/FileTranscription/FileTranscriptionPageWidget.h"
#include "Views/Common/WindowEnvironment.h"

#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWidget>
#include <QVBoxLayout>

namespace brintovale {

FileTranscriptionPageWidget::FileTranscriptionPageWidget(TranscriptionJobManager *manager,
                                                         FileTranscriptionViewModel::Ports ports, QWidget *parent)
    : QWidget(parent), m_viewModel(new FileTranscriptionViewModel(manager, std::move(ports), this))
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
}

FileTranscriptionPageWidget::~FileTranscriptionPageWidget() = default;

void FileTranscriptionPageWidget::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // On later shows the page exists already, and only the recent list is read again, as files may
    // have changed meanwhile.
    if (m_quick) {
        m_viewModel->reloadRecent();
        return;
    }
    // Loaded on first show: a window that never opens this page pays nothing for it.
    m_quick = new QQuickWidget(this);
    m_quick->setResizeMode(QQuickWidget::SizeRootObjectToView);
    WindowEnvironment::install(*m_quick->engine());
    // Set before setSource(), because the QML resolves pageModel while it loads.
    m_quick->rootContext()->setContextProperty(QStringLiteral("pageModel"), m_viewModel);
    m_quick->setSource(QUrl(QStringLiteral("qrc:/Brintovale/FileTranscription/FileTranscriptionHost.qml")));
    layout()->addWidget(m_quick);
}

} // namespace brintovale
