#pragma once
#include <QObject>
#include <QPointer>
#include <functional>

class QWindow;

namespace brintovale {

class NoteTakerWorkspace;

// Keeps unsaved note edits from being lost when the window that hosts the note-taker
// page closes or the application quits: while a vault is open, the close or quit waits
// until the workspace has saved every open note, and is refused when a save fails (the
// failure action then brings the notes page forward). Both first stop meeting playback.
class NoteTakerWindowLifecycle : public QObject {
    Q_OBJECT
public:
    explicit NoteTakerWindowLifecycle(NoteTakerWorkspace *workspace, QObject *parent = nullptr);
    ~NoteTakerWindowLifecycle() override;

    // Puts the window's close requests through windowShouldClose().
    void attach(QWindow *window);
    // Whether the window may close now; false while its notes are being saved.
    bool windowShouldClose(QWindow *window);
    // Calls reply once, later, with whether the application may terminate.
    void requestTermination(std::function<void(bool)> reply);

    // Run when a flush for a close or a quit fails; callable any number of times.
    std::function<void()> onFailure = [] {};

    bool isClosing() const { return m_closing; }
    bool isTerminating() const { return m_terminating; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    NoteTakerWorkspace *m_workspace;
    bool m_closing = false;
    bool m_closePermitted = false;
    bool m_terminating = false;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

} // namespace brintovale
