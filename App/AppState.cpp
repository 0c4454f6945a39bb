/*
 * Holds the status that the interface shows and tells it about changes through Qt signals. Plain
 * fields go through one compare, store and emit helper, while the recovery rows and recent
 * transcriptions are replaced whole and announced without a comparison. Status texts are stored as
 * rendered; reading one back looks up the key and arguments noted by the renderer and renders them
 * again in the current language. Recovery rows are matched by canonical path, and the paths the
 * user dismissed live in a UserDefaults list that decides whether a restored row may return.
 * Recent transcriptions are saved on each addition and read back by an explicit load.
 */
#include "App/AppState.h"

#include "Models/L10n.h"
#include "Platform/Core/UserDefaults.h"
#include "Services/DictationState/CanonicalPath.h"

#include <QDir>
#include <QFileInfo>
#include <QLocale>
#include <QPointer>
#include <QSet>
#include <QTimeZone>
#include <QUrl>
#include <algorithm>

namespace brintovale {

namespace {

// The field is stored before the signal goes out, so a slot that reads the state back sees the new
// value. The early return also stops a slot that sets the same value again from looping.
template <typename T, typename Signal> void assign(AppState *self, T &field, const T &value, Signal signal)
{
    if (field == value)
        return;
    field = value;
    Q_EMIT(self->*signal)();
}

QString render(const QString &key, const QStringList &args = {}) { return L10n::render(key, args); }

// Reads the dismissed list as a set of canonical paths. A missing value or one that is no list
// gives an empty set, and entries that are not strings are skipped, so the next storeDismissed
// drops them from the store as well.
QSet<QString> dismissedPaths(UserDefaults &defaults)
{
    QSet<QString> out;
    const auto stored = defaults.object(QString::fromLatin1(AppState::dismissedRecoveryPathsKey));
    if (!stored || stored->typeId() != QMetaType::QVariantList)
        return out;
    // Paths are made canonical on reading too, so an entry stored in another spelling still
    // matches the canonical path that callers look up.
    for (const QVariant &v : stored->toList())
        if (v.typeId() == QMetaType::QString)
            out.insert(canonicalPath(v.toString()));
    return out;
}

void storeDismissed(UserDefaults &defaults, const QSet<QString> &paths)
{
    // A QSet has no defined order; sorting makes the same set produce the same stored list.
    QStringList sorted(paths.begin(), paths.end());
    std::sort(sorted.begin(), sorted.end());
    // It must be a QVariantList and not a QStringList, because dismissedPaths checks for exactly
    // that type and would read anything else as empty.
    QVariantList list;
    for (const QString &p : sorted)
        list.append(p);
    defaults.set(QString::fromLatin1(AppState::dismissedRecoveryPathsKey), list);
}

QString localPath(const QString &url)
{
    return url.startsWith(QLatin1String("file:")) ? QUrl(url).toLocalFile() : url;
}

} // namespace

namespace {
// Arguments that are lookup keys themselves (a step's name, a cause in a few words) are
// shown in the interface language too; any other argument (a path, a number) is no key
// and stays as it is.
QStringList lookedUp(QStringList args)
{
    for (QString &arg : args)
        arg = L10n::translated(arg);
    return args;
}
} // namespace

// A null store is accepted here and replaced in defaults() on first use. The initial task
// description is a lookup key that shown() translates when it is read.
AppState::AppState(std::shared_ptr<UserDefaults> defaults, QObject *parent)
    : QObject(parent), m_defaults(std::move(defaults)),
      m_currentTaskDescription(QStringLiteral("等待设备连接..."))
{
}

std::function<QString(const QString &, const QStringList &)> AppState::renderer()
{
    // The QPointer lets a service keep this function longer than the AppState lives: the text is
    // still rendered then, just no longer noted.
    return [self = QPointer<AppState>(this)](const QString &key, const QStringList &args) {
        const QString text = L10n::render(key, lookedUp(args));
        // A text equal to its key is not noted; shown() leaves it to L10n::retranslated, which
        // needs no arguments.
        if (self && text != key) {
            // At 64 entries the whole table is emptied before the new one goes in. A text still on
            // show whose entry is lost this way falls back to L10n::retranslated.
            if (self->m_renderings.size() >= 64)
                self->m_renderings.clear();
            self->m_renderings.insert(text, {key, args});
        }
        return text;
    };
}

// Turns a stored text into the current language without changing the field. The stored text is the
// key into m_renderings, so it must be exactly what the renderer returned; a text that was altered
// or joined with another finds no entry.
QString AppState::shown(const QString &stored) const
{
    const auto it = m_renderings.constFind(stored);
    if (it == m_renderings.constEnd())
        return L10n::retranslated(stored); // a text looked up before it was set
    const QString now = L10n::render(it->key, lookedUp(it->args));
    // A service that reads the text back and sets it again keeps its source.
    if (now != stored && !m_renderings.contains(now))
        m_renderings.insert(now, *it);
    return now;
}

AppState::~AppState() = default;

// The standard store is fetched on first need and kept, so later calls return the same object. The
// const_cast allows that caching from a const method.
UserDefaults &AppState::defaults() const
{
    if (!m_defaults)
        const_cast<AppState *>(this)->m_defaults = UserDefaults::standard();
    return *m_defaults;
}

void AppState::setCurrentStatus(PipelineStatus s) { assign(this, m_currentStatus, s, &AppState::currentStatusChanged); }
void AppState::setCurrentTaskDescription(const QString &t)
{
    assign(this, m_currentTaskDescription, t, &AppState::currentTaskDescriptionChanged);
}
// The value is stored as given, without clamping, and compared exactly, so the smallest difference
// notifies.
void AppState::setProgress(double p) { assign(this, m_progress, p, &AppState::progressChanged); }
void AppState::setErrorMessage(const std::optional<QString> &m)
{
    assign(this, m_errorMessage, m, &AppState::errorMessageChanged);
}
// The five slice setters share sliceProgressChanged, so a slot cannot tell which field moved and
// has to read them all. Writing several in a row emits once per field that changed, and slots see
// the states in between.
void AppState::setLastProcessedFile(const std::optional<QString> &v)
{
    assign(this, m_lastProcessedFile, v, &AppState::sliceProgressChanged);
}
void AppState::setTotalSlices(int v) { assign(this, m_totalSlices, v, &AppState::sliceProgressChanged); }
void AppState::setCurrentSliceNumber(std::optional<int> v)
{
    assign(this, m_currentSliceNumber, v, &AppState::sliceProgressChanged);
}
void AppState::setCurrentCompletedSlices(int v)
{
    assign(this, m_currentCompletedSlices, v, &AppState::sliceProgressChanged);
}
void AppState::setCurrentSliceFile(const std::optional<QString> &v)
{
    assign(this, m_currentSliceFile, v, &AppState::sliceProgressChanged);
}
// The flag and its message share one signal but are written separately, so a slot may see the flag
// raised while the message is still the earlier one.
void AppState::setIsPipelineStalled(bool v) { assign(this, m_isPipelineStalled, v, &AppState::stallChanged); }
void AppState::setPipelineStallMessage(const std::optional<QString> &v)
{
    assign(this, m_pipelineStallMessage, v, &AppState::stallChanged);
}
// State, model and text are three separate writes behind engineStateChanged; after the first of
// them the other two may still describe the previous engine.
void AppState::setEngineState(const EngineState &s) { assign(this, m_engineState, s, &AppState::engineStateChanged); }
void AppState::setEngineStateModel(std::optional<TranscriptionModel> m)
{
    assign(this, m_engineStateModel, m, &AppState::engineStateChanged);
}
void AppState::setEngineStatusText(const QString &t)
{
    assign(this, m_engineStatusText, t, &AppState::engineStateChanged);
}
void AppState::setIsLocalAPIServerRunning(bool v)
{
    assign(this, m_isLocalAPIServerRunning, v, &AppState::isLocalAPIServerRunningChanged);
}
void AppState::setUpdateStatus(const UpdateStatus &s) { assign(this, m_updateStatus, s, &AppState::updateStatusChanged); }

void AppState::setRecoveryRecordings(const QList<RecoveryRecording> &rows)
{
    m_recoveryRecordings = rows;
    Q_EMIT recoveryRecordingsChanged();
}

void AppState::setRecentTranscriptions(const QList<RecentTranscription> &list)
{
    m_recentTranscriptions = list;
    Q_EMIT recentTranscriptionsChanged();
}

// With nothing stored the current list stays as it is and no signal goes out. A stored value that
// cannot be decoded replaces it with an empty list.
void AppState::loadRecentTranscriptions()
{
    const auto stored = defaults().object(QString::fromLatin1(recentTranscriptionsKey));
    if (!stored)
        return;
    // The value may be held as bytes or as a string; both end up as the UTF-8 bytes that
    // decodeList takes.
    const QByteArray data = stored->typeId() == QMetaType::QByteArray ? stored->toByteArray()
                                                                       : stored->toString().toUtf8();
    setRecentTranscriptions(RecentTranscription::decodeList(data).value_or(QList<RecentTranscription>{}));
}

// The entry gets its id and UTC time here, and RecentTranscription::inserting decides how it joins
// the list. The list is announced before it is saved.
void AppState::addRecentTranscription(const QString &text, DictationMode mode)
{
    RecentTranscription entry{QUuid::createUuid(), text, mode, QDateTime::currentDateTimeUtc()};
    setRecentTranscriptions(RecentTranscription::inserting(m_recentTranscriptions, entry));
    persistRecentTranscriptions();
}

void AppState::persistRecentTranscriptions()
{
    const QByteArray data = RecentTranscription::encodeList(m_recentTranscriptions);
    // An empty encoding is not written, so the list saved earlier stays in the store.
    if (data.isEmpty())
        return;
    defaults().set(QString::fromLatin1(recentTranscriptionsKey), data);
}

// Compares whole path components, not characters: "/a/recordings/x" is not inside "/a/rec",
// because "recordings" differs from "rec". The root itself does not count as inside, since a path
// needs more components than the root; that size check also keeps std::equal within p.
bool AppState::isInside(const QString &path, const QString &root)
{
    const QStringList p = canonicalPath(localPath(path)).split(QLatin1Char('/'), Qt::SkipEmptyParts);
    const QStringList r = canonicalPath(localPath(root)).split(QLatin1Char('/'), Qt::SkipEmptyParts);
    if (p.size() <= r.size())
        return false;
    return std::equal(r.begin(), r.end(), p.begin());
}

// Audio and raw transcript clean-ups change nothing here. The other kinds clear the recent list
// and touch the recovery rows below archiveRoot; rows elsewhere stay. The saved list is removed
// from the store passed in, so that must be the store this object loads from, or the next load
// brings the list back.
void AppState::clearRecentTranscriptions(CleanupKind kind, UserDefaults &store, const QString &archiveRoot)
{
    if (kind == CleanupKind::audio || kind == CleanupKind::rawTranscript)
        return;
    QList<int> inside;
    for (int i = 0; i < m_recoveryRecordings.size(); ++i)
        if (isInside(m_recoveryRecordings[i].url, archiveRoot))
            inside.append(i);
    if (!inside.isEmpty()) {
        QList<RecoveryRecording> rows = m_recoveryRecordings;
        // With the processed transcripts gone the rows themselves remain and lose just their
        // retained text; a full clean-up removes the rows.
        if (kind == CleanupKind::processedTranscript) {
            for (int i : inside)
                rows[i].retainedText.reset();
        } else {
            // Removal runs from the highest index down so the remaining indices stay valid. With
            // rows 1 and 3 marked, removing 1 first would move row 3 to index 2.
            for (auto it = inside.rbegin(); it != inside.rend(); ++it)
                rows.removeAt(*it);
        }
        setRecoveryRecordings(rows);
    }
    setRecentTranscriptions({});
    store.remove(QString::fromLatin1(recentTranscriptionsKey));
}

void AppState::addRecoveryRecording(const QString &url, const QString &mode, const std::optional<QDateTime> &date,
                                    const std::optional<QUuid> &sourceEventID,
                                    const std::optional<QString> &retainedText, bool hasAudio,
                                    const std::optional<RecoveryDisposition> &disposition, bool isRestoring,
                                    bool bypassDismissal, UserDefaults &store)
{
    const QString path = canonicalPath(localPath(url));
    QSet<QString> dismissed = dismissedPaths(store);
    if (isRestoring) {
        // A bypassed dismissal shows the row but leaves its path on the list, so a later restore
        // without the bypass hides it again.
        if (dismissed.contains(path) && !bypassDismissal)
            return;
    } else if (dismissed.remove(path)) {
        // Reached only when the path really was on the list; otherwise the store is not written.
        storeDismissed(store, dismissed);
    }

    // Rows keep the url as it was given, so both sides are made canonical for each comparison.
    for (int i = 0; i < m_recoveryRecordings.size(); ++i) {
        if (canonicalPath(localPath(m_recoveryRecordings[i].url)) != path)
            continue;
        QList<RecoveryRecording> rows = m_recoveryRecordings;
        // A refresh fills in retained text and disposition but does not erase them with an absent
        // value. The row's id, date, mode and position stay, and the other arguments are ignored.
        if (retainedText && !retainedText->isEmpty())
            rows[i].retainedText = retainedText;
        if (disposition)
            rows[i].recoveryDisposition = disposition;
        setRecoveryRecordings(rows);
        return;
    }
    QList<RecoveryRecording> rows = m_recoveryRecordings;
    rows.append(RecoveryRecording{QUuid::createUuid(), url, date.value_or(QDateTime::currentDateTimeUtc()), mode,
                                  sourceEventID, retainedText, hasAudio, disposition});
    // Newest first. The sort is stable and the new row was appended last, so among rows with the
    // same date it comes after the existing ones.
    std::stable_sort(rows.begin(), rows.end(),
                     [](const RecoveryRecording &a, const RecoveryRecording &b) { return a.date > b.date; });
    setRecoveryRecordings(rows);
}

// The dismissal is stored by canonical path so that it holds for later restores, while the row
// leaves the list by id. An id that is no longer in the list still records the path.
void AppState::dismissRecoveryRecording(const RecoveryRecording &row, UserDefaults &store)
{
    QSet<QString> dismissed = dismissedPaths(store);
    dismissed.insert(canonicalPath(localPath(row.url)));
    storeDismissed(store, dismissed);
    QList<RecoveryRecording> rows = m_recoveryRecordings;
    rows.erase(std::remove_if(rows.begin(), rows.end(), [&](const RecoveryRecording &r) { return r.id == row.id; }),
               rows.end());
    setRecoveryRecordings(rows);
}

// Both ask spellings share one label, and a mode that is not recognised, an empty one included, is
// labelled as voice.
QString AppState::modeLabel(const RecoveryRecording &row)
{
    if (row.mode == QLatin1String("translate"))
        return render(QStringLiteral("翻译"));
    if (row.mode == QLatin1String("ask") || row.mode == QLatin1String("askAnything"))
        return render(QStringLiteral("提问"));
    return render(QStringLiteral("语音"));
}

// Reads the two folders above the file. For "/rec/2024-05-06/14-30-05_x/a.wav" the recording
// folder is "14-30-05_x", its part before the underscore "14-30-05" and its parent "2024-05-06",
// giving "2024-05-06/14-30-05". The result is in local time.
std::optional<QDateTime> AppState::parseFolderTimestamp(const QString &url)
{
    const QFileInfo file(localPath(url));
    const QDir recordingFolder = file.dir();
    const QString recordingName = recordingFolder.dirName();
    const QString dateName = QFileInfo(recordingFolder.absolutePath()).dir().dirName();
    const QString timePart = recordingName.section(QLatin1Char('_'), 0, 0);
    if (timePart.isEmpty() || dateName.isEmpty())
        return std::nullopt;
    const QString text = dateName + QLatin1Char('/') + timePart;
    // The year-first form is tried first, then the month-first one, where "05-06-2024" means 6
    // May.
    for (const QString &pattern : {QStringLiteral("yyyy-MM-dd/HH-mm-ss"), QStringLiteral("MM-dd-yyyy/HH-mm-ss")}) {
        QDateTime d = QDateTime::fromString(text, pattern);
        if (d.isValid())
            return d;
    }
    return std::nullopt;
}

QString AppState::timeLabel(const RecoveryRecording &row, const QDateTime &now)
{
    // The folder's time wins over the row's own date, which may just be the moment the row was
    // added.
    const QDateTime moment = parseFolderTimestamp(row.url).value_or(row.date.toLocalTime());
    const QLocale locale;
    // Both moments are compared as local calendar days. A recording of today reads like "今天
    // 14:30:05" in the interface language; any other day reads "05-06 14:30", without seconds or
    // year.
    if (moment.toLocalTime().date() == now.toLocalTime().date())
        return render(QStringLiteral("今天")) + QLatin1Char(' ') + locale.toString(moment.toLocalTime(), QStringLiteral("HH:mm:ss"));
    return locale.toString(moment.toLocalTime(), QStringLiteral("MM-dd HH:mm"));
}

// Texts are rendered at the time of the call, so a view has to ask again after a language switch.
// The kinds for work in progress carry no symbol.
AppState::UpdateStatus::Presentation AppState::UpdateStatus::presentation() const
{
    const QString success = QStringLiteral("success");
    const QString orange = QStringLiteral("orange");
    const QString destructive = QStringLiteral("destructive");
    const QString warning = QStringLiteral("exclamationmark.triangle.fill");
    switch (kind) {
    case Kind::idle: return {render(QStringLiteral("未检查更新")), QStringLiteral("circle.dashed"), QStringLiteral("secondary")};
    case Kind::checking: return {render(QStringLiteral("正在检查更新…")), std::nullopt, orange};
    case Kind::upToDate: return {render(QStringLiteral("已是最新版本")), QStringLiteral("checkmark.circle.fill"), success};
    case Kind::available:
        return {render(QStringLiteral("发现新版本 {0}"), {version}), QStringLiteral("arrow.down.circle.fill"), success};
    case Kind::downloading: return {render(QStringLiteral("正在下载更新 {0}"), {version}), std::nullopt, orange};
    case Kind::readyToInstall:
        return {render(QStringLiteral("更新 {0} 已就绪"), {version}), QStringLiteral("arrow.clockwise"), success};
    case Kind::installing: return {render(QStringLiteral("正在安装更新 {0}"), {version}), std::nullopt, orange};
    // The three failures show their message as it was set, without a lookup here.
    case Kind::downloadFailed:
    case Kind::installationFailed:
    case Kind::failed: return {message, warning, destructive};
    }
    return {};
}

} // namespace brintovale
