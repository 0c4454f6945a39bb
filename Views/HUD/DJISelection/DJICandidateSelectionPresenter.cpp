/*
 * Builds, places and tears down one window in which the user picks recordings. presentSelection
 * creates a model whose callbacks lead to the coordinator and to the output folder, hands it to a
 * QML surface, then shows and centres that surface. m_surface tells whether a chooser is open, and
 * dismissSelection clears it along with the model. The coordinator is held weakly, so it may go
 * away while the chooser is on screen.
 */
#include "Views/HUD/DJISelection/DJICandidateSelectionPresenter.h"
#include "Models/OutputPreferences.h"
#include "Services/DJIMic/DJIMicAutoTranscriptionCoordinator.h"
#include "Views/Floating/FloatingSurface.h"
#include "Views/HUD/DJISelection/DJIMicCandidateSelectionModel.h"
#include <QCursor>
#include <QDesktopServices>
#include <QDir>
#include <QGuiApplication>
#include <QScreen>
#include <QTimer>
#include <QUrl>

// Outside the namespace, as the resource initialiser requires.
static void initDJISelectionResources()
{
    // Resources in a static library are not registered unless they are initialised by name; the
    // qrc address used below would then not resolve.
    Q_INIT_RESOURCE(dji_selection);
    Q_INIT_RESOURCE(qmlcache_dji_selection);
}

namespace brintovale {

namespace {
constexpr int panelWidth = 760;

// Brings the panel forward as the key window (the offscreen test platform has no stacking).
void bringForward(QWindow *panel)
{
    if (QGuiApplication::platformName() != QLatin1String("offscreen"))
        panel->raise();
    panel->requestActivate();
}
constexpr int panelHeight = 500;
} // namespace

DJICandidateSelectionPresenter::DJICandidateSelectionPresenter(Environment environment, QObject *parent)
    : QObject(parent), m_env(std::move(environment))
{
    initDJISelectionResources();
}

DJICandidateSelectionPresenter::~DJICandidateSelectionPresenter()
{
    // Disposes the surface while the model it displays still exists.
    dismissSelection();
}

QString DJICandidateSelectionPresenter::outputDirectory() const
{
    if (m_env.outputDirectory)
        return m_env.outputDirectory();
    return OutputPreferences::shared().outputDirectoryURL().toLocalFile();
}

void DJICandidateSelectionPresenter::presentSelection(DJIMicAutoTranscriptionCoordinator *coordinator)
{
    // An open chooser keeps the recordings it was built with; the coordinator passed now is not
    // consulted.
    if (m_surface && m_surface->panel()) {
        bringForward(m_surface->panel());
        return;
    }
    if (!coordinator || coordinator->pendingCandidates().isEmpty())
        return;
    QPointer<DJIMicAutoTranscriptionCoordinator> weak(coordinator);
    auto env = m_env;
    // The output folder is read here once for the text on display and again at the click on its
    // button. That callback may capture this because the presenter is the model's parent.
    auto *model = new DJIMicCandidateSelectionModel(
        coordinator->pendingCandidates(), outputDirectory(),
        [weak] {
            if (weak)
                weak->cancelSelection();
        },
        [weak](const QList<RecordingCandidate> &chosen) {
            if (weak)
                weak->processSelectedCandidates(chosen);
        },
        [this] {
            // Read at the click: the folder may have changed since the chooser opened.
            const QString folder = outputDirectory();
            QDir().mkpath(folder); // a failure is ignored; the folder is opened all the same
            if (m_env.openFolder)
                m_env.openFolder(folder);
            else
                QDesktopServices::openUrl(QUrl::fromLocalFile(folder));
        },
        this);
    m_model = model;

    SurfacePresentation presentation;
    presentation.styleMask = SurfaceStyle::titled | SurfaceStyle::miniaturizable;
    presentation.level = SurfaceLevel::normal;
    presentation.allWorkspaces = false;
    presentation.canBecomeMain = true;
    presentation.initialFrame = QRect(0, 0, panelWidth, panelHeight);
    presentation.title = DJIMicCandidateSelectionModel::title();
    presentation.locksFrameSize = true;
    // Left off because centre() chooses the screen itself.
    presentation.centersOnCreate = false;
    presentation.makesKeyOnPresent = true;
    m_surface = std::make_unique<FloatingSurface>(
        SurfaceKind::utility,
        FloatingSurface::Content{QUrl(QStringLiteral("qrc:/Brintovale/DJISelection/DJIMicCandidateSelectionView.qml")),
                                 {{QStringLiteral("model"), QVariant::fromValue<QObject *>(model)}}},
        presentation);
    // The panel has to exist before centre() can move it, and it is moved before show so that it
    // does not first appear elsewhere.
    m_surface->ensurePanel();
    centre();
    m_surface->show();
    if (auto *panel = m_surface->panel())
        bringForward(panel);
    // A window manager may choose its own position while mapping, so the panel is centred again
    // after show and once more when the event loop next runs.
    centre();
    FloatingSurface *current = m_surface.get();
    QPointer<DJICandidateSelectionPresenter> self(this);
    QTimer::singleShot(0, this, [self, current] {
        // By then the chooser may be closed or replaced. The address is compared before current is
        // used, so a deleted surface is not dereferenced.
        if (!self || self->m_surface.get() != current || !current->panel())
            return;
        self->centre();
        bringForward(current->panel());
    });
}

void DJICandidateSelectionPresenter::centre()
{
    QQuickView *panel = m_surface ? m_surface->panel() : nullptr;
    if (!panel)
        return;
    QScreen *screen = nullptr;
    // The panel itself is skipped: once it has focus it would otherwise pick the screen it is
    // already on. The mouse's screen comes next, then the primary one.
    if (QWindow *focus = QGuiApplication::focusWindow(); focus && focus != panel)
        screen = focus->screen();
    if (!screen)
        screen = QGuiApplication::screenAt(QCursor::pos());
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    if (!screen || screen->availableGeometry().isEmpty())
        return;
    QRect frame(QPoint(0, 0), QSize(panelWidth, panelHeight));
    // On an available area of 1920 x 1040 at (0, 0), the 760 x 500 frame lands at (580, 270).
    frame.moveCenter(screen->availableGeometry().center());
    panel->setPosition(frame.topLeft());
}

void DJICandidateSelectionPresenter::dismissSelection()
{
    // The surface goes before the model so that the QML does not read a deleted object. With
    // nothing open, the whole method does nothing.
    if (m_surface)
        m_surface->dispose();
    m_surface.reset();
    // Dismissal may come from inside one of the model's own callbacks, so deletion waits for the
    // event loop.
    if (m_model)
        m_model->deleteLater();
    m_model = nullptr;
}

} // namespace brintovale
