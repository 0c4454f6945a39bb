#pragma once
#include "Services/Delivery/RetainedTextRecoveryService.h"

#include <QWidget>

class QLabel;

namespace brintovale {

class RetainedTextReadOnlyView;

// The viewer's contents, top to bottom: the status line, a row with the mode,
// the date and (without audio) the "无可用音频" marker, and the text area.
class RetainedTextViewerContent : public QWidget {
public:
    explicit RetainedTextViewerContent(QWidget *parent = nullptr);

    void setViewed(const RetainedTextRecoveryService::ViewedText &viewed);

    RetainedTextReadOnlyView *textView() const { return m_text; }
    QLabel *statusLabel() const { return m_status; }
    QLabel *modeLabel() const { return m_mode; }
    QLabel *dateLabel() const { return m_date; }
    QLabel *noAudioLabel() const { return m_noAudio; }

    static QString formatDate(const QDateTime &date);

private:
    QLabel *m_status;
    QLabel *m_mode;
    QLabel *m_date;
    QLabel *m_noAudio;
    RetainedTextReadOnlyView *m_text;
};

} // namespace brintovale
