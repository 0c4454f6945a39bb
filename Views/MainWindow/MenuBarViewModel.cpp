#include "Views/MainWindow/MenuBarViewModel.h"

#include "Models/AudioPreferences.h"
#include "Models/L10n.h"
#include "Models/Settings.h"
#include "Views/Common/WindowEnvironment.h"

#include <QPointer>
#include <QTimer>

namespace brintovale {

namespace {
QString phaseName(PipelineStatus s)
{
    switch (s) {
    case PipelineStatus::idle: return QStringLiteral("idle");
    case PipelineStatus::pendingConfig: return QStringLiteral("pendingConfig");
    case PipelineStatus::deviceConnected: return QStringLiteral("deviceConnected");
    case PipelineStatus::listening: return QStringLiteral("listening");
    case PipelineStatus::streaming: return QStringLiteral("streaming");
    case PipelineStatus::streamingFallback: return QStringLiteral("streamingFallback");
    case PipelineStatus::copying: return QStringLiteral("copying");
    case PipelineStatus::slicing: return QStringLiteral("slicing");
    case PipelineStatus::transcribing: return QStringLiteral("transcribing");
    case PipelineStatus::saving: return QStringLiteral("saving");
    case PipelineStatus::complete: return QStringLiteral("complete");
    case PipelineStatus::error: return QStringLiteral("error");
    }
    return {};
}
QVariant opt(const std::optional<QString> &v) { return v ? QVariant(*v) : QVariant(); }
} // namespace

MenuBarViewModel::MenuBarViewModel(Sources sources, MenuActions actions, QObject *parent, QObject *speechModel)
    : QObject(parent), m_sources(std::move(sources)), m_actions(std::move(actions)), m_speechModel(speechModel)
{
    connect(&WindowEnvironment::shared(), &WindowEnvironment::languageChanged, this, [this] {
        Q_EMIT modelChanged();
        Q_EMIT devicesChanged();
        if (m_hasUnseenRecovery)
            Q_EMIT unseenRecoveryChanged();
    });
    if (Settings *s = Settings::existing())
        connect(s->audio.get(), &AudioPreferences::preferredMicrophoneUIDChanged, this,
                &MenuBarViewModel::devicesChanged);
    connect(this, &MenuBarViewModel::modelChanged, this, &MenuBarViewModel::refreshUnseenRecovery);
    refreshUnseenRecovery();
}

void MenuBarViewModel::refreshUnseenRecovery()
{
    const auto state = m_sources.appState ? m_sources.appState() : MenuPresentation::AppStateSnapshot{};
    bool unseen = false;
    for (const RecoveryRecording &row : state.recoveryRecordings) {
        if (m_heartbeat)
            m_seenRecoveries.insert(row.id);
        else if (row.recoveryDisposition == RecoveryDisposition::attention && !m_seenRecoveries.contains(row.id))
            unseen = true;
    }
    if (unseen == m_hasUnseenRecovery)
        return;
    m_hasUnseenRecovery = unseen;
    Q_EMIT unseenRecoveryChanged();
}

QString MenuBarViewModel::unseenRecoveryText() const
{
    return m_hasUnseenRecovery ? L10n::render(QStringLiteral("有待查看的保留听写"), {}, language()) : QString();
}

MenuBarViewModel::~MenuBarViewModel() = default;

QString MenuBarViewModel::language() const { return WindowEnvironment::shared().language(); }
QDateTime MenuBarViewModel::now() const
{
    return m_sources.now ? m_sources.now() : QDateTime::currentDateTimeUtc();
}

MenuPresentation::MenuModel MenuBarViewModel::currentModel() const
{
    const auto state = m_sources.appState ? m_sources.appState() : MenuPresentation::AppStateSnapshot{};
    const auto jobs = m_sources.jobs ? m_sources.jobs() : MenuPresentation::JobsSnapshot{};
    const auto settings = m_sources.settings ? m_sources.settings() : MenuPresentation::SettingsSnapshot{};
    return MenuPresentation::makeModel(state, jobs, settings, language());
}

QVariantMap MenuBarViewModel::model() const
{
    const QString lang = language();
    const QDateTime at = now();
    const MenuPresentation::MenuModel m = currentModel();
    QVariantMap out;
    if (m.badge)
        out.insert(QStringLiteral("badge"), QVariantMap{{QStringLiteral("text"), MenuBarPresentation::badgeText(*m.badge, lang)},
                                                         {QStringLiteral("color"), MenuBarPresentation::badgeColor(*m.badge)}});
    if (m.deviceWarning)
        out.insert(QStringLiteral("deviceWarning"), *m.deviceWarning);
    if (m.status) {
        const auto &s = *m.status;
        QVariantMap status{{QStringLiteral("phase"), phaseName(s.phase)},
                           // Fixed texts of the services arrive as their Chinese keys.
                           {QStringLiteral("taskDescription"), L10n::translated(s.taskDescription, lang)},
                           {QStringLiteral("progress"), s.progress},
                           {QStringLiteral("showsCancelButton"), s.showsCancelButton},
                           {QStringLiteral("errorMessage"),
                            s.errorMessage ? QVariant(L10n::translated(*s.errorMessage, lang)) : QVariant()},
                           {QStringLiteral("currentSliceFile"), opt(s.currentSliceFile)},
                           {QStringLiteral("lastProcessedFile"), opt(s.lastProcessedFile)},
                           {QStringLiteral("isTranscriptFile"), MenuBarPresentation::isTranscriptFile(s.lastProcessedFile)}};
        if (s.isPipelineStalled && s.stallMessage)
            status.insert(QStringLiteral("stallLine"), L10n::translated(*s.stallMessage, lang));
        if (s.totalSlices >= 1) {
            const QStringList args{QString::number(s.currentSliceNumber.value_or(s.currentCompletedSlices)),
                                   QString::number(s.totalSlices)};
            status.insert(QStringLiteral("sliceLine"),
                          L10n::render(s.phase == PipelineStatus::error ? QStringLiteral("卡在切片: {0}/{1}")
                                                                          : QStringLiteral("切片: {0}/{1}"),
                                       args, lang));
        }
        out.insert(QStringLiteral("status"), status);
    }
    QVariantList rows;
    for (const MenuPresentation::RecentEntry &e : m.recentEntries) {
        const QString mode = e.isRecovery() && m_sources.modeLabel ? m_sources.modeLabel(e.recovery()) : QString();
        const QString time = e.isRecovery() && m_sources.timeLabel ? m_sources.timeLabel(e.recovery(), at) : QString();
        const auto texts = MenuBarPresentation::rowTexts(e, mode, time, lang);
        QVariantMap row{{QStringLiteral("id"), e.id().toString()},
                        {QStringLiteral("isRecovery"), e.isRecovery()},
                        {QStringLiteral("icon"), e.icon()},
                        {QStringLiteral("title"), e.title(lang)},
                        {QStringLiteral("detail"), e.detail(mode, time, at)},
                        {QStringLiteral("enabled"), texts.primaryIsEnabled},
                        {QStringLiteral("help"), texts.primaryHelp},
                        {QStringLiteral("accessibleName"), texts.primaryAccessibility}};
        if (e.isRecovery()) {
            row.insert(QStringLiteral("hasRetainedText"), e.recovery().retainedText.has_value());
            QVariantList controls;
            for (const auto &c : MenuBarPresentation::recoveryControls(e.recovery(), lang))
                controls.append(QVariantMap{{QStringLiteral("icon"), c.icon},
                                            {QStringLiteral("help"), c.help},
                                            {QStringLiteral("enabled"), c.enabled}});
            row.insert(QStringLiteral("controls"), controls);
        }
        rows.append(row);
    }
    out.insert(QStringLiteral("recent"), rows);
    return out;
}

QString MenuBarViewModel::microphoneLabel() const
{
    const QString preferred = Settings::existing() ? Settings::existing()->audio->preferredMicrophoneUID() : QString();
    return MenuBarPresentation::microphoneLabel(preferred, m_sources.inputDevices ? m_sources.inputDevices() : QList<MenuBarPresentation::InputDevice>{},
                                                m_sources.defaultInputDeviceName ? m_sources.defaultInputDeviceName() : QString(),
                                                language());
}

QVariantList MenuBarViewModel::microphoneItems() const
{
    const QString preferred = Settings::existing() ? Settings::existing()->audio->preferredMicrophoneUID() : QString();
    const QString def = m_sources.defaultInputDeviceName ? m_sources.defaultInputDeviceName() : QString();
    QVariantList items{QVariantMap{{QStringLiteral("uid"), QString()},
                                   {QStringLiteral("text"), L10n::render(QStringLiteral("自动检测（{0}）"), {def}, language())},
                                   {QStringLiteral("checked"), preferred.isEmpty()}}};
    if (m_sources.inputDevices)
        for (const auto &d : m_sources.inputDevices())
            items.append(QVariantMap{{QStringLiteral("uid"), d.uid},
                                     {QStringLiteral("text"), d.name},
                                     {QStringLiteral("checked"), !preferred.isEmpty() && d.uid == preferred}});
    return items;
}

void MenuBarViewModel::setConfirmClearRecent(bool on)
{
    if (m_confirmClearRecent == on)
        return;
    m_confirmClearRecent = on;
    Q_EMIT confirmChanged();
}

void MenuBarViewModel::startHeartbeat()
{
    if (m_heartbeat)
        return;
    m_heartbeat = new QTimer(this);
    m_heartbeat->setInterval(heartbeatMs);
    connect(m_heartbeat, &QTimer::timeout, this, &MenuBarViewModel::modelChanged);
    m_heartbeat->start();
    Q_EMIT heartbeatChanged();
    refreshUnseenRecovery();
}

void MenuBarViewModel::stopHeartbeat()
{
    if (!m_heartbeat)
        return;
    delete m_heartbeat;
    m_heartbeat = nullptr;
    Q_EMIT heartbeatChanged();
}

#define CALL(member)                                                                                                   \
    do {                                                                                                               \
        if (m_actions.member)                                                                                          \
            m_actions.member();                                                                                        \
    } while (0)

void MenuBarViewModel::importFiles() { Q_EMIT dismissRequested(); CALL(importFiles); }
void MenuBarViewModel::openAudioHistoryFolder() { Q_EMIT dismissRequested(); CALL(openAudioHistoryFolder); }
void MenuBarViewModel::openSettings() { Q_EMIT dismissRequested(); CALL(openSettings); }
void MenuBarViewModel::goToSettings() { CALL(openSettings); }
void MenuBarViewModel::quit()
{
    Q_EMIT dismissRequested();
    if (m_sources.quit)
        m_sources.quit();
}
void MenuBarViewModel::openOutputFolder() { CALL(openOutputFolder); }
void MenuBarViewModel::openFileTranscription() { CALL(openFileTranscription); }
void MenuBarViewModel::cancelProcessing() { CALL(cancelProcessing); }
void MenuBarViewModel::confirmClear()
{
    setConfirmClearRecent(false);
    CALL(clearRecentTranscriptions);
}

void MenuBarViewModel::chooseMicrophone(const QString &uid)
{
    if (Settings *s = Settings::existing())
        s->audio->setPreferredMicrophoneUID(uid);
}

std::optional<MenuPresentation::RecentEntry> MenuBarViewModel::entry(const QString &id) const
{
    const QUuid uuid(id);
    for (const auto &e : currentModel().recentEntries)
        if (e.id() == uuid)
            return e;
    return std::nullopt;
}

void MenuBarViewModel::activateRow(const QString &id)
{
    const auto e = entry(id);
    if (!e)
        return;
    if (!e->isRecovery()) {
        if (m_sources.copyText)
            m_sources.copyText(e->transcription().text);
        m_copiedID = e->transcription().id;
        Q_EMIT copiedChanged();
        const QUuid copied = m_copiedID;
        QPointer<MenuBarViewModel> self(this);
        QTimer::singleShot(copyFeedbackMs, this, [self, copied] {
            if (self && self->m_copiedID == copied) {
                self->m_copiedID = QUuid();
                Q_EMIT self->copiedChanged();
            }
        });
        return;
    }
    if (!e->recovery().hasAudio)
        return;
    Q_EMIT dismissRequested();
    if (m_actions.retryRecording)
        m_actions.retryRecording(e->recovery());
}

void MenuBarViewModel::retryRow(const QString &id)
{
    const auto e = entry(id);
    if (e && e->isRecovery() && e->recovery().hasAudio && m_actions.retryRecording)
        m_actions.retryRecording(e->recovery());
}

void MenuBarViewModel::revealRow(const QString &id)
{
    const auto e = entry(id);
    if (!e || !e->isRecovery() || !e->recovery().hasAudio)
        return;
    Q_EMIT dismissRequested();
    if (m_sources.revealFile)
        m_sources.revealFile(e->recovery().url);
}

void MenuBarViewModel::dismissRow(const QString &id)
{
    const auto e = entry(id);
    if (e && e->isRecovery() && !e->recovery().retainedText && m_actions.dismissRecoveryRecording)
        m_actions.dismissRecoveryRecording(e->recovery());
}

void MenuBarViewModel::viewRowText(const QString &id)
{
    const auto e = entry(id);
    if (e && e->isRecovery() && e->recovery().retainedText && m_actions.viewRetainedText)
        m_actions.viewRetainedText(e->recovery());
}

void MenuBarViewModel::copyRowText(const QString &id)
{
    const auto e = entry(id);
    if (e && e->isRecovery() && e->recovery().retainedText && m_actions.copyRetainedText)
        m_actions.copyRetainedText(e->recovery());
}

} // namespace brintovale
