#pragma once
#include "Views/FileTranscription/FileTranscriptionViewModel.h"

#include <QWidget>

class QQuickWidget;

namespace brintovale {

// The file-transcription page as a widget a main window can place: the QML page over
// its view model, loaded the first time the widget is shown.
class FileTranscriptionPageWidget : public QWidget {
    Q_OBJECT
public:
    FileTranscriptionPageWidget(TranscriptionJobManager *manager, FileTranscriptionViewModel::Ports ports,
                                QWidget *parent = nullptr);
    ~FileTranscriptionPageWidget() override;

    FileTranscriptionViewModel &viewModel() { return *m_viewModel; }
    QQuickWidget *quickWidget() const { return m_quick; }

protected:
    void showEvent(QShowEvent *event) override;

private:
    FileTranscriptionViewModel *m_viewModel;
    QQuickWidget *m_quick = nullptr;
};

} // namespace brintovale
