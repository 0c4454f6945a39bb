/*
 * Decides which answer the single assistant window shows, and shows it. A request enters the
 * ledger in beginRequest with a rising order number, and its answer or failure is looked up there;
 * an unknown or cancelled request is ignored. What may be displayed goes through showResult, which
 * hands the text to the view model and then presents the window, and setDisplayedRequest records
 * whose text it is. The view model outlives the single answers, while the surface is built at the
 * first one and reused afterwards.
 */
#include "Views/AskAnything/AskAnythingResultWindow.h"

#include "Models/DictationMode.h"
#include "Models/L10n.h"
#include "Platform/Core/NotificationCenter.h"
#include "Platform/Logging/AppLog.h"
#include "Views/AskAnything/MarkdownTextModel.h"
#include "Views/Common/WindowEnvironment.h"
#include "Views/Floating/FloatingSurface.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QPointer>
#include <QQuickItem>
#include <QQuickView>
#include <QTimer>

// Resources of a static library are initialised by name, outside any namespace.
static void initAskAnythingResources()
{
    Q_INIT_RESOURCE(ask_anything);
    Q_INIT_RESOURCE(qmlcache_ask_anything);
}

namespace brintovale {

AskAnythingResultViewModel::AskAnythingResultViewModel(QObject *parent)
    : QObject(parent), m_markdown(new MarkdownTextModel(this))
{
    writeClipboard = [](const QString &text) {
        QClipboard *clipboard = QGuiApplication::clipboard();
        clipboard->clear();
        clipboard->setText(text);
    };
}

QObject *AskAnythingResultViewModel::markdown() const { return m_markdown; }

void AskAnythingResultViewModel::show(const QString &result, bool isAgentFailure)
{
    const bool textChanged = result != m_result;
    m_result = result;
    m_isAgentFailure = isAgentFailure;
    // The same text shown again keeps a running "copied" state; different text clears it, because
    // the clipboard no longer matches what is on screen.
    if (textChanged)
        setCopied(false);
    m_markdown->setText(result);
    Q_EMIT resultChanged();
}

void AskAnythingResultViewModel::setCopied(bool copied)
{
    if (copied == m_copied)
        return;
    m_copied = copied;
    Q_EMIT copiedChanged();
}

// With the default 2000 ms, copies at 0 and 1500 ms leave the flag set until 2000; the second
// timer, at 3500, finds it already false and emits nothing. The view model is the timer's context,
// so a pending reset dies with it.
void AskAnythingResultViewModel::copyToClipboard()
{
    if (writeClipboard)
        writeClipboard(m_result);
    setCopied(true);
    // Each copy schedules its own reset; the first to fire clears the flag.
    QTimer::singleShot(copiedResetMs, this, [this] { setCopied(false); });
}

void AskAnythingResultViewModel::close()
{
    if (hideWindow)
        hideWindow();
}

void AskAnythingResultViewModel::checkAgentSettings()
{
    // Checked before hiding, so that without an action the button does not close the answer and
    // lead nowhere.
    if (!openAgentSettings)
        return;
    if (hideWindow)
        hideWindow();
    openAgentSettings();
}

AskAnythingResultWindow::AskAnythingResultWindow(QObject *parent)
    : QObject(parent), m_view(new AskAnythingResultViewModel(this))
{
    // The surface is looked up when the call comes, because it does not exist until the first
    // answer. Hiding keeps it for the next one.
    m_view->hideWindow = [this] {
        if (m_surface)
            m_surface->hide();
    };
}

// Defined here because the header only forward-declares FloatingSurface, and the unique_ptr needs
// the full type to delete it.
AskAnythingResultWindow::~AskAnythingResultWindow() = default;

namespace {
void postRequest(const char *name, const QUuid &id)
{
    NotificationCenter::shared().post(QString::fromLatin1(name),
                                      {{QStringLiteral("requestID"), QVariant::fromValue(id)},
                                       {QStringLiteral("mode"), rawValue(DictationMode::askAnything)}});
}
} // namespace

QUuid AskAnythingResultWindow::beginRequest(const QUuid &requestID)
{
    ++m_nextRequestOrder;
    // Entered before the notification goes out, so an observer that reacts at once already finds
    // the request pending. Orders start at 1; beginning the same ID again replaces its entry with
    // a new order and clears wasPresented.
    m_pendingRequests.insert(requestID, PendingRequest{false, int(m_nextRequestOrder)});
    postRequest(requestStartedNotification, requestID);
    return requestID;
}

// May be called several times for one request: the first displayed answer brings the window
// forward, later ones replace the text in place. The entry stays in the ledger until a call comes
// with completionValidated.
void AskAnythingResultWindow::showSuccessfulResult(const QString &answer, const QUuid &requestID,
                                                   bool completionValidated)
{
    const auto it = m_pendingRequests.find(requestID);
    if (it == m_pendingRequests.end())
        return;
    if (answer.trimmed().isEmpty()) {
        // A blank answer never touches the window.
        if (completionValidated)
            completeSuccessfulRequest(requestID);
        return;
    }
    const PendingRequest entry = *it;
    bool display = false;
    bool bringToFront = false;
    // Say A has order 1 and B order 2, and B is on screen: A's answer meets 1 < 2 and is not
    // displayed. It is still marked as presented and can still be completed below.
    if (m_displayedRequestOrder && entry.order < *m_displayedRequestOrder) {
        display = false; // a newer request is on screen
    } else if (!entry.wasPresented) {
        display = true;
        bringToFront = true;
    } else {
        // A repeated answer updates the window just while this request is the displayed one, and
        // does not raise it over what the user is doing.
        display = m_displayedRequestID == requestID;
    }
    if (display) {
        showResult(answer, false, std::nullopt, bringToFront);
        // Must follow showResult, which clears the displayed ID and order.
        setDisplayedRequest(requestID, entry.order);
    }
    m_pendingRequests[requestID].wasPresented = true;
    if (completionValidated)
        completeSuccessfulRequest(requestID);
}

void AskAnythingResultWindow::completeSuccessfulRequest(const QUuid &requestID)
{
    // The removal doubles as the guard against a second completed notification for the same
    // request.
    if (m_pendingRequests.remove(requestID) == 0)
        return;
    postRequest(requestCompletedNotification, requestID);
}

// Without an ID the whole ledger is emptied. The text on screen and its recorded order stay, and
// no notification is posted.
void AskAnythingResultWindow::cancelPendingRequest(const std::optional<QUuid> &requestID)
{
    if (requestID)
        m_pendingRequests.remove(*requestID);
    else
        m_pendingRequests.clear();
}

std::optional<AnswerWindowLedger::PendingRequest> AskAnythingResultWindow::takePendingRequest(const QUuid &requestID)
{
    const auto it = m_pendingRequests.find(requestID);
    if (it == m_pendingRequests.end())
        return std::nullopt;
    const PendingRequest entry = *it;
    // Taking ends the request silently: a second take, or a late answer for the same ID, finds
    // nothing.
    m_pendingRequests.erase(it);
    return entry;
}

void AskAnythingResultWindow::showFailure(const QString &message, const QUuid &requestID, bool isAgentFailure)
{
    const auto entry = takePendingRequest(requestID);
    if (!entry)
        return;
    // The entry is already gone here, so a failure older than the displayed request is dropped for
    // good. An equal order passes, which lets a failure replace an earlier answer of its own
    // request.
    if (m_displayedRequestOrder && entry->order < *m_displayedRequestOrder)
        return;
    showResult(message, isAgentFailure, std::nullopt, true);
    setDisplayedRequest(requestID, entry->order);
}

void AskAnythingResultWindow::setDisplayedRequest(const QUuid &requestID, int order)
{
    m_displayedRequestID = requestID;
    m_displayedRequestOrder = order;
}

void AskAnythingResultWindow::showResult(const QString &text, bool isAgentFailure, const std::optional<QString> &,
                                         bool bringToFront)
{
    // Text shown directly belongs to no request; with the order cleared, the next answer is not
    // held back by an older display.
    m_displayedRequestID.reset();
    m_displayedRequestOrder.reset();
    m_view->show(text, isAgentFailure);
    presentWindow(bringToFront);
}

void AskAnythingResultWindow::presentWindow(bool bringToFront)
{
    // Tracked apart from m_surface, since with a presenter set no surface is ever built and the
    // first call must still be told apart.
    const bool created = !m_created;
    m_created = true;
    if (m_present) {
        m_present(bringToFront || created, created);
        return;
    }
    if (!m_surface) {
        SurfacePresentation p;
        p.styleMask = SurfaceStyle::titled | SurfaceStyle::closable | SurfaceStyle::miniaturizable | SurfaceStyle::resizable;
        p.level = SurfaceLevel::normal;
        p.canBecomeMain = true;
        p.initialFrame = QRect(0, 0, 500, 400);
        p.title = L10n::translated(QStringLiteral("AI 助手"));
        p.minSize = QSize(320, 240);
        p.centersOnCreate = true;
        p.makesKeyOnPresent = true;
        initAskAnythingResources();
        QQmlEngine *engine = FloatingSurface::sharedEngine();
        WindowEnvironment::install(*engine);
        MarkdownTextModel::installImageProvider(*engine);
        m_surface = std::make_unique<FloatingSurface>(
            SurfaceKind::utility,
            FloatingSurface::Content{QUrl(QStringLiteral("qrc:/Brintovale/AskAnything/AskAnythingResultView.qml")),
                                     {{QStringLiteral("vm"), QVariant::fromValue<QObject *>(m_view)}}},
            p);
        m_surface->overlayLayer = m_overlayLayer;
        // The closure is stored in the surface it points to, so a plain pointer is enough.
        FloatingSurface *surface = m_surface.get();
        m_surface->configureHostingView = [surface](QQuickItem *root) {
            if (surface->isOnOverlayLayer())
                root->setProperty("framed", true);
        };
        // A panel's engine is its own: what the content needs goes into it too.
        m_surface->prepareEngine = [](QQmlEngine &own) {
            WindowEnvironment::install(own);
            MarkdownTextModel::installImageProvider(own);
        };
        m_surface->show();
        AppLog(QStringLiteral("AskAnythingResultWindow"))
            .info(QStringLiteral("answer window shown layerShell=%1")
                      .arg(m_surface->isOnOverlayLayer() ? QStringLiteral("yes") : QStringLiteral("no")));
        return;
    }
    // Retitled at each answer: the interface language may have changed since.
    if (QQuickView *panel = m_surface->panel())
        panel->setTitle(L10n::translated(QStringLiteral("AI 助手")));
    // Without bringToFront the new text reaches the view through the view model alone, and a
    // window the user has hidden stays hidden.
    if (bringToFront)
        m_surface->show();
}

} // namespace brintovale
