#include "Views/Account/AuthSheetPresenter.h"

#include "Models/L10n.h"
#include "Services/Account/AuthSheet.h"
#include "Views/Account/AuthSheetForm.h"
#include "Views/Account/AvatarImageItem.h"
#include "Views/Common/WindowEnvironment.h"
#include "Views/Floating/CompositingManagerWatch.h"

#include <QCoreApplication>
#include <QQmlEngine>

#include <QQuickView>
#include <QScreen>
#include <algorithm>

static void initAccountResources()
{
    Q_INIT_RESOURCE(account);
    Q_INIT_RESOURCE(qmlcache_account);
}

namespace brintovale {

void AuthSheetPresenter::registerTypes()
{
    static const bool once = [] {
        initAccountResources();
        qmlRegisterType<AvatarImageItem>("Brintovale.Account", 1, 0, "AvatarImage");
        CompositingManagerWatch::registerQmlSingleton("Brintovale.Account", "Compositing");
        return true;
    }();
    (void)once;
}

void AuthSheetPresenter::prepareEngine(QQmlEngine &engine)
{
    registerTypes();
    // The password field keeps its text from assistive tools through it.
    WindowEnvironment::install(engine);
}

AuthSheetPresenter::AuthSheetPresenter(AuthSheet &sheet, std::function<QWindow *()> transientParent, QObject *parent)
    : QObject(parent), m_sheet(&sheet), m_parent(std::move(transientParent)), m_form(new AuthSheetForm(sheet, this))
{
    registerTypes();
    // The sheet's window goes while the windowing system is still there, also when
    // the presenter outlives the application object.
    if (QCoreApplication *app = QCoreApplication::instance())
        connect(app, &QCoreApplication::aboutToQuit, this, [this] {
            delete m_view;
            m_view = nullptr;
        });
    connect(&sheet, &AuthSheet::isPresentedChanged, this, &AuthSheetPresenter::sync);
    connect(m_form, &AuthSheetForm::closeRequested, this, [this] {
        if (m_view)
            m_view->hide();
    });
    sync();
}

AuthSheetPresenter::~AuthSheetPresenter() { delete m_view; }

void AuthSheetPresenter::ensureView()
{
    if (m_view)
        return;
    m_view = new QQuickView;
    prepareEngine(*m_view->engine());
    m_view->setTitle(L10n::translated(QStringLiteral("登录 Brintovale")));
    m_view->setResizeMode(QQuickView::SizeRootObjectToView);
    m_view->setInitialProperties({{QStringLiteral("form"), QVariant::fromValue<QObject *>(m_form)}});
    m_view->setSource(QUrl(QStringLiteral("qrc:/Brintovale/Account/AuthSheetView.qml")));
    m_view->resize(460, 560);
    m_view->setMinimumSize(QSize(460, 560));
    m_view->setMaximumSize(QSize(460, 560));
    m_view->setModality(Qt::ApplicationModal);
    connect(m_view, &QWindow::visibleChanged, this, [this](bool visible) {
        if (!visible && m_sheet)
            m_sheet->setIsPresented(false);
    });
}

void AuthSheetPresenter::sync()
{
    if (!m_sheet)
        return;
    if (m_sheet->isPresented()) {
        ensureView();
        if (m_view->isVisible())
            return;
        if (QWindow *parent = m_parent ? m_parent() : nullptr) {
            m_view->setTransientParent(parent);
            // Over the middle of its window, kept on that window's screen: a window
            // manager that ignores the transient parent would put it anywhere.
            const QRect over = parent->frameGeometry();
            QRect sheet(QPoint(), m_view->size());
            sheet.moveCenter(over.center());
            if (const QScreen *screen = parent->screen()) {
                const QRect room = screen->availableGeometry();
                sheet.moveLeft(std::clamp(sheet.left(), room.left(), std::max(room.left(), room.right() - sheet.width())));
                sheet.moveTop(std::clamp(sheet.top(), room.top(), std::max(room.top(), room.bottom() - sheet.height())));
            }
            m_view->setPosition(sheet.topLeft());
        }
        m_form->appear();
        m_view->show();
        // Above its window also where no window manager keeps a transient window
        // there, and when that window was just brought back.
        m_view->raise();
        m_view->requestActivate();
    } else if (m_view && m_view->isVisible()) {
        m_view->hide();
    }
}

} // namespace brintovale
