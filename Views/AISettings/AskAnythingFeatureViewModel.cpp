/*
 * Drives the choice between the built-in service and command-line agents, and the agent cards
 * shown for the latter. The choices live in AgentPreferences, whose signals are forwarded as
 * changed, while scan results are kept here in m_states. Entering the section in agent mode, or
 * switching to it, starts a scan; its coroutine builds one card per catalogue row, may fill in the
 * default agent, and then probes the remote address if one is set. cards() joins those results
 * with the current preferences on each call, so a new default needs no new scan.
 */
#include "Views/AISettings/AskAnythingFeatureViewModel.h"

#include "Models/AgentPreferences.h"
#include "Models/L10n.h"

#include <QCoreApplication>
#include <QPointer>
#include <QUrl>

namespace brintovale {

namespace {
QString askAnythingFeatureViewModelText(const QString &key) { return L10n::translated(key); }
// Identifiers of the agents whose card can offer the island switch; cards() also requires the
// agent to be the default and connected.
const QStringList islandAgents{QStringLiteral("claude-code"), QStringLiteral("codex")};
} // namespace

AskAnythingFeatureViewModel::AskAnythingFeatureViewModel(Ports ports, QObject *parent) : QObject(parent), m_ports(std::move(ports))
{
    // The methods that change a preference emit nothing themselves; the page learns of the change
    // through these connections. Preferences may be null, and the other methods check for that
    // too.
    if (AgentPreferences *p = m_ports.prefs) {
        connect(p, &AgentPreferences::agentModeEnabledChanged, this, &AskAnythingFeatureViewModel::changed);
        connect(p, &AgentPreferences::defaultAgentIdentifierChanged, this, &AskAnythingFeatureViewModel::changed);
        connect(p, &AgentPreferences::agentIslandEnabledChanged, this, &AskAnythingFeatureViewModel::changed);
    }
    QPointer<AskAnythingFeatureViewModel> self(this);
    m_navigation = NotificationObservation(QStringLiteral("NavigateToSidebarItem"), [self](const Notification &n) {
        if (n.userInfo.value(QStringLiteral("item")).toString() != QLatin1String("askAnything"))
            return;
        // The signal is emitted later from the event loop of qApp's thread, whichever thread
        // posted the notification. The page may be gone by then, so self is tested inside the
        // queued call.
        QMetaObject::invokeMethod(qApp, [self] {
            if (self)
                Q_EMIT self->scrollToAgentSection();
        }, Qt::QueuedConnection);
    });
}

const QList<AskAnythingFeatureViewModel::Catalogue> &AskAnythingFeatureViewModel::catalogue()
{
    // Each row links three keys: scan results use the name for detection and hints, the program
    // for paths, and preferences store the identifier. They can differ, as for WorkBuddy, whose
    // program is "codebuddy" and identifier "workbuddy". The row order is the card order.
    static const QList<Catalogue> rows{
        {QStringLiteral("Claude Code"), QStringLiteral("claude-code-icon"), QStringLiteral("claude"), QStringLiteral("claude-code")},
        {QStringLiteral("Codex"), QStringLiteral("codex-icon"), QStringLiteral("codex"), QStringLiteral("codex")},
        {QStringLiteral("WorkBuddy"), QStringLiteral("workbuddy-icon"), QStringLiteral("codebuddy"), QStringLiteral("workbuddy")},
        {QStringLiteral("OpenClaw"), QStringLiteral("openclaw-icon"), QStringLiteral("openclaw"), QStringLiteral("openclaw")},
    };
    return rows;
}

std::optional<QString> AskAnythingFeatureViewModel::installHint(const QString &identifier)
{
    // Keyed by catalogue identifier. These texts are also the list openTerminal() checks against,
    // so a command changed here changes what may be run.
    static const QHash<QString, QString> commands{
        {QStringLiteral("claude-code"), QStringLiteral("npm install -g @anthropic-ai/claude-code")},
        {QStringLiteral("codex"), QStringLiteral("npm install -g @openai/codex")},
        {QStringLiteral("workbuddy"), QStringLiteral("npm install -g @tencent-ai/codebuddy-code")},
        {QStringLiteral("openclaw"), QStringLiteral("npm install -g openclaw@latest")},
    };
    const auto it = commands.constFind(identifier);
    return it == commands.constEnd() ? std::nullopt : std::optional<QString>(*it);
}

AgentCardState AskAnythingFeatureViewModel::cardState(const Catalogue &row, const AgentScanResult &scan)
{
    AgentCardState s{row.name, row.icon, row.identifier};
    // Example: with "Codex" in detected and a path stored under "codex", the card is connected and
    // shows that path. Without a path it shows a general "detected" text.
    s.isConnected = scan.detected.contains(row.name);
    if (const auto it = scan.hints.constFind(row.name); it != scan.hints.constEnd())
        s.detectionHint = askAnythingFeatureViewModelText(*it); // a key of the adapter's: shown in the current language
    if (s.isConnected) {
        const auto path = scan.paths.constFind(row.program);
        s.statusText = path != scan.paths.constEnd() ? *path : askAnythingFeatureViewModelText(QStringLiteral("已检测到 CLI"));
    } else {
        // A hint without detection means the program needs checking rather than being absent. The
        // install command is offered in both cases.
        s.statusText = askAnythingFeatureViewModelText(s.detectionHint ? QStringLiteral("CLI 需要检查") : QStringLiteral("未安装 CLI"));
        s.installHint = installHint(row.identifier);
    }
    return s;
}

std::optional<QString> AskAnythingFeatureViewModel::automaticDefault(const AgentScanResult &scan, const QList<AgentCardState> &cards)
{
    if (scan.detected.isEmpty())
        return std::nullopt;
    // Only the first detected name is considered, so the scan's order decides, not the
    // catalogue's. If "Codex" comes before "Claude Code" in detected, the result is "codex". If
    // the first name has no connected card, there is no fallback to the second.
    for (const AgentCardState &c : cards)
        if (c.name == scan.detected.first() && c.isConnected)
            return c.identifier;
    return std::nullopt;
}

bool AskAnythingFeatureViewModel::agentModeEnabled() const { return m_ports.prefs && m_ports.prefs->agentModeEnabled(); }

QString AskAnythingFeatureViewModel::footer() const
{
    return askAnythingFeatureViewModelText(agentModeEnabled() ? QStringLiteral("点击卡片选择默认接收语音指令的 Agent。")
                                  : QStringLiteral("使用 AI 模型页面中启用的内置服务或自定义模型供应商。"));
}

QVariantList AskAnythingFeatureViewModel::cards() const
{
    const QString chosen = m_ports.prefs ? m_ports.prefs->defaultAgentIdentifier() : QString();
    // There is one island setting for all agents, so each card carries the same "islandOn" value
    // and "showIsland" picks the card that displays it.
    const bool island = m_ports.prefs && m_ports.prefs->agentIslandEnabled();
    QVariantList out;
    for (const AgentCardState &s : m_states) {
        // While the preference still holds "auto", no card is marked as default, since no
        // catalogue row has that identifier.
        const bool isDefault = chosen == s.identifier;
        out.append(QVariantMap{{QStringLiteral("name"), s.name},
                               {QStringLiteral("icon"), s.icon},
                               {QStringLiteral("identifier"), s.identifier},
                               {QStringLiteral("isConnected"), s.isConnected},
                               {QStringLiteral("statusText"), s.statusText},
                               {QStringLiteral("installHint"), s.installHint.value_or(QString())},
                               {QStringLiteral("detectionHint"), s.detectionHint.value_or(QString())},
                               {QStringLiteral("isDefault"), isDefault},
                               {QStringLiteral("showIsland"), isDefault && s.isConnected && islandAgents.contains(s.identifier)},
                               {QStringLiteral("islandOn"), island}});
    }
    return out;
}

void AskAnythingFeatureViewModel::sectionAppeared()
{
    // No scan runs while the built-in service is in use; chooseAgents() starts one when the user
    // switches over.
    if (agentModeEnabled())
        scanAgents();
}

void AskAnythingFeatureViewModel::chooseBuiltIn()
{
    if (m_ports.prefs)
        m_ports.prefs->setAgentModeEnabled(false);
}

void AskAnythingFeatureViewModel::chooseAgents()
{
    // Returning when the mode is already on keeps a repeated click from clearing the cards and
    // scanning again.
    if (!m_ports.prefs || m_ports.prefs->agentModeEnabled())
        return;
    m_ports.prefs->setAgentModeEnabled(true);
    scanAgents();
}

void AskAnythingFeatureViewModel::scanAgents()
{
    if (!m_ports.scan)
        return;
    m_scanning = true;
    // The old cards are dropped at once, so the list is empty until the scan ends, and
    // selectDefault() finds nothing to select in the meantime.
    m_states.clear();
    Q_EMIT changed();
    QStringList programs;
    for (const Catalogue &row : catalogue())
        programs.append(row.program);
    QPointer<AskAnythingFeatureViewModel> self(this);
    // The pointer and the task are parameters, not captures, so they stay alive in the coroutine
    // frame while it is suspended; the closure itself ends with this statement.
    [](QPointer<AskAnythingFeatureViewModel> self, QCoro::Task<AgentScanResult> task) -> QCoro::Task<> {
        const AgentScanResult scan = co_await std::move(task);
        if (!self)
            co_return;
        QList<AgentCardState> states;
        for (const Catalogue &row : catalogue())
            states.append(cardState(row, scan));
        // The new cards and the cleared flag are stored before the preference is touched: setting
        // the default can raise changed through the connected signal, and a page reading cards()
        // then must see the finished scan.
        self->m_states = states;
        self->m_scanning = false;
        // Only the value "auto" is ever replaced. An agent the user picked stays the default even
        // if this scan did not detect it.
        AgentPreferences *prefs = self->m_ports.prefs;
        // A user who never picked an agent gets the router's own first choice written down.
        if (prefs && prefs->defaultAgentIdentifier() == QLatin1String("auto"))
            if (const auto chosen = automaticDefault(scan, states))
                prefs->setDefaultAgentIdentifier(*chosen);
        Q_EMIT self->changed();
        Q_EMIT self->scanFinished();
        // The remote probe follows the local scan, so it does not hold up the cards.
        if (prefs && !prefs->openClawRemoteURL().isEmpty())
            self->testRemoteConnection();
    }(self, m_ports.scan(programs));
}

void AskAnythingFeatureViewModel::testRemoteConnection()
{
    if (!m_ports.probeRemote || !m_ports.prefs)
        return;
    m_testingRemote = true;
    // m_remote has three states: no value while untested or in progress, then true or false once
    // the probe is over.
    m_remote.reset();
    const QString text = m_ports.prefs->openClawRemoteURL();
    QPointer<AskAnythingFeatureViewModel> self(this);
    [](QPointer<AskAnythingFeatureViewModel> self, QString text) -> QCoro::Task<> {
        const QUrl url(text, QUrl::StrictMode);
        bool answered = false;
        // An address that does not parse or has no scheme, such as "localhost", counts as not
        // answering and is never probed.
        if (url.isValid() && !url.scheme().isEmpty())
        {
            QCoro::Task<bool> probing = self->m_ports.probeRemote(text);
            answered = co_await std::move(probing);
        }
        if (!self)
            co_return;
        self->m_testingRemote = false;
        self->m_remote = answered;
        Q_EMIT self->changed();
    }(self, text);
}

void AskAnythingFeatureViewModel::selectDefault(const QString &identifier)
{
    // Accepts only a connected agent from the latest scan; any other identifier is ignored without
    // a signal.
    for (const AgentCardState &s : m_states)
        if (s.identifier == identifier && s.isConnected && m_ports.prefs)
            m_ports.prefs->setDefaultAgentIdentifier(identifier);
}

void AskAnythingFeatureViewModel::setIslandEnabled(bool on)
{
    if (m_ports.prefs)
        m_ports.prefs->setAgentIslandEnabled(on);
}

void AskAnythingFeatureViewModel::copyInstallCommand(const QString &command)
{
    // The text is passed on as given; the catalogue check belongs to openTerminal(), where the
    // command is run.
    if (m_ports.copyText)
        m_ports.copyText(command);
}

void AskAnythingFeatureViewModel::openTerminal(const QString &command)
{
    // Only the catalogue's own commands are ever run.
    bool known = false;
    // The whole text must equal a catalogue command, so one with anything added before or after it
    // is dropped silently.
    for (const Catalogue &row : catalogue())
        known = known || installHint(row.identifier) == command;
    if (known && m_ports.openTerminal)
        m_ports.openTerminal(command);
}

} // namespace brintovale
