/*
 * Lists the meetings of one vault, tells editable notes from read-only archives, and decides
 * whether an archive may receive a transcript draft. Operations go through a vault that owner()
 * builds on first use, and scanning, opening and drafting each take a new snapshot before they
 * classify. Drafting has one gate, draftContext(), which throws when a meeting does not qualify;
 * rendering and audio preparation pass through it again instead of reusing an earlier answer. The
 * vault is shared state without a lock here, so the methods rely on being called one at a time, as
 * jobs given to run().
 */
#include "Services/NoteTaker/Runtime/NoteTakerVaultIO.h"

#include "Models/L10n.h"
#include "Services/NoteTaker/Runtime/NoteTakerPlaybackInventory.h"
#include "Services/NoteTaker/Runtime/NoteTakerRuntimeFailure.h"
#include "Services/NoteTaker/Transcripts/CanonicalJson.h"
#include "Services/NoteTaker/Vault/NoteTakerLegacyEvidencePackage.h"
#include "Services/NoteTaker/Vault/NoteTakerLegacyEvidenceReader.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QStringDecoder>
#include <qcoro/qcorofuture.h>

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <sys/stat.h>
#include <map>

namespace brintovale {

// There is no default case, so a compiler that warns about switches points out a new kind without
// a text. A value outside the cases gives an empty string.
QString NoteTakerRuntimeFailure::message(NoteTakerRuntimeFailureKind kind)
{
    switch (kind) {
    case NoteTakerRuntimeFailureKind::unavailable: return L10n::render(QStringLiteral("笔记不可用；已有文件未被替换。"), {});
    case NoteTakerRuntimeFailureKind::readOnly:
        return L10n::render(QStringLiteral("此归档在当前版本中只读；请打开原文件夹查看完整材料。"), {});
    case NoteTakerRuntimeFailureKind::existingTranscriptionMaterial:
        return L10n::render(
            QStringLiteral("已有转写材料，本版本暂不支持继续处理；为避免重复转写，未启动任务。仍可查看和播放。"), {});
    }
    return {};
}

NoteTakerRuntimeFailure::NoteTakerRuntimeFailure(NoteTakerRuntimeFailureKind kind) : DescribedError(kind, message(kind)) {}

namespace {

// One size limit for the file contents read here: notes, transcripts, records and artifacts.
constexpr qint64 documentLimit = NoteTakerLegacyEvidencePackage::documentLimit;

// Every entry of a folder, hidden ones included; a folder that cannot be listed throws.
QStringList listing(const QString &folder)
{
    DIR *dir = ::opendir(QFile::encodeName(folder).constData());
    if (!dir)
        NoteTakerVaultFailure::throwErrno();
    QStringList names;
    // readdir() returns null both at the end and on failure, and only errno tells them apart. It
    // is cleared again after each entry, because the work in the loop may set it.
    errno = 0;
    while (const dirent *e = ::readdir(dir)) {
        const QString name = QFile::decodeName(e->d_name);
        if (name != QLatin1String(".") && name != QLatin1String(".."))
            names << name;
        errno = 0;
    }
    // Saved before closedir(), which may overwrite errno.
    const int failure = errno;
    ::closedir(dir);
    if (failure != 0)
        throw NoteTakerVaultFailure::io(failure);
    // readdir() gives no fixed order, and callers compare the result with fixed lists.
    std::sort(names.begin(), names.end());
    return names;
}

// Stateless decoding counts a sequence cut off at the end as an error instead of keeping it for a
// next call. The bytes "a" and 0xC3 therefore throw; nothing is replaced silently.
QString utf8OrExternalChange(const QByteArray &bytes)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(bytes);
    if (decoder.hasError())
        throw NoteTakerVaultFailure::externalChange();
    return text;
}

// The prefix has 11 characters, so only names of exactly 17 match: ".note-save-a1B2c3" does,
// ".note-save-" alone does not. The last six may be anything.
bool isSaveLeftover(const QString &name)
{
    static const QString prefix = QStringLiteral(".note-save-");
    return name.startsWith(prefix) && name.size() == prefix.size() + 6;
}

// What Linux editors and file managers leave beside a file they showed or edited:
// backups ("note.md~"), vim swap files, emacs locks and auto-saves, GIO's and the
// office suite's save and lock files, and the file managers' folder settings. Only
// plain files (an emacs lock is a link) count, and nothing of them is ever read.
bool isDesktopArtefact(const QString &folder, const QString &name)
{
    // The pattern covers the whole name: "note.md~" and ".note.md.swp" match, while "~" alone does
    // not, since a character must come before it.
    static const QRegularExpression pattern(QStringLiteral(
        R"(^(.+~|\..+\.sw[a-p]|\.#.+|#.+#|\.goutputstream-.+|\.~lock\..+#|\.directory|\.hidden)$)"));
    if (!pattern.match(name).hasMatch())
        return false;
    struct stat st {};
    // lstat() looks at a link itself, not at its target. If the entry cannot be examined it is not
    // an artefact and stays in the listing.
    if (::lstat(QFile::encodeName(folder + u'/' + name).constData(), &st) != 0)
        return false;
    // A folder never counts, whatever its name, and a link counts only with the ".#" prefix.
    return S_ISREG(st.st_mode) || (S_ISLNK(st.st_mode) && name.startsWith(QStringLiteral(".#")));
}

// The listing without the desktop's artefacts.
QStringList ownListing(const QString &folder)
{
    // Removing entries keeps the sorted order, so the result can still be compared with a fixed
    // list.
    QStringList names = listing(folder);
    names.removeIf([&](const QString &name) { return isDesktopArtefact(folder, name); });
    return names;
}

bool isNamesFile(const QString &name)
{
    return name.startsWith(QStringLiteral("speaker-transcript-")) && name.endsWith(QStringLiteral(".names.json"));
}

} // namespace

// Opens nothing yet. A vault that cannot be opened shows up in the first method that calls
// owner().
NoteTakerVaultIO::NoteTakerVaultIO(QString root, std::optional<QString> workStoreBase, Hook hook)
    : m_root(std::move(root)), m_workStoreBase(std::move(workStoreBase)), m_hook(std::move(hook))
{
}

NoteTakerVaultIO::~NoteTakerVaultIO() = default;

// Runs the hook in place on the calling thread; an exception from it ends the operation that
// reported. Without a hook nothing happens.
void NoteTakerVaultIO::report(NoteTakerIOOperation operation) const
{
    if (m_hook)
        m_hook(operation);
}

// Returns the length of the header including its closing line, or 0 if there is no complete one.
// In "---\na: 1\n---\nHi" the closing mark is found at 8, so the result is 13 and the body is
// "Hi". The search starts at 4, so "---\n---\n" has no header and gives 0.
qsizetype NoteTakerVaultIO::frontMatterLength(const QString &text)
{
    if (!text.startsWith(QStringLiteral("---\n")))
        return 0;
    const qsizetype close = text.indexOf(QStringLiteral("\n---\n"), 4);
    return close < 0 ? 0 : close + 5;
}

// Compares the first non-empty piece between colons on each line, without blanks and quotes, and
// respects case. A line starting with "finalDigest": in quotes matches; "a: finalDigest" does not,
// because only the key side counts.
bool NoteTakerVaultIO::hasPublicationKey(const QString &header)
{
    static const QStringList keys{QStringLiteral("finalDigest"), QStringLiteral("transcriptDigest"),
                                  QStringLiteral("contentVersion")};
    const auto trimmed = [](QString piece) {
        const auto strip = [](QChar c) { return c == u' ' || c == u'\t' || c == u'"' || c == u'\''; };
        qsizetype from = 0, to = piece.size();
        while (from < to && strip(piece.at(from)))
            ++from;
        while (to > from && strip(piece.at(to - 1)))
            --to;
        return piece.mid(from, to - from);
    };
    for (const QString &line : header.split(u'\n', Qt::SkipEmptyParts)) {
        QString first;
        for (const QString &piece : line.split(u':'))
            if (!piece.isEmpty()) {
                first = piece;
                break;
            }
        if (keys.contains(trimmed(first)))
            return true;
    }
    return false;
}

// Builds the vault once and hands out the same instance afterwards. If building it throws, m_vault
// stays empty and the next call tries again.
NoteTakerVault &NoteTakerVaultIO::owner()
{
    if (!m_vault)
        m_vault.emplace(QUrl::fromLocalFile(m_root), NoteTakerVault::Layout::normal, QTimeZone::systemTimeZone(),
                        NoteTakerVault::SynchronizationOverride{}, m_workStoreBase);
    return *m_vault;
}

// Takes one snapshot, lists the meetings from it and classifies each against the same snapshot, so
// all entries describe one state of the evidence.
NoteTakerVaultIO::Discovery NoteTakerVaultIO::scan()
{
    report(NoteTakerIOOperation::scan);
    NoteTakerVault &vault = owner();
    const auto snapshot = vault.readSnapshot(std::nullopt);
    const auto meetings = vault.listMeetings(snapshot);
    Discovery discovery;
    discovery.root = vault.root();
    for (const auto &meeting : meetings) {
        Entry entry{meeting, false, std::nullopt};
        // A meeting the vault already has an issue for takes that issue and stays read-only; it is
        // not classified at all.
        const auto issue = vault.recoveryIssues().find(meeting.relativePath);
        if (issue != vault.recoveryIssues().end()) {
            entry.issue = issue->second;
        } else {
            // One meeting that cannot be classified is listed read-only with why;
            // the scan goes on.
            try {
                entry.canEdit = isNativeManualDraft(meeting, snapshot);
            } catch (...) {
                entry.issue = NoteTakerReadIssue::from(std::current_exception());
            }
        }
        discovery.entries.push_back(std::move(entry));
    }
    // These are the vault's own issues. A failure met while classifying above stays on its entry
    // only.
    discovery.issues = vault.recoveryIssues();
    for (const auto &[key, issue] : discovery.issues) {
        const auto &failure = issue.failure();
        // Only a meeting whose missing file is note.md itself, under raw/meetings/, qualifies. It
        // is offered as a missing note when the vault can still describe it without that file, and
        // its issue stays in the list too.
        if (failure && failure->kind() == NoteTakerVaultFailure::Kind::notFound
            && failure->path() == QLatin1String("note.md") && key.startsWith(QLatin1String("raw/meetings/")))
            if (auto meeting = vault.withoutNote(key))
                discovery.missingNotes.emplace(key, std::move(*meeting));
    }
    return discovery;
}

// Classifies the meeting anew at each call. Unlike in scan(), a failure to classify is thrown to
// the caller.
NoteTakerVaultIO::Entry NoteTakerVaultIO::open(const QString &relativePath)
{
    report(NoteTakerIOOperation::open);
    NoteTakerVault &vault = owner();
    const auto snapshot = vault.readSnapshot(std::nullopt);
    const auto meeting = vault.open(relativePath, false, snapshot, false);
    const bool canEdit = isNativeManualDraft(meeting, snapshot);
    return Entry{meeting, canEdit, std::nullopt};
}

// Keeps to the size limit and throws on bytes that are not valid UTF-8, so callers get the whole
// text or an exception.
QString NoteTakerVaultIO::readText(const QString &url, const QString &under)
{
    return utf8OrExternalChange(NoteTakerLegacyEvidencePackage::bytes(url, under, documentLimit));
}

// Returns both texts with their front matter. If either cannot be read the call throws, so there
// is no half-filled result.
NoteTakerArchivedText NoteTakerVaultIO::readArchive(const QString &relativePath)
{
    const Entry entry = open(relativePath);
    // An editable note is read through its document session, never as an archive.
    if (entry.canEdit)
        throw NoteTakerVaultFailure::externalChange();
    NoteTakerArchivedText text;
    text.path = relativePath;
    text.notes = readText(entry.meeting.noteURL, entry.meeting.folderURL);
    text.transcript = readText(entry.meeting.transcriptURL, entry.meeting.folderURL);
    return text;
}

NoteTakerVaultIO::NewMeeting NoteTakerVaultIO::planMeeting(const QString &title, const QDateTime &createdAt)
{
    report(NoteTakerIOOperation::create);
    NoteTakerVault &vault = owner();
    // The plan travels with its own const copy of the vault object, which stays alive
    // independently of this reader.
    return NewMeeting{vault.planMeeting(title, createdAt, QStringLiteral("draft")),
                      std::make_shared<const NoteTakerVault>(vault)};
}

// Reports a playback operation for internal callers too: one prepareDraft() reports it twice, once
// through draftContext() and once directly.
std::vector<MeetingAudioPlaybackDescriptor> NoteTakerVaultIO::playbackInventory(const QString &relativePath)
{
    report(NoteTakerIOOperation::playback);
    return NoteTakerPlaybackInventory::meeting(owner(), relativePath);
}

// Lists the folder without desktop artefacts and without a save's own staging folders. An empty
// list also means that a staging folder held something foreign; isNativeManualDraft() then
// refuses, because it expects five names.
QStringList NoteTakerVaultIO::nativeMembers(const QString &folder)
{
    // A staging folder holding nothing or only its staged text is a save's own.
    const auto isOwnStaging = [&folder](const QString &child) {
        NoteTakerLegacyEvidenceReader::validatePath(child, folder, true);
        // The plain listing is used here, so even an editor backup inside a staging folder makes
        // it foreign.
        const QStringList inside = listing(child);
        if (inside.isEmpty())
            return true;
        if (inside == QStringList{QStringLiteral("text.utf8")}) {
            NoteTakerLegacyEvidenceReader::validatePath(child + QStringLiteral("/text.utf8"), folder, false);
            return true;
        }
        return false;
    };
    // Only ENOENT means gone. Any other error, such as a denied access, lets the original
    // exception stand.
    const auto isGone = [](const QString &path) {
        struct stat st {};
        return ::lstat(QFile::encodeName(path).constData(), &st) != 0 && errno == ENOENT;
    };
    QStringList members;
    for (const QString &name : ownListing(folder)) {
        const QString child = folder + u'/' + name;
        if (isSaveLeftover(name)) {
            // A save of an open note runs beside this reader: between the listing and
            // the look inside, its staged text is renamed or removed and then its
            // folder. One that went meanwhile was a save that finished; a second look
            // finds at most the empty folder the save is about to remove.
            bool own = false;
            // At most two looks. If text.utf8 is listed and then removed before it is validated,
            // the first look throws; the second finds the empty folder and accepts it. A second
            // failure is passed on, unless the folder itself has gone.
            for (int look = 0;; ++look) {
                try {
                    own = isOwnStaging(child);
                    break;
                } catch (...) {
                    if (isGone(child)) {
                        own = true;
                        break;
                    }
                    if (look == 1)
                        throw;
                }
            }
            // A leftover holding anything else is not ours to ignore.
            if (!own)
                return {};
            continue;
        }
        members << name;
    }
    std::sort(members.begin(), members.end());
    return members;
}

// True only for a meeting that is still as a new manual note starts out: draft state, no calendar
// link, no evidence record, exactly the expected members, an empty transcript and no audio or ASR
// files. The content of note.md plays no part. Anything else makes the meeting a read-only
// archive.
bool NoteTakerVaultIO::isNativeManualDraft(const NoteTakerMeeting &meeting, const NoteTakerLegacyEvidenceSnapshot &snapshot)
{
    if (meeting.state != QLatin1String("draft") || meeting.calendarAssociation)
        return false;
    if (snapshot.record(meeting.folderURL, meeting.relativePath))
        return false;
    // Must stay in sorted order, because it is compared as a whole with a sorted listing. A new
    // member belongs at its sorted place.
    static const QStringList pristine{QStringLiteral("audio"), QStringLiteral("note.md"), QStringLiteral("raw-asr"),
                                      QStringLiteral("recording.json"), QStringLiteral("transcript.md")};
    if (nativeMembers(meeting.folderURL) != pristine)
        return false;
    // Empty means zero bytes: a single newline is enough to make the meeting an archive.
    if (!NoteTakerLegacyEvidencePackage::bytes(meeting.transcriptURL, meeting.folderURL, documentLimit).isEmpty())
        return false;
    for (const QString &dir : {meeting.rawASRDirectoryURL, meeting.microphoneDirectoryURL, meeting.systemDirectoryURL}) {
        NoteTakerLegacyEvidenceReader::validatePath(dir, meeting.folderURL, true);
        // Artefacts are left out, so a file manager's settings file in an audio folder does not
        // lock the note.
        if (!ownListing(dir).isEmpty())
            return false;
    }
    return ownListing(meeting.folderURL + QStringLiteral("/audio"))
           == QStringList{QStringLiteral("microphone"), QStringLiteral("system")};
}

// Decides in order: the meeting's state, older evidence, the transcript and its record, raw ASR
// output, then the audio. Each refusal is an exception whose kind carries the reason, so a
// returned context always belongs to a meeting that passed. The warnings it collects do not block
// the draft.
NoteTakerVaultIO::DraftContext NoteTakerVaultIO::draftContext(const QString &relativePath)
{
    using Coordinator = NoteTakerPostMeetingCoordinator;
    NoteTakerVault &vault = owner();
    const QString root = vault.root();
    const auto snapshot = vault.readSnapshot(std::nullopt);
    const auto meeting = vault.open(relativePath, false, snapshot, false);
    const QString folder = meeting.folderURL;

    // Only a meeting this build recorded and finished may receive a draft.
    if (meeting.state != QLatin1String("stopped"))
        throw NoteTakerRuntimeFailure::readOnly();
    if (snapshot.record(folder, meeting.relativePath))
        throw NoteTakerRuntimeFailure::readOnly();
    // The presence of final.json is enough to refuse; it is not read.
    if (NoteTakerLegacyEvidencePackage::present(folder + QStringLiteral("/final.json")))
        throw NoteTakerRuntimeFailure::readOnly();

    // Read once: the digest, the text and the header and body tests all come from these bytes and
    // so describe the same version of the file.
    const QByteArray bytes = NoteTakerLegacyEvidencePackage::bytes(meeting.transcriptURL, root, documentLimit);
    const QString text = utf8OrExternalChange(bytes);
    const qsizetype headerLength = frontMatterLength(text);
    const bool publicationKey = hasPublicationKey(text.left(headerLength));
    const bool bodyBlank = text.mid(headerLength).trimmed().isEmpty();

    // Paths are normalized because they are compared as strings with the record's own names file
    // below. This uses the full listing.
    QStringList namesFiles;
    for (const QString &name : listing(folder))
        if (isNamesFile(name))
            namesFiles << QDir::cleanPath(folder + u'/' + name);

    DraftContext context;
    context.folder = folder;
    context.transcriptURL = meeting.transcriptURL;
    context.preimage = noteTakerFingerprint(bytes);
    context.text = text;

    // Material this build did not write means the meeting is not ours to rewrite.
    const auto requireUntouched = [&] {
        if (publicationKey || !namesFiles.isEmpty() || !bodyBlank)
            throw NoteTakerRuntimeFailure::readOnly();
    };

    std::optional<Coordinator::Record> record;
    const QString recordURL = folder + u'/' + Coordinator::recordFileName;
    if (NoteTakerLegacyEvidencePackage::present(recordURL)) {
        record = Coordinator::validatedNativeRecord(NoteTakerLegacyEvidencePackage::bytes(recordURL, root, documentLimit));
        const bool takeover = record->draftPublication && record->draftPublication->semanticTakeover;
        if (takeover)
            report(NoteTakerIOOperation::semantic);
        // A semantic state decides alone when there is one. Otherwise a recorded draft is checked
        // by digest, and a record with neither needs an untouched transcript.
        context.semanticState = Coordinator::semanticState(*record, folder, relativePath, text);
        if (context.semanticState) {
            const auto &state = *context.semanticState;
            // The recorded final file, or else the names file derived from the artifact, is the
            // only one accepted; one more beside it refuses the meeting.
            const QString own = QDir::cleanPath(state.finalRecordURL.value_or(NoteTakerSpeakerNames::namesFileURL(state.artifactURL)));
            for (const QString &names : namesFiles)
                if (names != own)
                    throw NoteTakerRuntimeFailure::readOnly();
        } else if (record->draftPublication) {
            // With preimage digest A and draft digest B in the record, a transcript with A passes,
            // as does one with B. Any other digest means it was edited and throws, so a draft
            // never replaces the edit.
            if (publicationKey || !namesFiles.isEmpty())
                throw NoteTakerRuntimeFailure::readOnly();
            // The transcript must be the one the run started from or the draft it wrote.
            if (context.preimage != record->transcriptPreimageDigest
                && context.preimage != record->draftPublication->draftDigest)
                throw NoteTakerVaultFailure::externalChange();
        } else {
            requireUntouched();
        }
    } else {
        requireUntouched();
    }

    // ASR output without a recorded draft stops the load, so that a second transcription is not
    // started over it. The full listing is used: even a hidden file counts. This kind of failure
    // is shown without the unsupported prefix.
    if (!record || !record->draftPublication) {
        if (NoteTakerLegacyEvidenceReader::validateOptionalPath(meeting.rawASRDirectoryURL, root, true)
            && !listing(meeting.rawASRDirectoryURL).isEmpty())
            throw NoteTakerRuntimeFailure::existingTranscriptionMaterial();
    }

    const auto fragments = playbackInventory(relativePath);
    if (fragments.empty())
        throw NoteTakerRuntimeFailure::readOnly();
    // The slash matters: without it a folder ending in "m1" would also accept files from "m10".
    for (const auto &fragment : fragments)
        if (!fragment.url.startsWith(folder + u'/'))
            throw NoteTakerRuntimeFailure::readOnly();

    // What the recording itself cannot vouch for.
    constexpr double tolerance = 0.05;
    // Added every time, so the warnings are never empty on return.
    context.warnings << L10n::render(QStringLiteral("录音完整性未知；ASR 成功不代表整场录音完整。"), {});
    std::map<NoteTakerAudioSource, std::vector<MeetingAudioPlaybackDescriptor>> bySource;
    for (const auto &fragment : fragments)
        bySource[fragment.source].push_back(fragment);
    if (bySource.size() < 2)
        context.warnings << L10n::render(QStringLiteral("仅有一个音源；另一个音轨缺失。"), {});
    std::vector<double> starts, ends;
    for (const auto &[source, list] : bySource) {
        // Takes the extremes over all fragments instead of relying on their order. Fragments
        // starting at 0 and 10 with durations 10 and 5 give a track from 0 to 15.
        double start = list.front().sessionStart, end = list.front().sessionStart + list.front().duration;
        for (const auto &f : list) {
            start = std::min(start, f.sessionStart);
            end = std::max(end, f.sessionStart + f.duration);
        }
        starts.push_back(start);
        ends.push_back(end);
    }
    // The iterators can be dereferenced because there is at least one fragment, and so at least
    // one source.
    const auto [minStart, maxStart] = std::minmax_element(starts.begin(), starts.end());
    const auto [minEnd, maxEnd] = std::minmax_element(ends.begin(), ends.end());
    // Tracks ending at 60 and 58.9 differ by 1.1, more than 0.05, and cause the warning. A single
    // track ending at 58.9 does so too if the meeting's duration is 60. An unknown duration counts
    // as 0 and adds no warning of its own.
    if (*maxStart - *minStart > tolerance || *maxEnd - *minEnd > tolerance
        || meeting.duration.value_or(0) - *minEnd > tolerance)
        context.warnings << L10n::render(QStringLiteral("音轨起止覆盖不一致，可能存在提前结束或缺失。"), {});
    bool gap = false;
    for (auto &[source, list] : bySource) {
        // Sorts the grouped copies; the inventory itself keeps its order.
        std::stable_sort(list.begin(), list.end(),
                         [](const auto &a, const auto &b) { return a.sessionStart < b.sessionStart; });
        // Starting from 0 makes a late first fragment count as a gap. With fragments 0 to 10,
        // 10.02 to 20 and 20.5 to 30, the step of 0.02 passes and the step of 0.5 sets the
        // warning.
        double previousEnd = 0;
        for (const auto &f : list) {
            if (f.sessionStart - previousEnd > tolerance) {
                gap = true;
                break;
            }
            previousEnd = f.sessionStart + f.duration;
        }
        if (gap)
            break;
    }
    if (gap)
        context.warnings << L10n::render(QStringLiteral("音轨存在时间空隙；生成的静音不代表已录制音频。"), {});

    // Captured only after every check has passed. The coordinator and both publishers of a load
    // are built with this identity.
    context.identity = MeetingAudioFileIdentity::capture(meeting.transcriptURL, root, false);
    return context;
}

// Runs the whole gate again, so a meeting that stopped qualifying since the load is refused before
// anything is rendered.
NoteTakerRenderedDraft NoteTakerVaultIO::renderDraft(const QString &relativePath, const QString &artifactURL,
                                                     const QString &preimage)
{
    Q_UNUSED(preimage) // the publisher compares it; the draft does not depend on it
    const DraftContext context = draftContext(relativePath);
    // The artifact is read with the meeting's own folder as its root, not the whole vault.
    const QByteArray artifact = NoteTakerLegacyEvidencePackage::bytes(artifactURL, context.folder, documentLimit);
    const QString transcript = readText(context.transcriptURL, context.folder);
    try {
        return NoteTakerDraftRenderer::render(artifact, transcript);
    } catch (const NoteTakerDraftMismatch &) {
        // A mismatch becomes an external change, the same failure that an edited transcript gives,
        // so callers handle one kind.
        throw NoteTakerVaultFailure::externalChange();
    }
}

// Checks the meeting and collects its fragments in one job on the reader, then prepares the audio
// outside that job. Failures of either step reach the caller through co_await.
QCoro::Task<NoteTakerContinuousAudio::Result> NoteTakerVaultIO::prepareDraft(QString relativePath)
{
    struct Input {
        QString folder;
        std::vector<MeetingAudioPlaybackDescriptor> descriptors;
    };
    auto reading = run<Input>([relativePath](NoteTakerVaultIO &io) {
        const DraftContext context = io.draftContext(relativePath);
        return Input{context.folder, io.playbackInventory(relativePath)};
    });
    // Kept in the coroutine frame until the preparation has ended, so the folder and descriptors
    // handed to it stay alive.
    const Input input = co_await reading;
    auto preparing = NoteTakerContinuousAudio::prepare(input.folder, input.descriptors);
    const NoteTakerContinuousAudio::Result result = co_await preparing;
    co_return result;
}

} // namespace brintovale
