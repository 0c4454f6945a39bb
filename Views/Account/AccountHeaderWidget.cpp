#include "Views/Account/AccountHeaderWidget.h"

#include "Views/Account/AccountViewModel.h"
#include "Views/Account/AuthSheetPresenter.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QQuickItem>
#include <QQuickView>
#include <QScreen>
#include <QVBoxLayout>

namespace brintovale {

AccountHeaderWidget::AccountHeaderWidget(QWidget *parent)
    : QWidget(parent), m_model(new AccountViewModel(this)), m_first(new QLabel), m_second(new QLabel)
{
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::PointingHandCursor);
    setFixedHeight(56);
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(8 + 36 + 10, 8, 8, 8);
    auto *texts = new QVBoxLayout;
    texts->setSpacing(4);
    QFont first = m_first->font();
    first.setPixelSize(13);
    first.setWeight(QFont::Medium);
    m_first->setFont(first);
    QFont second = m_second->font();
    second.setPixelSize(11);
    m_second->setFont(second);
    m_second->setStyleSheet(QStringLiteral("color: #65616B"));
    m_second->setWordWrap(true);
    texts->addWidget(m_first);
    texts->addWidget(m_second);
    row->addLayout(texts, 1);
    connect(m_model, &AccountViewModel::changed, this, &AccountHeaderWidget::refresh);
    refresh();
}

AccountHeaderWidget::~AccountHeaderWidget() { delete m_panel; }

void AccountHeaderWidget::setAuth(AuthLive *auth) { m_model->setAuth(auth); }

void AccountHeaderWidget::refresh()
{
    const QFontMetrics fm(m_first->font());
    m_first->setText(fm.elidedText(m_model->headerFirstLine(), Qt::ElideRight, std::max(60, width() - 80)));
    m_second->setText(m_model->headerSecondLine());
    m_second->setVisible(!m_model->headerSecondLine().isEmpty());
    setEnabled(m_model->authReady());
    setAccessibleName(m_model->headerAccessibleName());
    update();
}

void AccountHeaderWidget::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    if (m_hovered && isEnabled()) {
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(0, 0, 0, 11));
        p.drawRoundedRect(rect().adjusted(2, 2, -2, -2), 8, 8);
    }
    if (hasFocus() && focusPolicy() != Qt::NoFocus) {
        p.setPen(QPen(QColor(0x1B, 0x1B, 0x1F), 2));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(rect().adjusted(1, 1, -1, -1), 8, 8);
    }
    const QRectF avatar(8, (height() - 36) / 2.0, 36, 36);
    p.setPen(Qt::NoPen);
    if (m_model->signedIn()) {
        p.setBrush(QColor(0x3D, 0x6F, 0xE0, 41));
        p.drawEllipse(avatar);
        QFont f = font();
        f.setPixelSize(12);
        f.setBold(true);
        p.setFont(f);
        p.setPen(QColor(0x3D, 0x6F, 0xE0));
        p.drawText(avatar, Qt::AlignCenter, m_model->initials());
    } else {
        p.setBrush(QColor(0xEA, 0xDC, 0xFF));
        p.drawEllipse(avatar);
        p.setPen(QPen(QColor(0x65, 0x61, 0x6B), 1.8));
        p.setBrush(Qt::NoBrush);
        const QPointF c = avatar.center();
        p.drawEllipse(QPointF(c.x(), c.y() - 3.5), 4.5, 4.5);
        QPainterPath shoulders;
        shoulders.moveTo(c.x() - 7.5, c.y() + 9);
        shoulders.quadTo(c.x(), c.y() - 1, c.x() + 7.5, c.y() + 9);
        p.drawPath(shoulders);
    }
    // The up-and-down chevron at the trailing edge.
    p.setPen(QPen(QColor(0x65, 0x61, 0x6B), 1.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    const qreal x = width() - 16, y = height() / 2.0;
    p.drawPolyline(QPolygonF{{x - 3, y - 2}, {x, y - 5}, {x + 3, y - 2}});
    p.drawPolyline(QPolygonF{{x - 3, y + 2}, {x, y + 5}, {x + 3, y + 2}});
}

bool AccountHeaderWidget::isPanelShown() const { return m_panel && m_panel->isVisible(); }

void AccountHeaderWidget::togglePanel()
{
    if (!m_model->authReady())
        return;
    if (isPanelShown()) {
        closePanel();
        return;
    }
    if (!m_panel) {
        AuthSheetPresenter::registerTypes();
        m_panel = new QQuickView;
        m_panel->setFlags(Qt::Popup | Qt::FramelessWindowHint | Qt::NoDropShadowWindowHint);
        m_panel->setColor(Qt::transparent);
        m_panel->setResizeMode(QQuickView::SizeViewToRootObject);
        m_panel->setInitialProperties({{QStringLiteral("model"), QVariant::fromValue<QObject *>(m_model)}});
        m_panel->setSource(QUrl(QStringLiteral("qrc:/Brintovale/Account/AccountMenuPanel.qml")));
        if (QQuickItem *root = m_panel->rootObject())
            connect(root, SIGNAL(dismissRequested()), this, SLOT(closePanel()));
        connect(m_panel, &QWindow::activeChanged, this, [this] {
            if (m_panel && !m_panel->isActive() && m_panel->isVisible())
                closePanel();
        });
    }
    // Left-aligned with the row, just below it (the row sits at the top of the window).
    const QPoint origin = mapToGlobal(QPoint(0, height()));
    m_panel->setTransientParent(window()->windowHandle());
    m_panel->setPosition(origin.x() - 16, origin.y() + 6 - 16);
    m_panel->show();
    m_panel->requestActivate();
}

void AccountHeaderWidget::closePanel()
{
    if (m_panel)
        m_panel->hide();
    if (isVisible())
        setFocus(Qt::OtherFocusReason);
}

void AccountHeaderWidget::mousePressEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton)
        togglePanel();
}

void AccountHeaderWidget::keyPressEvent(QKeyEvent *event)
{
    if (event->key() == Qt::Key_Space && event->modifiers() == Qt::NoModifier && !isPanelShown()) {
        togglePanel();
        return;
    }
    QWidget::keyPressEvent(event);
}

void AccountHeaderWidget::enterEvent(QEnterEvent *)
{
    m_hovered = true;
    update();
}

void AccountHeaderWidget::leaveEvent(QEvent *)
{
    m_hovered = false;
    update();
}

} // namespace brintovale
