#include "Views/MainWindow/MainWindowViewModel.h"

#include "Models/L10n.h"
#include "Views/Common/WindowEnvironment.h"

#include <QPointer>
#include <utility>

namespace brintovale {

namespace {
QString lang() { return WindowEnvironment::shared().language(); }
QString t(const char *key) { return L10n::render(QString::fromUtf8(key), {}, lang()); }
} // namespace

MainWindowViewModel::MainWindowViewModel(Ports ports, QObject *parent) : QObject(parent), m_ports(std::move(ports))
{
    connect(&WindowEnvironment::shared(), &WindowEnvironment::languageChanged, this, [this] {
        Q_EMIT languageChanged();
        Q_EMIT backChanged();
        Q_EMIT pageChanged();
        Q_EMIT updateStatusChanged();
    });
    QPointer<MainWindowViewModel> self(this);
    m_navigation = NotificationObservation(QString::fromLatin1(navigateNotification), [self](const Notification &n) {
        if (!self)
            return;
        // Only a page name counts; anything else is ignored.
        const std::optional<SidebarItem> item =
            SidebarNavigation::fromName(n.userInfo.value(QStringLiteral("item")).toString());
        if (item)
            self->select(item);
    });
}

MainWindowViewModel::~MainWindowViewModel() = default;

void MainWindowViewModel::postNavigation(SidebarItem item)
{
    NotificationCenter::shared().post(QString::fromLatin1(navigateNotification),
                                      {{QStringLiteral("item"), SidebarNavigation::name(item)}});
}

void MainWindowViewModel::setPage(SidebarItem item, Page page)
{
    m_pages.insert(int(item), std::move(page));
    if (QObject *old = m_contexts.take(int(item)))
        old->deleteLater();
    if (m_selection == item)
        Q_EMIT pageChanged();
}

void MainWindowViewModel::releasePages()
{
    for (QObject *context : std::as_const(m_contexts))
        if (context)
            context->deleteLater();
    m_contexts.clear();
    m_modelPath = 0;
    m_voicePath = 0;
    m_showingFilePreferences = false;
    Q_EMIT backChanged();
}

void MainWindowViewModel::select(std::optional<SidebarItem> item)
{
    if (item == m_selection)
        return; // re-selecting keeps the sub-page stacks and the file settings flag
    // A page keeps its context while the window shows: the window keeps the page
    // itself until it closes.
    m_selection = item;
    m_modelPath = 0;
    m_voicePath = 0;
    m_showingFilePreferences = false;
    Q_EMIT selectionChanged();
    Q_EMIT pageChanged();
    Q_EMIT backChanged();
}

QString MainWindowViewModel::selectionName() const
{
    return m_selection ? SidebarNavigation::name(*m_selection) : QString();
}

void MainWindowViewModel::selectByName(const QString &name) { select(SidebarNavigation::fromName(name)); }

QString MainWindowViewModel::focusedName() const { return m_focus ? SidebarNavigation::name(*m_focus) : QString(); }

void MainWindowViewModel::setShowSidebar(bool show)
{
    if (m_showSidebar == show)
        return;
    m_showSidebar = show;
    Q_EMIT showSidebarChanged();
}

QVariantList MainWindowViewModel::groups() const
{
    QVariantList out;
    for (const SidebarNavigation::Group &g : SidebarNavigation::groups(lang())) {
        QVariantList rows;
        for (const SidebarNavigation::Destination &d : g.destinations)
            rows.append(QVariantMap{{QStringLiteral("id"), SidebarNavigation::name(d.id)},
                                    {QStringLiteral("title"), d.title},
                                    {QStringLiteral("icon"), d.icon},
                                    {QStringLiteral("mcp"), d.mcpTag}});
        out.append(QVariantMap{{QStringLiteral("title"), g.title}, {QStringLiteral("rows"), rows}});
    }
    return out;
}

void MainWindowViewModel::activate(const QString &name)
{
    const std::optional<SidebarItem> item = SidebarNavigation::fromName(name);
    if (!item)
        return;
    m_iconTriggers.insert(name, m_iconTriggers.value(name).toInt() + 1);
    Q_EMIT iconTriggersChanged();
    select(item);
    if (m_focus != item) {
        m_focus = item;
        Q_EMIT focusChanged();
    }
}

void MainWindowViewModel::moveFocus(int direction)
{
    const std::optional<SidebarItem> target = SidebarNavigation::move(
        m_focus, m_selection, direction < 0 ? SidebarNavigation::Move::up : SidebarNavigation::Move::down);
    if (!target)
        return;
    m_focus = target;
    Q_EMIT focusChanged();
    select(target);
}

QString MainWindowViewModel::pageTitle() const
{
    if (!m_selection)
        return {};
    if (*m_selection == SidebarItem::speechEngines)
        return t("语音引擎");
    return SidebarNavigation::title(*m_selection, lang());
}

QUrl MainWindowViewModel::pageSource() const
{
    if (!m_selection || !m_pages.contains(int(*m_selection)))
        return {};
    return m_pages.value(int(*m_selection)).source;
}

QObject *MainWindowViewModel::pageContext()
{
    if (!m_selection || !m_pages.contains(int(*m_selection)))
        return nullptr;
    const int key = int(*m_selection);
    if (!m_contexts.contains(key)) {
        const Page &page = m_pages[key];
        m_contexts.insert(key, page.makeContext ? page.makeContext(this) : nullptr);
    }
    return m_contexts.value(key);
}

bool MainWindowViewModel::pageAvailable() const { return !pageSource().isEmpty(); }

bool MainWindowViewModel::backVisible() const
{
    if (!m_selection)
        return false;
    switch (*m_selection) {
    case SidebarItem::aiEngine: return m_modelPath > 0;
    case SidebarItem::dictateTranslate: return m_voicePath > 0;
    case SidebarItem::fileTranscription: return m_showingFilePreferences;
    default: return false;
    }
}

QString MainWindowViewModel::backIcon() const
{
    if (m_selection == SidebarItem::aiEngine)
        return QStringLiteral("cloud");
    if (m_selection == SidebarItem::fileTranscription)
        return QStringLiteral("doc.text");
    return QStringLiteral("audio-lines");
}

QString MainWindowViewModel::backTooltip() const
{
    if (m_selection == SidebarItem::aiEngine)
        return t("AI 模型");
    if (m_selection == SidebarItem::fileTranscription)
        return t("文件转录");
    return t("语音输入 / 翻译");
}

QString MainWindowViewModel::backAccessibleName() const
{
    if (m_selection == SidebarItem::aiEngine)
        return t("返回 AI 模型");
    if (m_selection == SidebarItem::fileTranscription)
        return t("文件转录");
    return t("返回语音输入与翻译");
}

void MainWindowViewModel::setShowingFilePreferences(bool showing)
{
    if (m_showingFilePreferences == showing)
        return;
    m_showingFilePreferences = showing;
    Q_EMIT backChanged();
}

void MainWindowViewModel::back()
{
    if (m_selection == SidebarItem::aiEngine) {
        m_modelPath = qMax(0, m_modelPath - 1);
    } else if (m_selection == SidebarItem::fileTranscription) {
        m_showingFilePreferences = false;
    } else {
        m_voicePath = qMax(0, m_voicePath - 1);
    }
    Q_EMIT backChanged();
}

void MainWindowViewModel::setPopoverModel(QObject *model)
{
    if (m_popoverModel == model)
        return;
    m_popoverModel = model;
    Q_EMIT popoverModelChanged();
}

void MainWindowViewModel::quit()
{
    if (m_ports.quit)
        m_ports.quit();
}

void MainWindowViewModel::checkForUpdates()
{
    if (m_ports.checkForUpdates)
        m_ports.checkForUpdates();
}

void MainWindowViewModel::setAccount(Account account)
{
    m_account = std::move(account);
    Q_EMIT accountChanged();
}

bool MainWindowViewModel::signedIn() const
{
    if (m_account.isSignedIn)
        return m_account.isSignedIn();
    return m_ports.isSignedIn && m_ports.isSignedIn();
}

void MainWindowViewModel::presentSignIn()
{
    if (m_account.presentSignIn)
        m_account.presentSignIn();
    else if (m_ports.presentSignIn)
        m_ports.presentSignIn();
}

QVariantMap MainWindowViewModel::updateStatus() const
{
    return m_ports.updateStatus ? m_ports.updateStatus() : QVariantMap{{QStringLiteral("kind"), QStringLiteral("idle")}};
}

} // namespace brintovale
