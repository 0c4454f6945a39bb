/*
 * Builds a fresh top-level panel for each update dialog and makes sure that at most one of the
 * caller's two callbacks runs, once. Keys, buttons and the window manager's close all go through
 * the panel's closeRequested or actionRequested handler; the handler picks the callback, detaches
 * the panel from the dialog and only then runs it. m_panel->widget names the panel that counts as
 * on screen: a detached one lives on until the event loop deletes it, but its handlers no longer
 * run a callback.
 */
#include "App/UpdateCheckDialog.h"

#include "Models/L10n.h"

#include <QDesktopServices>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>
#include <QWidget>
#include <algorithm>

namespace brintovale {

namespace {
// The panel itself: Escape closes it (or, while checking, runs the action that
// cancels the check); Return runs the action otherwise.
class PanelWidget final : public QWidget {
public:
    std::function<void()> closeRequested;
    std::function<void()> actionRequested;
    bool checking = false;

    // Runs a copy: the handler clears the panel's handlers, which would destroy
    // the very function being run.
    static void run(const std::function<void()> &handler)
    {
        // An empty handler belongs to a panel already closed or dismissed; a late click or key
        // press on it does nothing.
        if (auto copy = handler)
            copy();
    }

protected:
    void keyPressEvent(QKeyEvent *event) override
    {
        if (event->key() == Qt::Key_Escape) {
            // While checking, Escape and the close button can differ: Escape runs the action,
            // whereas the close button runs onClose when the caller gave one.
            run(checking && actionRequested ? actionRequested : closeRequested);
            return;
        }
        if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && !checking && actionRequested) {
            run(actionRequested);
            return;
        }
        QWidget::keyPressEvent(event);
    }
    void closeEvent(QCloseEvent *event) override
    {
        // The window manager's close counts as the dialog's own close control.
        event->ignore();
        // Since the event is ignored, Qt neither hides nor deletes the widget; it goes away
        // through the deleteLater() that the handler reaches.
        run(closeRequested);
    }
};

// The selectors match the object names set in show(); renaming one side only drops that style
// without an error.
const char *kStyle = R"(
#panel { background: #f6f5fb; }
#header { font-size: 17px; font-weight: 600; color: #1f1d2b; }
#closeButton { border: none; background: transparent; color: #6b6880; font-size: 16px; padding: 2px 6px; }
#closeButton:hover { color: #1f1d2b; }
#card { background: #ffffff; border: 1px solid #e4e2ee; border-radius: 12px; }
#icon { background: #e6e1fb; color: #5b45c9; border-radius: 10px; font-size: 20px; font-weight: 600; }
#title { font-size: 15px; font-weight: 600; color: #1f1d2b; }
#detail { font-size: 13px; color: #6b6880; }
#link { border: 1px solid #d9d6e6; border-radius: 7px; padding: 6px 14px; background: #ffffff; color: #1f1d2b; }
#action { border: none; border-radius: 7px; padding: 6px 18px; background: #5b45c9; color: #ffffff; font-weight: 600; }
#action:hover { background: #4c39ad; }
QProgressBar { border: none; background: #ecebf3; border-radius: 3px; max-height: 6px; min-width: 48px; max-width: 48px; }
QProgressBar::chunk { background: #5b45c9; border-radius: 3px; }
)";
} // namespace

struct UpdateCheckDialog::Panel {
    // Turns null by itself when the widget is destroyed, so it cannot dangle.
    QPointer<PanelWidget> widget;
};

UpdateCheckDialog::UpdateCheckDialog() : m_panel(std::make_unique<Panel>()) {}

// The panel has no parent widget and its handlers capture this, so it must be disarmed before the
// dialog goes.
UpdateCheckDialog::~UpdateCheckDialog() { dismiss(); }

void UpdateCheckDialog::show(const UpdateDialogContent &content, std::function<void()> action,
                             std::function<void()> onClose)
{
    // Clears the old panel's handlers as well, so a replaced dialog runs neither its action nor
    // its onClose.
    dismiss();
    auto *w = new PanelWidget;
    w->setObjectName(QStringLiteral("panel"));
    w->setAttribute(Qt::WA_DeleteOnClose);
    w->setWindowTitle(L10n::translated(QStringLiteral("检查更新")));
    w->setWindowFlag(Qt::WindowStaysOnTopHint);
    w->setStyleSheet(QString::fromLatin1(kStyle));
    w->setFixedWidth(460);
    w->checking = content.checking;

    // The one action reaches the caller once; closing first, so a re-entrant
    // show from the action builds a fresh panel.
    auto completion = std::make_shared<std::function<void()>>(std::move(action));
    QPointer<PanelWidget> guard(w);
    // Touches only its own panel: once dismiss() or a newer show() has changed m_panel->widget,
    // this does nothing. Clearing closeRequested is what limits onClose to one run, because
    // onClose, unlike the action, is not taken out of completion.
    auto finish = [this, guard] {
        if (guard && m_panel->widget == guard) {
            m_panel->widget = nullptr;
            guard->closeRequested = nullptr;
            guard->deleteLater();
        }
    };
    w->actionRequested = [finish, completion] {
        auto run = std::exchange(*completion, nullptr);
        finish();
        // Comes last because the callback may show another dialog or destroy this one; no member
        // is used after it.
        if (run) run();
    };
    w->closeRequested = [finish, completion, onClose] {
        // With an onClose, closing runs it and discards the action; without one, closing takes the
        // action itself. Either way completion ends up empty, so a later press of the action
        // button finds nothing to run.
        auto run = onClose ? onClose : std::exchange(*completion, nullptr);
        *completion = nullptr;
        finish();
        if (run) run();
    };

    auto *outer = new QVBoxLayout(w);
    outer->setContentsMargins(28, 28, 28, 28);
    outer->setSpacing(24);

    auto *headerRow = new QHBoxLayout;
    auto *header = new QLabel(L10n::translated(QStringLiteral("检查更新")));
    header->setObjectName(QStringLiteral("header"));
    auto *closeButton = new QPushButton(QStringLiteral("✕"));
    closeButton->setObjectName(QStringLiteral("closeButton"));
    closeButton->setAccessibleName(L10n::translated(QStringLiteral("关闭")));
    closeButton->setCursor(Qt::PointingHandCursor);
    // Keeps keyboard focus off this button, so Space cannot close the panel by accident.
    closeButton->setFocusPolicy(Qt::NoFocus);
    QObject::connect(closeButton, &QPushButton::clicked, w, [w] { PanelWidget::run(w->closeRequested); });
    headerRow->addWidget(header);
    headerRow->addStretch(1);
    headerRow->addWidget(closeButton);
    outer->addLayout(headerRow);

    auto *card = new QFrame;
    card->setObjectName(QStringLiteral("card"));
    auto *cardLayout = new QVBoxLayout(card);
    cardLayout->setContentsMargins(16, 16, 16, 16);
    cardLayout->setSpacing(10);
    auto *row = new QHBoxLayout;
    row->setSpacing(12);
    auto *icon = new QLabel(QStringLiteral("⟳"));
    icon->setObjectName(QStringLiteral("icon"));
    icon->setFixedSize(40, 40);
    icon->setAlignment(Qt::AlignCenter);
    auto *title = new QLabel(content.title);
    title->setObjectName(QStringLiteral("title"));
    title->setWordWrap(true);
    row->addWidget(icon);
    row->addWidget(title, 1);
    if (content.checking) {
        auto *busy = new QProgressBar;
        // An equal minimum and maximum of 0 makes Qt draw a moving busy indicator instead of a
        // percentage.
        busy->setRange(0, 0);
        busy->setTextVisible(false);
        row->addWidget(busy);
    }
    cardLayout->addLayout(row);
    if (!content.detail.isEmpty()) {
        auto *detail = new QLabel(content.detail);
        detail->setObjectName(QStringLiteral("detail"));
        detail->setWordWrap(true);
        cardLayout->addWidget(detail);
    }
    outer->addWidget(card);

    auto *bottom = new QHBoxLayout;
    if (content.link) {
        auto *link = new QPushButton(content.link->first);
        link->setObjectName(QStringLiteral("link"));
        link->setCursor(Qt::PointingHandCursor);
        // Copied because content is only a reference and may be gone by the time of the click.
        const QUrl url = content.link->second;
        QObject::connect(link, &QPushButton::clicked, w, [w, url] {
            QDesktopServices::openUrl(url);
            // Following the link also closes the dialog, so it runs onClose or, without one, the
            // action.
            PanelWidget::run(w->closeRequested);
        });
        bottom->addWidget(link);
    }
    bottom->addStretch(1);
    auto *actionButton = new QPushButton(content.actionTitle);
    actionButton->setObjectName(QStringLiteral("action"));
    actionButton->setCursor(Qt::PointingHandCursor);
    // Default only when Return is meant to run the action; keyPressEvent makes the same
    // distinction.
    actionButton->setDefault(!content.checking);
    QObject::connect(actionButton, &QPushButton::clicked, w, [w] { PanelWidget::run(w->actionRequested); });
    bottom->addWidget(actionButton);
    outer->addLayout(bottom);

    w->adjustSize();
    // The size hint takes wrapped lines at their unwrapped width: a long title (a
    // failed check's reason) needs the height its lines take at the panel's width.
    if (outer->hasHeightForWidth())
        w->resize(w->width(), std::max(w->height(), outer->totalHeightForWidth(w->width())));
    if (QScreen *screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->availableGeometry();
        // Needs the final size, so it follows the resize above. On a 1920x1080 area at 0,0 the
        // centre is (959, 539), and a panel of 460x200 goes to (729, 439).
        w->move(area.center() - QPoint(w->width() / 2, w->height() / 2));
    }
    // finish compares against this pointer; without it the handlers would run their callbacks but
    // leave the panel open.
    m_panel->widget = w;
    w->show();
    w->raise();
    w->activateWindow();
}

void UpdateCheckDialog::dismiss()
{
    if (PanelWidget *w = m_panel->widget) {
        // Cleared at once, so isVisible() and window() report no panel even though the widget
        // still exists until the event loop runs.
        m_panel->widget = nullptr;
        w->closeRequested = nullptr;
        w->actionRequested = nullptr;
        // Deferred because the call may come from inside one of the panel's own event handlers,
        // where deleting it directly would pull the widget from under the running code.
        w->deleteLater();
    }
}

bool UpdateCheckDialog::isVisible() const { return m_panel->widget && m_panel->widget->isVisible(); }

void UpdateCheckDialog::raise()
{
    if (PanelWidget *w = m_panel->widget) {
        w->raise();
        w->activateWindow();
    }
}

QWidget *UpdateCheckDialog::window() const { return m_panel->widget; }

} // namespace brintovale
