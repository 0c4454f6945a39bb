#pragma once
#include <QWidget>
#include <functional>

class QLabel;
class QListWidget;
class QPushButton;
class QQuickWidget;
class QTabWidget;

namespace brintovale {

// The main window until the full one exists: a dictation page with a start and
// stop control (so a dictation works without global keys, as on Wayland), the
// status line and the recent texts, and the shortcut settings page.
class InterimMainWindow : public QWidget {
    Q_OBJECT
public:
    struct Actions {
        std::function<void()> toggleDictation;
        std::function<void()> quit;
    };

    explicit InterimMainWindow(Actions actions, QWidget *parent = nullptr);
    ~InterimMainWindow() override;

    // What the dictation page shows.
    void setRecording(bool recording);
    void setBusy(bool busy);
    void setStatusText(const QString &text);
    void setErrorText(const QString &text);
    void setRecentTexts(const QStringList &texts);
    void setGuidance(const QString &text);
    // A page of a service built elsewhere (file transcription), as a further tab.
    void addPage(QWidget *page, const QString &title);

    QPushButton *dictationButton() const { return m_button; }

    // A further page, its content made the first time the page is shown.
    void addLazyPage(const QString &title, std::function<QWidget *()> create);

Q_SIGNALS:
    // Shown for the first time: the first interface is ready.
    void firstShown();

protected:
    void showEvent(QShowEvent *event) override;

private:
    void updateButton();

    Actions m_actions;
    QTabWidget *m_tabs = nullptr;
    QPushButton *m_button = nullptr;
    QLabel *m_status = nullptr;
    QLabel *m_error = nullptr;
    QLabel *m_guidance = nullptr;
    QListWidget *m_recent = nullptr;
    QQuickWidget *m_shortcuts = nullptr;
    bool m_recording = false;
    bool m_busy = false;
    bool m_shown = false;
};

} // namespace brintovale
