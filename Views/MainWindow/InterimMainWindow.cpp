#include "Views/MainWindow/InterimMainWindow.h"

#include "Models/L10n.h"
#include "Views/Settings/ShortcutSectionController.h"

#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QQuickItem>
#include <QQuickWidget>
#include <QTabWidget>
#include <QVBoxLayout>

namespace brintovale {

namespace {
QString tr_(const char *key) { return L10n::translated(QString::fromUtf8(key)); }
} // namespace

InterimMainWindow::InterimMainWindow(Actions actions, QWidget *parent)
    : QWidget(parent), m_actions(std::move(actions))
{
    setWindowTitle(QStringLiteral("Brintovale"));
    resize(1080, 760);

    auto *tabs = new QTabWidget(this);
    m_tabs = tabs;

    auto *dictation = new QWidget;
    auto *d = new QVBoxLayout(dictation);
    d->setContentsMargins(24, 24, 24, 24);
    d->setSpacing(12);
    m_button = new QPushButton;
    m_button->setObjectName(QStringLiteral("dictationButton"));
    m_button->setMinimumHeight(48);
    QFont big = m_button->font();
    big.setPointSizeF(big.pointSizeF() * 1.3);
    m_button->setFont(big);
    connect(m_button, &QPushButton::clicked, this, [this] {
        if (m_actions.toggleDictation) m_actions.toggleDictation();
    });
    m_status = new QLabel;
    m_status->setObjectName(QStringLiteral("statusLabel"));
    m_error = new QLabel;
    m_error->setObjectName(QStringLiteral("errorLabel"));
    m_error->setStyleSheet(QStringLiteral("color: #c0392b"));
    m_error->setWordWrap(true);
    m_error->hide();
    m_guidance = new QLabel;
    m_guidance->setWordWrap(true);
    m_guidance->setStyleSheet(QStringLiteral("color: palette(placeholder-text)"));
    m_recent = new QListWidget;
    m_recent->setObjectName(QStringLiteral("recentList"));
    d->addWidget(m_button);
    d->addWidget(m_status);
    d->addWidget(m_error);
    d->addWidget(m_guidance);
    d->addWidget(new QLabel(tr_("最近的转写")));
    d->addWidget(m_recent, 1);
    tabs->addTab(dictation, tr_("听写"));

    // The shortcut page loads its QML the first time it is shown: a window that
    // only dictates never pays for the QML engine.
    auto *shortcutsPage = new QWidget;
    auto *s = new QVBoxLayout(shortcutsPage);
    s->setContentsMargins(24, 24, 24, 24);
    connect(tabs, &QTabWidget::currentChanged, this, [this, tabs, shortcutsPage, s](int index) {
        if (m_shortcuts || tabs->widget(index) != shortcutsPage)
            return;
        registerShortcutSettingsTypes();
        for (const char *mode : {"dictate", "translate", "askAnything"}) {
            auto *section = new QQuickWidget;
            section->setResizeMode(QQuickWidget::SizeRootObjectToView);
            section->setSource(QUrl(QStringLiteral("qrc:/Brintovale/Settings/ShortcutSection.qml")));
            if (QObject *root = section->rootObject()) {
                root->setProperty("mode", QString::fromLatin1(mode));
                root->setProperty("language",
                                  L10n::isEnglish(L10n::language()) ? QStringLiteral("en") : QStringLiteral("zh"));
            }
            section->setMinimumHeight(150);
            s->addWidget(section);
            if (!m_shortcuts)
                m_shortcuts = section;
        }
        s->addStretch(1);
    });
    tabs->addTab(shortcutsPage, tr_("快捷键"));

    auto *root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->addWidget(tabs);
    updateButton();
}

InterimMainWindow::~InterimMainWindow() = default;

void InterimMainWindow::addPage(QWidget *page, const QString &title) { m_tabs->addTab(page, title); }

void InterimMainWindow::addLazyPage(const QString &title, std::function<QWidget *()> create)
{
    auto *page = new QWidget;
    auto *layout = new QVBoxLayout(page);
    layout->setContentsMargins(0, 0, 0, 0);
    connect(m_tabs, &QTabWidget::currentChanged, page, [this, page, layout, create = std::move(create)](int index) {
        if (m_tabs->widget(index) != page || layout->count() > 0)
            return;
        if (QWidget *content = create())
            layout->addWidget(content);
    });
    m_tabs->addTab(page, title);
}

void InterimMainWindow::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    if (!m_shown) {
        m_shown = true;
        Q_EMIT firstShown();
    }
}

void InterimMainWindow::setRecording(bool recording)
{
    m_recording = recording;
    updateButton();
}

void InterimMainWindow::setBusy(bool busy)
{
    m_busy = busy;
    updateButton();
}

void InterimMainWindow::updateButton()
{
    m_button->setText(m_recording ? tr_("停止听写") : tr_("开始听写"));
    m_button->setEnabled(m_recording || !m_busy);
}

void InterimMainWindow::setStatusText(const QString &text) { m_status->setText(text); }

void InterimMainWindow::setErrorText(const QString &text)
{
    m_error->setText(text);
    m_error->setVisible(!text.isEmpty());
}

void InterimMainWindow::setRecentTexts(const QStringList &texts)
{
    m_recent->clear();
    m_recent->addItems(texts);
}

void InterimMainWindow::setGuidance(const QString &text) { m_guidance->setText(text); }

} // namespace brintovale
