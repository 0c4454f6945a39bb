/*
 * Runs the transcription API on this computer and publishes how to reach it. Starting builds a
 * server and a router around one job manager; the server's later state report then sets the
 * running flag and writes or removes the connection files. When the wanted port cannot be had, the
 * start is repeated with port 0 and the manifest carries the port really bound. The access token
 * is made once per service object and goes to both the router and the manifest. A separate helper
 * composes the setup text for MCP clients.
 */
#include "Services/LocalAPI/LocalAPIConnectionService.h"

#include "Models/L10n.h"
#include "Models/OutputPreferences.h"
#include "Platform/Core/AppPaths.h"
#include "Platform/Logging/AppLog.h"
#include "Services/FileJobs/AtomicFile.h"
#include "Services/FileJobs/JobSnapshot.h"
#include "Services/FileJobs/TranscriptionJobManager.h"
#include "Services/LocalAPI/LocalAPIServer.h"
#include "Services/LocalAPI/TranscriptionAPIRouter.h"
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUuid>
#include <dirent.h>
#include <pwd.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace brintovale {

namespace {

const AppLog &log()
{
    static const AppLog instance(QStringLiteral("LocalAPI"));
    return instance;
}

// Turns a failed chmod into an exception, so refreshConnectionManifest gives up and returns false
// instead of going on with a wider mode.
void restrict(const QString &path, mode_t mode)
{
    if (::chmod(QFile::encodeName(path).constData(), mode) != 0)
        throw std::runtime_error("cannot set the mode of " + path.toStdString());
}

// The name is copied out at once because getpwuid returns storage that a later call may overwrite.
// A user without an account entry is shown by number.
QString portHolderUserName(uint uid)
{
    if (const passwd *pw = ::getpwuid(uid))
        return QString::fromLocal8Bit(pw->pw_name);
    return QString::number(uid);
}

// The names in a folder of /proc, read without a look at what each one leads to: a
// descriptor's entry leads to the file it holds open, which on a share that does not
// answer would hold the caller (the main thread) in the kernel.
QStringList procEntries(const QString &folder)
{
    // A folder that cannot be opened, such as the descriptors of another user's process, gives an
    // empty list, so the caller's search just moves on.
    QStringList names;
    DIR *dir = ::opendir(QFile::encodeName(folder).constData());
    if (!dir)
        return names;
    while (const dirent *entry = ::readdir(dir)) {
        if (entry->d_name[0] != '.')
            names.append(QString::fromLatin1(entry->d_name));
    }
    ::closedir(dir);
    return names;
}

} // namespace

// Answers as precisely as it can: program, pid and user when the socket's descriptor is found, the
// user alone when only the table row is, and a general phrase when neither is.
QString LocalAPIConnectionService::describePortHolder(quint16 port)
{
    // The kernel's socket tables name the listening socket's owner and inode; the process
    // behind the inode is found only among the processes this user may look into.
    const QString hexPort = QStringLiteral(":%1").arg(port, 4, 16, QLatin1Char('0')).toUpper();
    // Local addresses in these tables end in the port as four upper-case hex digits: 8978 is
    // searched as ":2312". The second table is needed because a listener on an IPv6 socket is
    // listed only there.
    for (const char *table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        QFile file(QString::fromLatin1(table));
        if (!file.open(QIODevice::ReadOnly))
            continue;
        const QStringList lines = QString::fromLatin1(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        // Starts at 1 because the first line holds the column titles.
        for (qsizetype i = 1; i < lines.size(); ++i) {
            // The columns are padded with runs of spaces, which simplified() folds so that the
            // field numbers hold. State 0A is a listening socket; connections that merely use the
            // same local port are passed over.
            const QStringList f = lines[i].simplified().split(QLatin1Char(' '));
            // sl local remote st tx:rx tr:when retrnsmt uid timeout inode
            if (f.size() < 10 || !f[1].endsWith(hexPort) || f[3] != QLatin1String("0A"))
                continue;
            const uint uid = f[7].toUInt();
            // Builds the exact text that a socket descriptor's link reads as: inode 4711 gives
            // "socket:[4711]".
            const QString socket = QStringLiteral("socket:[") + f[9] + QLatin1Char(']');
            for (const QString &pid : procEntries(QStringLiteral("/proc"))) {
                // Names that are not numbers, such as "net", convert to 0, which leaves the
                // process folders.
                if (pid.toInt() <= 0)
                    continue;
                const QString fdFolder = QStringLiteral("/proc/") + pid + QStringLiteral("/fd");
                // A descriptor's link is only read (its text names a socket), never followed.
                for (const QString &fd : procEntries(fdFolder)) {
                    // readlink adds no terminator, so the length it returns bounds the comparison.
                    // A longer link is cut at 63 bytes, which is harmless since the socket text
                    // sought is shorter.
                    char target[64] = {};
                    const ssize_t n = ::readlink(QFile::encodeName(fdFolder + QLatin1Char('/') + fd).constData(), target,
                                                 sizeof target - 1);
                    // A negative result means the descriptor closed or the link could not be read
                    // in the meantime; the search goes on with the next one.
                    if (n > 0 && QLatin1String(target, n) == socket) {
                        QFile comm(QStringLiteral("/proc/") + pid + QStringLiteral("/comm"));
                        // The kernel ends the name with a line feed, hence the trim. The process
                        // may have exited since its descriptor was read, which gives "?".
                        const QString name = comm.open(QIODevice::ReadOnly) ? QString::fromLocal8Bit(comm.readAll()).trimmed()
                                                                              : QStringLiteral("?");
                        return QStringLiteral("%1 (pid %2, user %3)").arg(name, pid, portHolderUserName(uid));
                    }
                }
            }
            // Reached when no readable process holds the inode, as is usual for another user's
            // program; the table still names the owner.
            return QStringLiteral("a program of user %1").arg(portHolderUserName(uid));
        }
    }
    return QStringLiteral("another program");
}

LocalAPIConnectionService::LocalAPIConnectionService(std::optional<QString> agentDirectory, Ports ports, QObject *parent)
    : QObject(parent), m_agentDirectory(agentDirectory ? *agentDirectory : defaultAgentDirectory()),
      m_ports(std::move(ports)), m_token(makeAccessToken())
{
    // Filled in here so that refreshConnectionManifest can call it without a check. The preference
    // is read at each call, so a changed folder shows up in the next manifest.
    if (!m_ports.outputDirectory)
        m_ports.outputDirectory = [] { return OutputPreferences::shared().outputDirectoryURL().toLocalFile(); };
}

LocalAPIConnectionService::~LocalAPIConnectionService() = default;

QString LocalAPIConnectionService::defaultAgentDirectory()
{
    return QDir(AppPaths::applicationSupportURL()).filePath(QStringLiteral("Agent"));
}

// Gives 32 upper-case hex digits without braces or dashes, which fit into a header value as they
// stand.
QString LocalAPIConnectionService::makeAccessToken()
{
    // QUuid::createUuid draws from the system's random source (getrandom).
    return QUuid::createUuid().toString(QUuid::Id128).toUpper();
}

QString LocalAPIConnectionService::manifestPath() const
{
    return QDir(m_agentDirectory).filePath(QStringLiteral("connection.json"));
}

QString LocalAPIConnectionService::skillPath() const
{
    // The folder name must stay the same as skillFolder in refreshConnectionManifest, which
    // creates that folder and restricts its mode.
    return QDir(m_agentDirectory).filePath(QStringLiteral("brintovale-local-transcription/SKILL.md"));
}

// Creates the manager on the first call and returns the same one afterwards. The member is a
// QPointer, so if the manager is destroyed elsewhere, the next call makes a new one and announces
// it again.
TranscriptionJobManager *LocalAPIConnectionService::ensureTranscriptionJobManager()
{
    if (m_jobManager)
        return m_jobManager;
    // The default manager is a child of this service; one from the factory keeps the parent the
    // factory gave it.
    m_jobManager = m_ports.jobManagerFactory ? m_ports.jobManagerFactory() : new TranscriptionJobManager(this);
    // Runs after the member is set, so a callback that asks for the manager gets this one instead
    // of creating a second.
    if (m_ports.onJobManagerCreated)
        m_ports.onJobManagerCreated(m_jobManager);
    return m_jobManager;
}

// Passes on changes only: a repeated value returns early, so neither the port callback nor the
// signal fires twice for one state.
void LocalAPIConnectionService::setRunning(bool running)
{
    if (m_running == running)
        return;
    // Set before the callbacks, so that isServerRunning already agrees with the value they
    // receive.
    m_running = running;
    if (m_ports.setServerRunning)
        m_ports.setServerRunning(running);
    Q_EMIT serverRunningChanged(running);
}

// Returning does not mean that the server listens: the outcome comes on a later turn of the event
// loop through onStateChange, and serverRunningChanged follows from there.
void LocalAPIConnectionService::start(quint16 port)
{
    // The manager must exist before the router, which is handed the pointer.
    ensureTranscriptionJobManager();
    m_port = port;
    auto *server = new LocalAPIServer(port, this);
    auto *router = new TranscriptionAPIRouter(m_jobManager, m_token, m_ports.engineReady, this);
    // Routes are in place before the server starts, so no early request meets an empty table.
    router->registerRoutes(*server);
    QPointer<LocalAPIConnectionService> self(this);
    // Shared by the copies of the closure and kept between its calls: once the server has
    // listened, a later loss counts as a stop and not as a taken port.
    auto listened = std::make_shared<bool>(false);
    server->onStateChange = [self, server, router, port, listened](bool ready) {
        if (!self)
            return;
        // The fixed port is taken (another user's instance, another program): a free port,
        // announced through the connection file agents read, serves instead.
        if (!ready && !*listened && port != 0 && self->m_server == server) {
            log().warning(QStringLiteral("Local API port %1 is held by %2; listening on a free port instead")
                              .arg(port)
                              .arg(describePortHolder(port)));
            // With the members cleared, a further report from the old server no longer matches
            // m_server and cannot start another fallback.
            self->m_server = nullptr;
            self->m_router = nullptr;
            // Not cleared here: that would destroy this closure while it runs. The
            // server is gone with the next event loop pass and never calls it again.
            server->deleteLater();
            router->deleteLater();
            // Port 0 lets the system choose. It also fails the port != 0 test above, so a second
            // failure ends in clearConnectionFiles instead of a loop of retries.
            self->start(0);
            return;
        }
        *listened = *listened || ready;
        // The flag goes first, so code connected directly to serverRunningChanged runs before the
        // new manifest is written.
        self->setRunning(ready);
        if (ready)
            self->refreshConnectionManifest();
        else
            self->clearConnectionFiles();
    };
    // Set before the report can arrive, because the closure compares against m_server and
    // refreshConnectionManifest reads the bound port from it.
    m_server = server;
    m_router = router;
    server->start();
}

// Closing the listener raises no onStateChange, so the flag is lowered here by hand. The server
// object stays in place, and removing the connection files is left to clearConnectionFiles.
void LocalAPIConnectionService::stopServer()
{
    if (!m_server)
        return;
    m_server->stop();
    AppLog(QStringLiteral("LocalAPIServer")).info(QStringLiteral("API server stopped"));
    setRunning(false);
}

// Writes both files anew from the current port, token and output folder, and may be called again
// when one of them changes. True means that both writes and all mode changes succeeded.
bool LocalAPIConnectionService::refreshConnectionManifest()
{
    if (!m_server) {
        log().warning(QStringLiteral("Skipped Brintovale agent connection files because local API server is not ready"));
        return false;
    }
    const QString skillFolder = QDir(m_agentDirectory).filePath(QStringLiteral("brintovale-local-transcription"));
    try {
        // mkpath also succeeds for a folder that is already there, so repeated refreshes pass.
        if (!QDir().mkpath(m_agentDirectory) || !QDir().mkpath(skillFolder))
            throw std::runtime_error("cannot create " + m_agentDirectory.toStdString());
        // The folders are private before any file with the token lands in them.
        restrict(m_agentDirectory, 0700);
        restrict(skillFolder, 0700);
        QJsonObject manifest;
        manifest.insert(QStringLiteral("skillVersion"), QStringLiteral("1"));
        manifest.insert(QStringLiteral("apiVersion"), QStringLiteral("v1"));
        // Asks the server rather than using the port first wanted: after the fallback to port 0
        // only the server knows the real one.
        manifest.insert(QStringLiteral("baseURL"), QString(QStringLiteral("http://127.0.0.1:") + QString::number(m_server->port())));
        // Stored as the complete header value, so a reader sends it without adding the scheme.
        manifest.insert(QStringLiteral("authorizationHeader"), QString(QStringLiteral("Bearer ") + m_token));
        manifest.insert(QStringLiteral("outputDirectory"), m_ports.outputDirectory());
        manifest.insert(QStringLiteral("skillPath"), skillPath());
        manifest.insert(QStringLiteral("issuedAt"), JobListCodec::isoDate(QDateTime::currentDateTimeUtc()));
        manifest.insert(QStringLiteral("localOnly"), true);
        // Lets a reader tell a file left by a crash from this launch's.
        manifest.insert(QStringLiteral("processID"), qint64(::getpid()));
        // The manifest comes before the skill file, because the skill text sends its reader to the
        // manifest.
        AtomicFile::write(manifestPath(), QJsonDocument(manifest).toJson(QJsonDocument::Compact), 0600);
        // Sets the mode again on the finished file, so the result does not depend on how the write
        // applied it.
        restrict(manifestPath(), 0600);
        AtomicFile::write(skillPath(), skillText(manifestPath()).toUtf8(), 0600);
        restrict(skillPath(), 0600);
    } catch (const std::exception &e) {
        log().error(QStringLiteral("Failed to write Brintovale agent connection files: ") + QString::fromUtf8(e.what()));
        // Forgets paths from an earlier success too, so recordedManifestPath is empty after a
        // failed refresh.
        m_manifestPath.reset();
        m_skillPath.reset();
        return false;
    }
    // Recorded only after the last step that can throw; a set path therefore stands for a complete
    // pair of files.
    m_manifestPath = manifestPath();
    m_skillPath = skillPath();
    return true;
}

// Can be called when nothing was written, as after a failed start: removing a missing file merely
// returns false, which is ignored. The folders stay.
void LocalAPIConnectionService::clearConnectionFiles()
{
    m_manifestPath.reset();
    m_skillPath.reset();
    QFile::remove(manifestPath());
    QFile::remove(skillPath());
}

// Composes the Markdown instructions for agents. The manifest's path is the one part that varies.
QString LocalAPIConnectionService::skillText(const QString &manifest)
{
    QString t;
    t += QStringLiteral("---\nname: brintovale-local-transcription\ndescription: Use Brintovale when the user needs local "
                        "audio/video transcription, meeting notes from recordings, subtitles, transcript extraction, "
                        "interview or podcast transcription, or speech-to-text from a file on this computer.\n---\n\n");
    t += QStringLiteral("# Brintovale Local Transcription\n\nUse this skill only when running on the same computer as "
                        "Brintovale. Remote or container-only agents cannot reach the local service or local file paths "
                        "unless they share this computer's filesystem and localhost.\n\n");
    // Port and token are left out on purpose of the text's use: both may differ at the next
    // launch, while a pointer to the manifest stays usable.
    t += QStringLiteral("## Runtime Connection\n\nBefore calling Brintovale, read this local manifest fresh:\n\n`")
        + manifest + QStringLiteral("`\n\n");
    // These names repeat the keys inserted in refreshConnectionManifest, and the version named
    // here is its apiVersion; a change there needs the same change here.
    t += QStringLiteral(
        "- The manifest is JSON with `baseURL`, `authorizationHeader`, `outputDirectory`, `apiVersion`, `skillVersion`, "
        "`skillPath`, `issuedAt` and `localOnly`.\n"
        "- Do not store, print, commit or summarise `authorizationHeader`.\n"
        "- The token changes with every launch of Brintovale; if a request is refused with a stale header, read the "
        "manifest again.\n"
        "- If `apiVersion` is not `v1`, ask the user to reopen Brintovale and copy the Brintovale Skill again.\n\n");
    // The option names must match the fields of the request body shown further down, since an
    // agent carries them over literally.
    t += QStringLiteral(
        "## Defaults\n\n"
        "- Default to fast plain transcription: `includeTimestamps` `false` and `identifySpeakers` `false`.\n"
        "- Keep short dictation, voice notes, drafts, quick prompts, translation and question-answer tasks on that fast "
        "path unless the user explicitly asks for traceable transcript structure.\n"
        "- Brintovale itself chunks and merges long plain or timestamp-only file transcriptions when `identifySpeakers` "
        "is `false`. Do not split long recordings (online videos, podcasts, lectures, meetings) by hand to avoid model "
        "truncation: submit the local file itself once and read the completed output paths.\n"
        "- Set `includeTimestamps` to `true` when the task needs audio references, subtitles, editing, review, audit "
        "trails, source quotes or navigation in a long recording; prefer timestamps for files longer than about 5 "
        "minutes unless the user asks for plain text only.\n"
        "- Set `identifySpeakers` to `true` only when speaker labels are required (multi-person meetings, interviews, "
        "calls, classes, podcasts, \"who said what\" tasks). Speaker identification is much slower and implies "
        "timestamps.\n\n");
    t += QStringLiteral(
        "## Clarify With The User\n\n"
        "- Use your normal user-question mechanism before submitting when a choice changes runtime cost or output "
        "structure.\n"
        "- When the recording is long or the task ambiguous, ask once with three choices: \"Clean transcript only\", "
        "\"Transcript with timestamps\", \"Transcript with speakers and timestamps\".\n"
        "- Ask before enabling speaker identification when the user mentions multiple people, meeting, interview, call, "
        "podcast, speaker, diarization or \"who said\"; when the recording seems longer than about 10 minutes and the "
        "context does not call it a single-speaker voice note; or when the file name or task suggests a multi-person "
        "recording.\n"
        "- Ask before fixed time-step output when the user says \"time step\", fixed interval, every N seconds, SRT, "
        "subtitles, chapters or indexing, or asks for timestamps without making clear whether utterance timestamps are "
        "enough.\n"
        "- Do not ask when the user already said plain text only, no timestamps, no speakers, single speaker or quick "
        "transcription; when the task is short dictation, translation, prompt drafting or answering a question from the "
        "audio; or when the best output is clear from context (then execute and mention the chosen options in the "
        "result).\n"
        "- `timestamps` means utterance start and end times; `time step` means fixed-interval segmentation, only when "
        "the user explicitly asks for intervals, subtitles, chapters or indexing; `speaker identification` means "
        "generic labels such as `Speaker 1`, never invented personal names unless the user provides a mapping.\n\n");
    // The braces are literal placeholders for the agent to fill from the manifest or the submit
    // reply; the text is joined without arg(), so nothing replaces them here.
    t += QStringLiteral(
        "## How To Transcribe\n\n"
        "1. Read the connection manifest.\n"
        "2. Check `GET {baseURL}/api/v1/health` with the Authorization header.\n"
        "3. Submit `POST {baseURL}/api/v1/transcribe` with the headers `Authorization: {authorizationHeader}` and "
        "`Content-Type: application/json` and this body:\n\n"
        "```json\n{\n  \"filePath\": \"/absolute/path/to/audio-or-video-file\",\n  \"idempotencyKey\": "
        "\"stable-key-for-this-file\",\n  \"includeTimestamps\": false,\n  \"identifySpeakers\": false\n}\n```\n\n"
        "4. Poll every 2 seconds with `GET {baseURL}/api/v1/jobs/{jobId}` and the same header.\n"
        "5. Continue until `status` is `completed`, `failed` or `cancelled`.\n\n"
        "Long jobs are normal, especially with speaker identification; `agentMessage`, `progress`, "
        "`progressDescription` and `lastHeartbeatAt` show that Brintovale is still working.\n\n");
    // The manifest holds the output folder as of the last refresh; a later change of the
    // preference appears there only after another refresh.
    t += QStringLiteral(
        "## Output\n\n"
        "- On completion read `outputMarkdownPath` for the human-readable transcript or `outputJSONPath` for the "
        "structured one; both files lie under the manifest's `outputDirectory`.\n"
        "- Brintovale preserves submitted audio before queueing. On failure read `errorCode`, `recoverySuggestion` and "
        "`recoveryFilePath`, fix and retry without asking the user unless the local file itself is inaccessible or "
        "Brintovale is not running.\n");
    return t;
}

// Joins a translated explanation and a JSON entry for the helper program. The Chinese text is also
// the key of its translation, so editing it means editing the table's key as well.
QString MCPAgentBootstrap::instruction(const QString &helperPath, const QString &language)
{
    // Building the entry as JSON objects escapes quotes and backslashes in the helper's path,
    // which pasted text would not.
    QJsonObject entry;
    entry.insert(QStringLiteral("args"), QJsonArray());
    entry.insert(QStringLiteral("command"), helperPath);
    QJsonObject servers;
    servers.insert(QStringLiteral("brintovale"), entry);
    QJsonObject root;
    root.insert(QStringLiteral("mcpServers"), servers);
    const QString json = QString::fromUtf8(QJsonDocument(root).toJson(QJsonDocument::Indented));
    // The English form is the entry of this text in the English table.
    const QString text = L10n::translated(QStringLiteral(
        "请为你当前使用的 Agent 客户端配置 Brintovale 本机 MCP，并验证连接。\n\n"
        "1. 确认 Agent 与 Brintovale 运行在同一台电脑、同一用户账户下，且 Brintovale 已打开。此服务使用 stdio，不是 HTTP MCP 地址，支持 MCP 2025-11-25。\n"
        "2. 检查当前客户端的 MCP 配置与 Skill 设置，查找已有 Brintovale 接入。只识别能够确认属于 Brintovale 旧本机 HTTP/API/Skill 的条目；保留其他所有服务、设置和 Skill。\n"
        "3. 使用当前客户端支持的 MCP 配置方式，只新增或更新下面的 `brintovale` 条目。Brintovale 点击复制只会写入剪贴板；权限、手动配置和重启均按客户端正常流程完成。\n"
        "4. 按客户端要求重新加载 MCP，确认发现 `brintovale_health`、`brintovale_transcribe`、`brintovale_get_job` 和 `brintovale_get_result`，然后实际调用 `brintovale_health`。验证前不要声称迁移成功。\n"
        "5. 仅在 health 验证成功后，才通过当前客户端正常的设置或 Skill 管理流程停用已确认的旧 Brintovale HTTP/API/Skill 接入。不要直接删除受管 Skill 文件；绝不删除用户音频、文稿、应用 runtime manifest、其他服务或其他 Skill。没有权限或客户端不支持 MCP 时，报告迁移未完成并保持旧接入启用。报告未发现旧接入、验证后已停用旧接入，或迁移仍未完成；然后等待用户指定录音。收到文件后使用绝对路径和稳定的 `idempotencyKey` 提交；用 `brintovale_get_job` 轮询。客户端重载或恢复后，继续用已知 `jobId` 轮询；提交结果不明确时复用同一个幂等键，避免重复排队。用 `brintovale_get_result` 持续读取到 `nextOffset` 为 `null`，拼接每一页的 `text`；JSON 在全部分页拼接后再解析。失败时保留并报告音频恢复路径。\n\n"
        "helper 会读取自己的本机私有连接信息。不要读取、打印、粘贴、提交或暴露访问令牌。将 `command` 当作可执行文件路径，不要拼接为未经转义的 shell 命令。\n\n"
        "```json\n"),
        language);
    // The explanation ends by opening a code fence that is closed here, so a translation must end
    // with the same opening. Trimming drops the line feed after the indented JSON.
    return text + json.trimmed() + QStringLiteral("\n```");
}

} // namespace brintovale
