#pragma once
#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <functional>

namespace brintovale {

// A read of a recording start asked for while a clipboard write of ours has lent the
// keyboard focus to its own window: the window the user is in is not in front then,
// so a read would find nothing (or our window). It runs on a later turn of the event
// loop once the focus is back, or once the deadline has passed (then on whatever is
// in front). Main thread only.
class FocusReturnWait : public QObject {
    Q_OBJECT
public:
    // How long a start's read waits at most: a write lends the focus for well under it.
    static constexpr int kDeadlineMs = 5000;

    bool isSettled() const { return m_settled; }

Q_SIGNALS:
    void captured();

protected:
    FocusReturnWait(std::function<bool()> focusLent, int deadlineMs);
    // The read itself: once, when the wait ends.
    virtual void read() = 0;

private:
    void check();
    std::function<bool()> m_focusLent;
    int m_deadlineMs;
    QElapsedTimer m_clock;
    QTimer m_poll;
    bool m_settled = false;
};

} // namespace brintovale
