#include "Views/NoteTaker/NoteTakerPageModel.h"

#include "Models/L10n.h"
#include "Services/NoteTaker/PostMeeting/NoteTakerPostMeetingCoordinator.h"
#include "Services/NoteTaker/Vault/NoteTakerReadIssue.h"
#include "Services/NoteTaker/Workspace/NoteTakerWorkspace.h"
#include "Views/Common/FileReveal.h"

#include <QClipboard>
#include <QFile>
#include <QGuiApplication>
#include <QLocale>
#include <QMetaMethod>

// Outside the namespace: the resource initialiser is a global symbol.
static void initNoteTakerResources() { Q_INIT_RESOURCE(note_taker); }

namespace brintovale {

namespace {

QString t(const char *key) { return L10n::render(QString::fromUtf8(key), {}); }

void registerEnglish()
{
    L10n::addEnglish({
        {QStringLiteral("新建笔记"), QStringLiteral("New Note")},
        {QStringLiteral("显示原文件夹"), QStringLiteral("Show Original Folder")},
        {QStringLiteral("正在保存并载入笔记…"), QStringLiteral("Saving and loading notes…")},
        {QStringLiteral("选择或新建一篇笔记。归档中的录音和转录材料在此版本中只读。"),
         QStringLiteral("Select or create a note. Recordings and transcripts in the archive are read-only in this "
                        "version.")},
        {QStringLiteral("正在载入…"), QStringLiteral("Loading…")},
        {QStringLiteral("已保存"), QStringLiteral("Saved")},
        {QStringLiteral("正在保存…"), QStringLiteral("Saving…")},
        {QStringLiteral("保存失败；编辑仍保留在内存中"), QStringLiteral("Save failed; your edits are kept in memory")},
        {QStringLiteral("重试保存"), QStringLiteral("Retry Save")},
        {QStringLiteral("归档文本 · 只读"), QStringLiteral("Archived text · read-only")},
        {QStringLiteral("笔记正文"), QStringLiteral("Notes")},
        {QStringLiteral("转录正文"), QStringLiteral("Transcript")},
        {QStringLiteral("复制正文"), QStringLiteral("Copy Text")},
        {QStringLiteral("取消转录"), QStringLiteral("Cancel Transcription")},
        {QStringLiteral("开始 ASR 草稿"), QStringLiteral("Start ASR Draft")},
        {QStringLiteral("稍后"), QStringLiteral("Later")},
        {QStringLiteral("准备校对"), QStringLiteral("Prepare Review")},
        {QStringLiteral("重试准备校对"), QStringLiteral("Retry Preparing Review")},
        {QStringLiteral("重试或恢复 ASR 草稿"), QStringLiteral("Retry or Resume ASR Draft")},
        {QStringLiteral("准备校对会保存语义工作稿；文字校对仍待配置，原始 ASR 与音频保留。"),
         QStringLiteral("Preparing the review saves a semantic working draft; text review is not configured yet, "
                        "and the original ASR and audio are kept.")},
        {QStringLiteral("显示原文件或恢复文件夹"), QStringLiteral("Show Original or Recovery Folder")},
        // The runtime's and the coordinator's texts (the transport bar brings its own).
        {QStringLiteral("新笔记"), QStringLiteral("New Note")},
        {QStringLiteral("笔记不可用；已有文件未被替换。"),
         QStringLiteral("The note is unavailable; existing files were not replaced.")},
        {QStringLiteral("此归档在当前版本中只读；请打开原文件夹查看完整材料。"),
         QStringLiteral("This archive is read-only in this version; open the original folder to see all of its "
                        "material.")},
        {QStringLiteral("已有转写材料，本版本暂不支持继续处理；为避免重复转写，未启动任务。仍可查看和播放。"),
         QStringLiteral("Transcription material already exists and this version cannot continue it; to avoid "
                        "transcribing twice, nothing was started. You can still view and play it.")},
        {QStringLiteral("等待转录"), QStringLiteral("Waiting for transcription")},
        {QStringLiteral("正在准备音频"), QStringLiteral("Preparing audio")},
        {QStringLiteral("正在转录已保存音频"), QStringLiteral("Transcribing saved audio")},
        {QStringLiteral("正在保存文稿..."), QStringLiteral("Saving transcript...")},
        {QStringLiteral("语义工作稿已保存 · 等待校对"), QStringLiteral("Semantic working draft saved · awaiting review")},
        {QStringLiteral("语义工作稿待恢复 · 请显式重试"),
         QStringLiteral("Semantic working draft needs recovery · retry explicitly")},
        {QStringLiteral("ASR 草稿已保存 · 可准备校对"), QStringLiteral("ASR draft saved · ready to prepare review")},
        {QStringLiteral("转录已完成"), QStringLiteral("Transcription complete")},
        {QStringLiteral("转录失败"), QStringLiteral("Transcription failed")},
        {QStringLiteral("转录已暂停 · 音频保留"), QStringLiteral("Transcription paused · audio kept")},
        {QStringLiteral("播放失败；音频原件保留。"), QStringLiteral("Playback failed; the original audio is kept.")},
        // The vault's, the documents' and the post-meeting pipeline's messages.
        {QStringLiteral("文件系统操作失败（{0}）；原内容已保留。"),
         QStringLiteral("A file system operation failed ({0}); the original content is kept.")},
        {QStringLiteral("知识库根目录不可用。"), QStringLiteral("The knowledge vault folder is unavailable.")},
        {QStringLiteral("路径不安全，未修改知识库内容。"),
         QStringLiteral("The path is unsafe; nothing in the knowledge vault was changed.")},
        {QStringLiteral("文件已被外部编辑；未覆盖新内容，请重新载入后重试。"),
         QStringLiteral("The file was edited elsewhere; the newer content was not overwritten. Reload and try again.")},
        {QStringLiteral("知识库目录授权已失效，请重新选择该目录；原文件未移动或删除。"),
         QStringLiteral("Access to the knowledge vault folder has lapsed; choose the folder again. No file was moved "
                        "or deleted.")},
        {QStringLiteral("目标路径已存在；请使用其他标题后重试。"),
         QStringLiteral("The target path already exists; try again with another title.")},
        {QStringLiteral("重命名未完全回滚；原始副本保留在 {0}。"),
         QStringLiteral("The rename was not fully rolled back; the original copy is kept in {0}.")},
        {QStringLiteral("标题或笔记 frontmatter 无法安全更新；原内容已保留。"),
         QStringLiteral("The title or the note's front matter could not be updated safely; the original content is "
                        "kept.")},
        {QStringLiteral("会议文件夹不存在。"), QStringLiteral("The meeting folder does not exist.")},
        {QStringLiteral("会议信息无效，已保留最近可用的日历信息。"),
         QStringLiteral("The meeting information is invalid; the last usable calendar information is kept.")},
        {QStringLiteral("音频序号无效。"), QStringLiteral("The audio sequence number is invalid.")},
        {QStringLiteral("会后转录目标不可用；原有内容保留。"),
         QStringLiteral("The post-meeting transcription target is unavailable; the existing content is kept.")},
        {QStringLiteral("恢复记录无法保存；原有材料保留。"),
         QStringLiteral("The recovery record could not be saved; the existing material is kept.")},
        {QStringLiteral("此归档暂不支持 ASR 草稿；原文件保留，可继续播放。"),
         QStringLiteral("This archive does not support an ASR draft yet; the original files are kept and can still "
                        "be played.")},
        {QStringLiteral("请显式重试转录。"), QStringLiteral("Retry the transcription explicitly.")},
        {QStringLiteral("转录失败；音频保留。"), QStringLiteral("Transcription failed; the audio is kept.")},
        {QStringLiteral("转录已取消。"), QStringLiteral("Transcription cancelled.")},
        {QStringLiteral("仅有一个音源；另一个音轨缺失。"),
         QStringLiteral("Only one audio source; the other track is missing.")},
        {QStringLiteral("录音完整性未知；ASR 成功不代表整场录音完整。"),
         QStringLiteral("Recording completeness is unknown; a successful ASR does not mean the whole meeting was "
                        "recorded.")},
        {QStringLiteral("音轨存在时间空隙；生成的静音不代表已录制音频。"),
         QStringLiteral("A track has gaps in time; the generated silence is not recorded audio.")},
        {QStringLiteral("音轨起止覆盖不一致，可能存在提前结束或缺失。"),
         QStringLiteral("The tracks start or end at different times; one may have ended early or be missing.")},
        {QStringLiteral("音频包含生成的补零区间；该区间没有已捕获音频的完整性证明。"),
         QStringLiteral("The audio contains generated zero-filled spans; nothing proves captured audio there.")},
        {QStringLiteral("完全位于生成静音区间的识别文本已从草稿略去；结果与音频原件保留。"),
         QStringLiteral("Recognised text lying wholly in generated silence was left out of the draft; the results "
                        "and the original audio are kept.")},
        {QStringLiteral("转录内容版本已达到上限；已有文件保留。"),
         QStringLiteral("The transcript's content version has reached its limit; the existing file is kept.")},
        {QStringLiteral("转录发布头无法读取，原内容保留。"),
         QStringLiteral("The transcript's publication header cannot be read; the original content is kept.")},
        {QStringLiteral("转录发布版本无效，原内容保留。"),
         QStringLiteral("The transcript's publication version is invalid; the original content is kept.")},
        {QStringLiteral("说话人结果无法读取，原件保留。"),
         QStringLiteral("The speaker results cannot be read; the originals are kept.")},
        {QStringLiteral("说话人结果或姓名已变化，请重新打开后保存。"),
         QStringLiteral("The speaker results or names have changed; reopen and save again.")},
        {QStringLiteral("说话人标签已变化，请重新打开命名窗口。"),
         QStringLiteral("The speaker labels have changed; reopen the naming window.")},
        {QStringLiteral("说话人身份已变化，请重新打开命名窗口。"),
         QStringLiteral("The speaker identities have changed; reopen the naming window.")},
        {QStringLiteral("发言顺序已变化，请重新打开命名窗口。"),
         QStringLiteral("The order of speaking has changed; reopen the naming window.")},
        {QStringLiteral("姓名不能包含换行或控制字符，最多 100 个字符。"),
         QStringLiteral("A name cannot contain line breaks or control characters and has at most 100 characters.")},
        {QStringLiteral("笔记暂不可用；原有内容保留。"), QStringLiteral("The note is unavailable for now; the existing content is kept.")},
        {QStringLiteral("此会议只读；原有内容保留。"), QStringLiteral("This meeting is read-only; the existing content is kept.")},
        {QStringLiteral("会议已有转录材料；原有内容保留。"),
         QStringLiteral("The meeting already has transcription material; the existing content is kept.")},
        {QStringLiteral("未命名笔记"), QStringLiteral("Untitled Note")},
        {QStringLiteral("笔记未能保存：{0}"), QStringLiteral("The note could not be saved: {0}")},
        {QStringLiteral("重新载入"), QStringLiteral("Reload")},
        {QStringLiteral("笔记已重新载入；未保存的文字已另存到 {0}"),
         QStringLiteral("The note was reloaded; the unsaved text was kept in {0}")},
        {QStringLiteral("笔记文件不存在或已被移走；请重新载入后重试。"),
         QStringLiteral("The note file is missing or was moved; reload and try again.")},
        {QStringLiteral("此会议没有可播放的音频。"), QStringLiteral("This meeting has no audio to play.")},
        {QStringLiteral("音频格式无法播放；原文件保留。"),
         QStringLiteral("The audio format cannot be played; the original files are kept.")},
        {QStringLiteral("音频文件与会议记录不一致，无法播放；原文件保留。"),
         QStringLiteral("The audio files do not match the meeting's records and cannot be played; the original files "
                        "are kept.")},
        {QStringLiteral("请先登录，再使用笔记。"), QStringLiteral("Sign in to use notes.")},
        {QStringLiteral("账号已切换；请重新选择笔记。"), QStringLiteral("The account changed; select the note again.")},
        {QStringLiteral("笔记正在处理上一个操作；请稍后再试。"),
         QStringLiteral("Notes are still busy with the previous action; try again in a moment.")},
    });
}

} // namespace

void NoteTakerPageModel::registerResources()
{
    static const bool once = [] {
        initNoteTakerResources();
        registerEnglish();
        return true;
    }();
    (void)once;
}

QUrl NoteTakerPageModel::pageSource() { return QUrl(QStringLiteral("qrc:/Brintovale/NoteTaker/NoteTakerPage.qml")); }

NoteTakerPageModel::NoteTakerPageModel(NoteTakerWorkspace *workspace, QObject *parent)
    : QObject(parent), m_workspace(workspace), m_openFolder([](const QString &folder) { FileReveal::openFolder(folder); })
{
    registerResources();
    connect(workspace, &NoteTakerWorkspace::changed, this, &NoteTakerPageModel::refresh);
    refresh();
}

NoteTakerPageModel::~NoteTakerPageModel() = default;

QObject *NoteTakerPageModel::workspaceObject() const { return m_workspace.data(); }

void NoteTakerPageModel::follow(QObject *source, QList<QMetaObject::Connection> &into)
{
    for (const auto &c : std::exchange(into, {}))
        disconnect(c);
    if (!source)
        return;
    const QMetaMethod forward = QMetaMethod::fromSignal(&NoteTakerPageModel::stateChanged);
    const QMetaObject *meta = source->metaObject();
    for (int i = QObject::staticMetaObject.methodCount(); i < meta->methodCount(); ++i)
        if (meta->method(i).methodType() == QMetaMethod::Signal)
            into << connect(source, meta->method(i), this, forward);
}

void NoteTakerPageModel::refresh()
{
    if (!m_workspace)
        return;
    // The open note's and the coordinator's own changes redraw the page too.
    QObject *document = m_workspace->document();
    if (document != m_document) {
        m_document = document;
        follow(document, m_documentConnections);
    }
    QObject *coordinator = m_workspace->transcription();
    if (coordinator != m_coordinator) {
        m_coordinator = coordinator;
        follow(coordinator, m_coordinatorConnections);
    }
    QVariantList rows;
    for (const auto &item : m_workspace->items()) {
        rows << QVariantMap{
            {QStringLiteral("relativePath"), item.meeting.relativePath},
            {QStringLiteral("title"), item.meeting.title},
            {QStringLiteral("created"),
             QLocale().toString(item.meeting.createdAt.toLocalTime().date(), QLocale::ShortFormat)},
            {QStringLiteral("issue"), item.issue.value_or(QString())},
            {QStringLiteral("folderURL"), item.meeting.folderURL},
        };
    }
    if (rows != m_items) {
        m_items = rows;
        Q_EMIT itemsChanged();
    }
    Q_EMIT stateChanged();
}

QString NoteTakerPageModel::saveLabel(NoteTakerDocumentSession::SaveState state)
{
    using S = NoteTakerDocumentSession::SaveState;
    switch (state) {
    case S::unloaded:
    case S::loading: return t("正在载入…");
    case S::saved: return t("已保存");
    case S::pending:
    case S::saving: return t("正在保存…");
    case S::failed: return t("保存失败；编辑仍保留在内存中");
    }
    return {};
}

NoteTakerPageModel::Action NoteTakerPageModel::action(bool busy, const NoteTakerPostMeetingCoordinator::Record &record)
{
    using Phase = NoteTakerPostMeetingCoordinator::Phase;
    if (busy)
        return Action::cancel;
    if (record.phase == Phase::awaitingTranscription)
        return Action::start;
    const bool receipt = record.draftPublication && record.draftPublication->semanticReceipt;
    if (record.applied)
        return receipt ? Action::none : Action::prepareCorrection;
    if (record.phase == Phase::correcting || record.phase == Phase::completed)
        return Action::none;
    return Action::retry;
}

QString NoteTakerPageModel::prepareLabelKey(const NoteTakerPostMeetingCoordinator::Record &record)
{
    const bool takeover = record.draftPublication && record.draftPublication->semanticTakeover;
    return record.error || takeover ? QStringLiteral("重试准备校对") : QStringLiteral("准备校对");
}

bool NoteTakerPageModel::canCreateNote() const { return m_workspace && m_workspace->isCurrentOwner(); }

QString NoteTakerPageModel::branch() const
{
    if (!m_workspace)
        return QStringLiteral("empty");
    if (m_workspace->document())
        return QStringLiteral("editor");
    if (m_workspace->archivedText())
        return QStringLiteral("archive");
    return QStringLiteral("empty");
}

QString NoteTakerPageModel::emptyText() const
{
    return m_workspace && m_workspace->isBusy() ? t("正在保存并载入笔记…")
                                                : t("选择或新建一篇笔记。归档中的录音和转录材料在此版本中只读。");
}

QString NoteTakerPageModel::documentEpoch() const
{
    const auto *d = m_workspace ? m_workspace->document() : nullptr;
    return d ? d->epoch().toString(QUuid::WithoutBraces) : QString();
}

QString NoteTakerPageModel::noteText() const { return m_workspace ? m_workspace->notes() : QString(); }

QString NoteTakerPageModel::saveLabelText() const
{
    const auto *d = m_workspace ? m_workspace->document() : nullptr;
    return d ? saveLabel(d->saveState()) : QString();
}

bool NoteTakerPageModel::saveFailed() const
{
    const auto *d = m_workspace ? m_workspace->document() : nullptr;
    return d && d->saveState() == NoteTakerDocumentSession::SaveState::failed;
}

bool NoteTakerPageModel::canReload() const
{
    const auto *d = m_workspace ? m_workspace->document() : nullptr;
    if (!d || !d->error())
        return false;
    const auto issue = NoteTakerReadIssue::from(d->error());
    return issue.failure() && issue.failure()->kind() == NoteTakerVaultFailure::Kind::externalChange;
}

QString NoteTakerPageModel::documentError() const
{
    const auto *d = m_workspace ? m_workspace->document() : nullptr;
    return d && d->error() ? NoteTakerWorkspace::describe(d->error()) : QString();
}

QString NoteTakerPageModel::archivePath() const
{
    const auto a = m_workspace ? m_workspace->archivedText() : std::nullopt;
    return a ? a->path : QString();
}

QString NoteTakerPageModel::archiveNotes() const
{
    const auto a = m_workspace ? m_workspace->archivedText() : std::nullopt;
    return a ? a->notes : QString();
}

QString NoteTakerPageModel::archiveTranscript() const
{
    const auto a = m_workspace ? m_workspace->archivedText() : std::nullopt;
    return a ? a->transcript : QString();
}

bool NoteTakerPageModel::hasTranscription() const { return m_workspace && m_workspace->transcription(); }

QString NoteTakerPageModel::transcriptionStatus() const
{
    const auto *c = m_workspace ? m_workspace->transcription() : nullptr;
    return c ? c->phaseDescription() : QString();
}

QString NoteTakerPageModel::transcriptionAction() const
{
    const auto *c = m_workspace ? m_workspace->transcription() : nullptr;
    if (!c)
        return QStringLiteral("none");
    switch (action(c->isBusy(), c->record())) {
    case Action::none: return QStringLiteral("none");
    case Action::cancel: return QStringLiteral("cancel");
    case Action::start: return QStringLiteral("start");
    case Action::prepareCorrection: return QStringLiteral("prepareCorrection");
    case Action::retry: return QStringLiteral("retry");
    }
    return QStringLiteral("none");
}

bool NoteTakerPageModel::showLater() const { return m_workspace && !m_workspace->transcriptionPostponed(); }

QString NoteTakerPageModel::prepareLabel() const
{
    const auto *c = m_workspace ? m_workspace->transcription() : nullptr;
    return c ? L10n::render(prepareLabelKey(c->record()), {}) : QString();
}

QStringList NoteTakerPageModel::transcriptionWarnings() const
{
    const auto *c = m_workspace ? m_workspace->transcription() : nullptr;
    return c ? c->record().warnings.value_or(QStringList()) : QStringList();
}

QString NoteTakerPageModel::transcriptionIssue() const
{
    return m_workspace ? m_workspace->transcriptionIssue().value_or(QString()) : QString();
}

QStringList NoteTakerPageModel::globalIssues() const { return m_workspace ? m_workspace->globalIssues() : QStringList(); }

QString NoteTakerPageModel::errorMessage() const
{
    return m_workspace ? m_workspace->errorMessage().value_or(QString()) : QString();
}

QString NoteTakerPageModel::recoveryFolderURL() const
{
    return m_workspace ? m_workspace->recoveryFolderURL().value_or(QString()) : QString();
}

QUrl NoteTakerPageModel::transportSource() const
{
    // The saved-audio transport bar, where this build carries it.
    const QString file = QStringLiteral(":/Brintovale/NoteTaker/NoteTakerAudioTransport.qml");
    return QFile::exists(file) ? QUrl(QStringLiteral("qrc") + file) : QUrl();
}

// --- actions -------------------------------------------------------------------------

void NoteTakerPageModel::createNote()
{
    if (m_workspace)
        m_workspace->createNote();
}

void NoteTakerPageModel::select(const QString &path)
{
    if (m_workspace)
        m_workspace->select(path);
}

QString NoteTakerPageModel::notes(const QString &epoch) const
{
    return m_workspace ? m_workspace->notes(QUuid(epoch)) : QString();
}

void NoteTakerPageModel::updateNotes(const QString &text, const QString &epoch)
{
    if (m_workspace)
        m_workspace->updateNotes(text, QUuid(epoch));
}

void NoteTakerPageModel::retry()
{
    if (m_workspace)
        m_workspace->retry();
}

void NoteTakerPageModel::reload()
{
    if (m_workspace)
        m_workspace->reloadNote();
}

void NoteTakerPageModel::copyArchivedText(const QString &path, bool transcript)
{
    const auto archive = m_workspace ? m_workspace->archivedText() : std::nullopt;
    if (!archive || archive->path != path)
        return;
    QGuiApplication::clipboard()->setText(transcript ? archive->transcript : archive->notes);
}

void NoteTakerPageModel::cancelTranscription()
{
    if (m_workspace && m_workspace->runtime())
        m_workspace->runtime()->invalidateTranscription();
}

void NoteTakerPageModel::startTranscription(bool retry)
{
    if (m_workspace)
        m_workspace->startTranscription(retry);
}

void NoteTakerPageModel::postponeTranscription()
{
    if (m_workspace)
        m_workspace->setTranscriptionPostponed(true);
}

void NoteTakerPageModel::prepareCorrection()
{
    if (m_workspace)
        m_workspace->prepareCorrection();
}

void NoteTakerPageModel::openFolder(const QString &folder)
{
    if (!folder.isEmpty() && m_openFolder)
        m_openFolder(folder);
}

void NoteTakerPageModel::openRecoveryFolder()
{
    if (const auto folder = m_workspace ? m_workspace->recoveryFolderURL() : std::nullopt)
        openFolder(*folder);
}

} // namespace brintovale
