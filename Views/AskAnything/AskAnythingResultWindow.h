#pragma once
#include "Services/DictationState/AnswerWindowLedger.h"

#include <QHash>
#include <QObject>
#include <QUuid>
#include <functional>
#include <memory>

namespace brintovale {

class FloatingSurface;
class MarkdownTextModel;
class WaylandLayerSurface;

// What the answer view shows and does: the answer (Markdown), whether it is an agent
// failure, the copy flag, and the window's actions. One object for the window's
// life, so the copy flag and the image cache survive new answers.
class AskAnythingResultViewModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString result READ result NOTIFY resultChanged)
    Q_PROPERTY(bool isAgentFailure READ isAgentFailure NOTIFY resultChanged)
    Q_PROPERTY(bool copied READ copied NOTIFY copiedChanged)
    Q_PROPERTY(QObject *markdown READ markdown CONSTANT)
public:
    explicit AskAnythingResultViewModel(QObject *parent = nullptr);
    QString result() const { return m_result; }
    bool isAgentFailure() const { return m_isAgentFailure; }
    bool copied() const { return m_copied; }
    QObject *markdown() const;
    MarkdownTextModel &markdownModel() const { return *m_markdown; }
    void show(const QString &result, bool isAgentFailure);

    std::function<void(const QString &)> writeClipboard; // default: the system clipboard
    std::function<void()> hideWindow;
    std::function<void()> openAgentSettings; // empty: the button does nothing
    int copiedResetMs = 2000;

    Q_INVOKABLE void copyToClipboard();
    Q_INVOKABLE void close();
    Q_INVOKABLE void checkAgentSettings();

Q_SIGNALS:
    void resultChanged();
    void copiedChanged();

private:
    void setCopied(bool copied);
    QString m_result;
    bool m_isAgentFailure = false;
    bool m_copied = false;
    MarkdownTextModel *m_markdown;
};

// The one answer window: a ledger of started Ask Anything requests with their start
// order, so an answer reaches the screen only while no newer request is on it, and
// the two notifications that tell the rest of the application when a request began
// and when its validated answer was shown. Main thread.
class AskAnythingResultWindow : public QObject, public AnswerWindowLedger {
    Q_OBJECT
public:
    // Shows the window: the first display (created now) always comes forward.
    using Present = std::function<void(bool bringToFront, bool created)>;

    explicit AskAnythingResultWindow(QObject *parent = nullptr);
    ~AskAnythingResultWindow() override;

    static constexpr const char *requestStartedNotification = "com.brintovale.aiAssistantRequestStarted";
    static constexpr const char *requestCompletedNotification = "com.brintovale.aiAssistantRequestCompleted";

    QUuid beginRequest(const QUuid &requestID);
    void completeSuccessfulRequest(const QUuid &requestID);
    void showFailure(const QString &message, const QUuid &requestID, bool isAgentFailure);

    // AnswerWindowLedger
    void showSuccessfulResult(const QString &answer, const QUuid &requestID, bool completionValidated) override;
    void cancelPendingRequest(const std::optional<QUuid> &requestID) override;
    std::optional<PendingRequest> takePendingRequest(const QUuid &requestID) override;
    std::optional<int> displayedRequestOrder() const override { return m_displayedRequestOrder; }
    void setDisplayedRequest(const QUuid &requestID, int order) override;
    void showResult(const QString &text, bool isAgentFailure, const std::optional<QString> &submittedText,
                    bool bringToFront) override;

    std::optional<QUuid> displayedRequestID() const { return m_displayedRequestID; }
    bool isPending(const QUuid &id) const { return m_pendingRequests.contains(id); }
    AskAnythingResultViewModel &view() { return *m_view; }
    FloatingSurface *surface() const { return m_surface.get(); }

    // Set by the shell: opens the main window on its assistant page.
    void setOnOpenAgentSettings(std::function<void()> action) { m_view->openAgentSettings = std::move(action); }
    // Replaces the real window (tests).
    void setPresenter(Present present) { m_present = std::move(present); }
    // Set by the shell before the first answer, where answering a surface: the window
    // is drawn on the compositor's layer of panels, which never takes the keyboard
    // from the field the user is in (its buttons work by pointer).
    void setOverlayLayer(std::function<std::unique_ptr<WaylandLayerSurface>()> layer) { m_overlayLayer = std::move(layer); }

private:
    void presentWindow(bool bringToFront);

    QHash<QUuid, PendingRequest> m_pendingRequests;
    qint64 m_nextRequestOrder = 0;
    std::optional<int> m_displayedRequestOrder;
    std::optional<QUuid> m_displayedRequestID;
    AskAnythingResultViewModel *m_view;
    std::unique_ptr<FloatingSurface> m_surface;
    Present m_present;
    std::function<std::unique_ptr<WaylandLayerSurface>()> m_overlayLayer;
    bool m_created = false;
};

} // namespace brintovale
