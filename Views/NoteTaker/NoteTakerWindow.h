#pragma once
#include <QWidget>
#include <functional>

class QQuickWidget;

namespace brintovale {

class NoteTakerRuntime;

// The note-taker window: hosts the page, and holds a close back until every opened
// note is saved; a failed save keeps the window open with the reason on the page.
class NoteTakerWindow : public QWidget {
    Q_OBJECT
public:
    explicit NoteTakerWindow(NoteTakerRuntime *runtime, QWidget *parent = nullptr);
    ~NoteTakerWindow() override;

    QQuickWidget *quickWidget() const { return m_quick; }
    bool isClosing() const { return m_closing; }

Q_SIGNALS:
    // The flush for a close failed; the text says why (the window stays open).
    void closeRefused(const QString &reason);

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    NoteTakerRuntime *m_runtime;
    QQuickWidget *m_quick = nullptr;
    bool m_closing = false;
    bool m_closePermitted = false;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

} // namespace brintovale
