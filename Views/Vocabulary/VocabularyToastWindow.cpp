/*
 * Shows newly learned vocabulary rules in a small panel at the screen's top right, lets the user
 * undo them, and hides it after a delay. showItems() either opens the panel or merges into the one
 * on screen; a timer, the close action or an undo leads to hide(), which fades out and only then
 * clears the state. m_visible stays true during that fade and m_isHiding marks it, so a new show
 * can revive the panel. Hovering, found by sampling the pointer against m_frame, holds the
 * countdown.
 */
#include "Views/Vocabulary/VocabularyToastWindow.h"

#include "Services/Vocabulary/VocabularyStore.h"
#include "Views/Floating/FloatingSurface.h"
#include "Views/Vocabulary/VocabularyToastModel.h"
#include "Views/Vocabulary/VocabularyViewResources.h"

#include <QCursor>
#include <QGuiApplication>
#include <QPropertyAnimation>
#include <QQuickItem>
#include <QQuickView>
#include <QScreen>
#include <cstdio>

namespace brintovale {

namespace {

constexpr int toastWidth = 320;
constexpr int margin = 16;

VocabularyToastWindow::Options liveOptions()
{
    VocabularyToastWindow::Options o;
    o.store = []() -> VocabularyStore & { return VocabularyStore::shared(); };
    o.pointer = [] { return QCursor::pos(); };
    o.screenFrame = []() -> std::optional<QRect> {
        // The available geometry leaves out space reserved by the desktop, such as a panel, so the
        // toast does not start beneath it.
        if (QScreen *s = QGuiApplication::primaryScreen())
            return s->availableGeometry();
        return std::nullopt;
    };
    return o;
}

} // namespace

VocabularyToastWindow &VocabularyToastWindow::shared()
{
    // Created on first use and never deleted, so its panel and timers are not torn down during
    // static destruction, after the application object may be gone.
    static auto *window = new VocabularyToastWindow(liveOptions());
    return *window;
}

VocabularyToastWindow::VocabularyToastWindow(Options options, QObject *parent)
    : QObject(parent), m_options(std::move(options)), m_model(std::make_unique<VocabularyToastModel>())
{
    initVocabularyViewResources();
    m_autoHide.setSingleShot(true);
    connect(&m_autoHide, &QTimer::timeout, this, [this] {
        // A timeout under the pointer is dropped without rescheduling; checkHoverState() starts a
        // new countdown once the pointer leaves.
        if (!m_model->isHovered())
            hide();
    });
    // Stands in for the pointer-moved monitors: the pointer is sampled while the panel shows.
    m_pointerMonitor.setInterval(100);
    connect(&m_pointerMonitor, &QTimer::timeout, this, &VocabularyToastWindow::checkHoverState);
    // The callbacks are stored in the model and could be called by whoever holds it, so they check
    // that the window still exists.
    QPointer<VocabularyToastWindow> self(this);
    m_model->onDismiss = [self] {
        if (self)
            self->hide();
    };
    m_model->onUndo = [self] {
        if (self)
            self->undoAll();
    };

    SurfacePresentation presentation;
    presentation.initialFrame = QRect(0, 0, toastWidth, 100);
    m_surface = std::make_unique<FloatingSurface>(
        SurfaceKind::toast,
        FloatingSurface::Content{QUrl(QStringLiteral("qrc:/Brintovale/Vocabulary/VocabularyToast.qml")),
                                 {{QStringLiteral("model"), QVariant::fromValue<QObject *>(m_model.get())}}},
        presentation);
}

VocabularyToastWindow::~VocabularyToastWindow() = default;

bool VocabularyToastWindow::isVisible() const { return m_visible; }

void VocabularyToastWindow::showContextRules(const QList<VocabularyToastItem> &items) { showItems(items); }

void VocabularyToastWindow::showItems(const QList<VocabularyToastItem> &items)
{
    QStringList shown;
    for (const VocabularyToastItem &i : items)
        shown << i.display;
    // Literal text: a display with a percent sign is written as it is.
    const QByteArray line = (QStringLiteral("[VocabToast] show() called with items=[") + shown.join(QStringLiteral(", "))
                             + QStringLiteral("] isVisible=") + (m_visible ? QStringLiteral("true") : QStringLiteral("false"))
                             + QStringLiteral(" isHiding=") + (m_isHiding ? QStringLiteral("true") : QStringLiteral("false")))
                                .toUtf8();
    std::fprintf(stderr, "%s\n", line.constData());

    // A show during the fade-out turns it around. Clearing the flag first makes the pending finish
    // handler do nothing, and as m_visible is still true, the new items are merged with the old
    // ones below.
    if (m_isHiding) {
        m_isHiding = false;
        fadeTo(1.0, 250, true);
    }
    if (!m_visible) {
        // The items are set before the panel is measured, so the root item's implicit height can
        // reflect them.
        m_model->setItems(items);
        m_model->setHovered(false);
        QQuickView *view = m_surface->ensurePanel();
        int height = 100;
        if (QQuickItem *root = m_surface->rootItem())
            height = int(std::max<qreal>(root->implicitHeight(), 60));
        if (const auto screen = m_options.screenFrame ? m_options.screenFrame() : std::nullopt) {
            // QRect::right() is the last pixel inside, hence the + 1. On a 1920 wide screen
            // starting at 0, right() is 1919 and x is 1920 - 320 - 16 = 1584, which leaves 16 free
            // at the edge. The rectangle is kept for the hover test.
            m_frame = QRect(screen->right() + 1 - toastWidth - margin, screen->top() + margin, toastWidth, height);
            if (view)
                view->setGeometry(m_frame);
        }
        // Set to transparent before showing, so the panel does not flash at full opacity ahead of
        // the fade.
        m_model->setPanelOpacity(0);
        m_surface->show();
        m_visible = true;
        m_pointerMonitor.start();
        fadeTo(1.0, 250, true);
        restartAutoHideTimer();
        return;
    }
    QList<VocabularyToastItem> merged = m_model->items();
    for (const VocabularyToastItem &i : items) {
        // Rules are matched by their displayed text: A, B on screen plus B, C arriving gives A, B,
        // C, with the older ones first.
        const bool listed = std::any_of(merged.begin(), merged.end(),
                                        [&](const VocabularyToastItem &m) { return m.display == i.display; });
        if (!listed)
            merged << i;
    }
    m_model->setItems(merged);
    restartAutoHideTimer();
}

void VocabularyToastWindow::restartAutoHideTimer() { m_autoHide.start(m_options.autoHideMilliseconds); }

void VocabularyToastWindow::checkHoverState()
{
    if (!m_visible || !m_options.pointer)
        return;
    const bool inside = m_frame.contains(m_options.pointer());
    // Acts only on entering or leaving. Restarting on each sample outside would push the timeout
    // back every 100 ms and the toast would never hide.
    if (inside && !m_model->isHovered()) {
        m_model->setHovered(true);
        m_autoHide.stop();
    } else if (!inside && m_model->isHovered()) {
        m_model->setHovered(false);
        restartAutoHideTimer();
    }
}

void VocabularyToastWindow::fadeTo(qreal opacity, int ms, bool easeOut)
{
    // Stops the running fade so that two animations do not write the opacity at once. No start
    // value is set below, so the new one begins at the current opacity and a reversal shows no
    // jump.
    if (m_fade)
        m_fade->stop();
    auto *animation = new QPropertyAnimation(m_model.get(), "panelOpacity", this);
    animation->setDuration(ms);
    animation->setEndValue(opacity);
    animation->setEasingCurve(easeOut ? QEasingCurve::OutCubic : QEasingCurve::InCubic);
    m_fade = animation;
    animation->start(QAbstractAnimation::DeleteWhenStopped);
}

void VocabularyToastWindow::hide()
{
    m_autoHide.stop();
    m_pointerMonitor.stop();
    if (!m_visible)
        return;
    m_isHiding = true;
    fadeTo(0.0, 200, false);
    QPointer<VocabularyToastWindow> self(this);
    // Must follow fadeTo(), which has just put the new fade-out in m_fade; connecting earlier
    // would attach to the previous animation.
    connect(m_fade, &QAbstractAnimation::finished, this, [self] {
        if (!self || !self->m_isHiding)
            return; // a show revived the panel meanwhile
        // The list is emptied after the surface is hidden, so it is not seen to go blank. hidden()
        // comes last, when the flags are reset, so a listener may call showItems() and get a fresh
        // show.
        self->m_surface->hide();
        self->m_visible = false;
        self->m_model->setItems({});
        self->m_isHiding = false;
        Q_EMIT self->hidden();
    });
}

void VocabularyToastWindow::undoAll()
{
    using T = VocabularyEntry::EntryType;
    VocabularyStore &store = m_options.store();
    for (const VocabularyToastItem &item : m_model->items()) {
        std::optional<VocabularyEntry> entry;
        // An id, when present, is decisive: if its entry is gone, there is no second search by
        // term. Without an id the term is used, or else the displayed text.
        if (item.entryID)
            entry = store.entry(*item.entryID);
        else
            entry = store.entry(item.term.value_or(item.display));
        if (!entry)
            continue;
        switch (item.type) {
        case T::vocabSubstitution: store.undoConfirmation(entry->id); break;
        case T::pronounMapping:
            // An automatically learned entry with no corrections is removed whole. One the user
            // added, or one with recorded corrections, stays and loses only its pronoun.
            if (entry->source == VocabularyEntry::Source::autoLearned && entry->corrections.isEmpty())
                store.removeEntry(entry->id);
            else
                store.updatePronoun(entry->id, std::nullopt);
            break;
        case T::formatPreference:
        case T::boilerplate: store.removeEntry(entry->id); break;
        }
    }
    // Runs even when no entry was found. It has to come after the loop, since hiding ends by
    // clearing the items the loop reads.
    hide();
}

} // namespace brintovale
