#include "Services/NoteTaker/Runtime/NoteTakerRuntime.h"

#include "Services/NoteTaker/Runtime/NoteTakerPlaybackInventory.h"

#include "Models/L10n.h"
#include "Services/NoteTaker/PostMeeting/NoteTakerDraftRenderer.h"
#include "Services/NoteTaker/TranscriptPublisher/NoteTakerTranscriptPublisher.h"
#include "Services/NoteTaker/Transcripts/TranscriptRenderer.h"
#include "Services/NoteTaker/Vault/MeetingAudioFileIdentity.h"
#include "Services/NoteTaker/Vault/NoteTakerLegacyEvidencePackage.h"
#include "Services/NoteTaker/Vault/NoteTakerVault.h"

#include <QFileInfo>
#include <QLocale>
#include <QUrl>
#include <qcoro/qcorofuture.h>

namespace brintovale {

namespace {

PostMeetingFiles vaultFiles()
{
    PostMeetingFiles files = PostMeetingFiles::posix();
    files.read = [](const QString &file, const QString &root, qint64 limit) {
        return NoteTakerLegacyEvidencePackage::bytes(file, root, limit);
    };
    files.digest = [](const QString &file, const QString &root, const std::function<bool()> &) {
        return NoteTakerLegacyEvidencePackage::digest(file, root).first;
    };
    return files;
}

QString describe(std::exception_ptr error)
{
    if (!error)
        return {};
    try {
        std::rethrow_exception(error);
    } catch (const std::exception &e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("unknown error");
    }
}

} // namespace

NoteTakerRuntime::Failure::Failure(FailureKind kind)
    : DescribedError(kind, [kind] {
          switch (kind) {
          case FailureKind::unavailable: return L10n::render(QStringLiteral("笔记暂不可用；原有内容保留。"), {});
          case FailureKind::readOnly: return L10n::render(QStringLiteral("此会议只读；原有内容保留。"), {});
          case FailureKind::existingTranscriptionMaterial:
              return L10n::render(QStringLiteral("会议已有转录材料；原有内容保留。"), {});
          }
          return QString();
      }())
{
}

NoteTakerRuntime::NoteTakerRuntime(QString vaultRoot, TranscriptionJobManager *jobs, Prepare prepare, QObject *parent,
                                   std::shared_ptr<MeetingAudioPlaybackDriver> playbackDriver)
    : QObject(parent), m_root(std::move(vaultRoot)), m_jobs(jobs), m_prepare(std::move(prepare))
{
    m_vault = std::make_unique<NoteTakerVault>(QUrl::fromLocalFile(m_root));
    setUpPlayback(std::move(playbackDriver));
}

NoteTakerRuntime::~NoteTakerRuntime()
{
    *m_alive = false;
    invalidateTranscription();
}

void NoteTakerRuntime::setMessage(const QString &text)
{
    if (m_message == text)
        return;
    m_message = text;
    Q_EMIT messageChanged();
}

void NoteTakerRuntime::reload()
{
    try {
        m_items = m_vault->listMeetings(std::nullopt);
    } catch (const std::exception &e) {
        setMessage(QString::fromUtf8(e.what()));
        return;
    }
    m_meetingRows.clear();
    for (const auto &m : m_items)
        m_meetingRows << QVariantMap{{QStringLiteral("relativePath"), m.relativePath},
                                     {QStringLiteral("title"), m.title},
                                     {QStringLiteral("created"), QLocale().toString(m.createdAt.date(), QLocale::ShortFormat)}};
    Q_EMIT meetingsChanged();
}

NoteTakerDocumentSession *NoteTakerRuntime::session() const
{
    if (!m_selected)
        return nullptr;
    const auto it = m_sessions.find(m_selected->noteURL);
    return it == m_sessions.end() ? nullptr : it->second.get();
}

namespace {
// A note's header block ("---" ... "---"), which the editor never shows or changes.
QString noteHeader(const QString &text)
{
    const auto offset = TranscriptRenderer::bodyOffset(text);
    return offset ? text.left(*offset) : QString();
}
} // namespace

QString NoteTakerRuntime::noteText() const
{
    const auto *s = session();
    if (!s)
        return {};
    return s->text().mid(noteHeader(s->text()).size());
}

QString NoteTakerRuntime::saveLabel() const
{
    const auto *s = session();
    if (!s)
        return {};
    switch (s->saveState()) {
    case NoteTakerDocumentSession::SaveState::saved: return L10n::render(QStringLiteral("已保存"), {});
    case NoteTakerDocumentSession::SaveState::pending:
    case NoteTakerDocumentSession::SaveState::saving: return L10n::render(QStringLiteral("正在保存…"), {});
    case NoteTakerDocumentSession::SaveState::failed:
        return L10n::render(QStringLiteral("保存失败；编辑仍保留在内存中"), {});
    case NoteTakerDocumentSession::SaveState::unloaded:
    case NoteTakerDocumentSession::SaveState::loading: return {};
    }
    return {};
}

QString NoteTakerRuntime::transcriptionStatus() const
{
    return m_coordinator ? m_coordinator->phaseDescription() : QString();
}

bool NoteTakerRuntime::transcriptionBusy() const { return m_coordinator && m_coordinator->isBusy(); }

bool NoteTakerRuntime::canRetryTranscription() const
{
    if (!m_coordinator || m_coordinator->isBusy())
        return false;
    const auto phase = m_coordinator->record().phase;
    return phase == NoteTakerPostMeetingCoordinator::Phase::failed
           || phase == NoteTakerPostMeetingCoordinator::Phase::cancelled;
}

void NoteTakerRuntime::select(const QString &relativePath)
{
    invalidateTranscription();
    NoteTakerMeeting meeting;
    try {
        meeting = m_vault->open(relativePath);
    } catch (const std::exception &e) {
        setMessage(QString::fromUtf8(e.what()));
        return;
    }
    m_selected = meeting;
    setMessage({});
    if (!m_sessions.count(meeting.noteURL)) {
        auto s = std::make_unique<NoteTakerDocumentSession>(meeting.noteURL, std::make_shared<NoteTakerDocumentStore>());
        connect(s.get(), &NoteTakerDocumentSession::textChanged, this, [this] { Q_EMIT noteTextChanged(); });
        connect(s.get(), &NoteTakerDocumentSession::saveStateChanged, this, [this] { Q_EMIT saveStateChanged(); });
        connect(s.get(), &NoteTakerDocumentSession::errorChanged, this, [this, raw = s.get()] {
            if (raw == session())
                setMessage(describe(raw->error()));
        });
        auto *raw = s.get();
        m_sessions.emplace(meeting.noteURL, std::move(s));
        [](NoteTakerDocumentSession *target, std::shared_ptr<bool> alive, NoteTakerRuntime *self) -> QCoro::Task<> {
            try {
                co_await target->load(false);
            } catch (const std::exception &e) {
                if (*alive)
                    self->setMessage(QString::fromUtf8(e.what()));
            }
            if (*alive)
                Q_EMIT self->noteTextChanged();
        }(raw, m_alive, this);
    }
    loadTranscript();
    loadTranscription();
    Q_EMIT selectionChanged();
    Q_EMIT noteTextChanged();
    Q_EMIT saveStateChanged();
}

void NoteTakerRuntime::createMeeting(const QString &title)
{
    try {
        const auto meeting = m_vault->createMeeting(title.isEmpty() ? L10n::render(QStringLiteral("未命名笔记"), {}) : title,
                                                    QDateTime::currentDateTime(), QStringLiteral("manual"));
        reload();
        select(meeting.relativePath);
    } catch (const std::exception &e) {
        setMessage(QString::fromUtf8(e.what()));
    }
}

void NoteTakerRuntime::updateNote(const QString &text)
{
    if (auto *s = session()) {
        try {
            s->update(noteHeader(s->text()) + text);
        } catch (const std::exception &e) {
            setMessage(QString::fromUtf8(e.what()));
        }
    }
}

void NoteTakerRuntime::retrySave()
{
    auto *s = session();
    if (!s)
        return;
    [](NoteTakerDocumentSession *target, std::shared_ptr<bool> alive, NoteTakerRuntime *self) -> QCoro::Task<> {
        try {
            co_await target->retry();
            if (*alive)
                self->setMessage({});
        } catch (const std::exception &e) {
            if (*alive)
                self->setMessage(QString::fromUtf8(e.what()));
        }
    }(s, m_alive, this);
}

void NoteTakerRuntime::loadTranscript()
{
    m_transcriptBody.clear();
    m_transcriptDigest.clear();
    if (m_selected) {
        try {
            const QByteArray bytes = NoteTakerLegacyEvidencePackage::bytes(m_selected->transcriptURL, m_selected->folderURL,
                                                                           NoteTakerLegacyEvidencePackage::documentLimit);
            m_transcriptDigest = noteTakerFingerprint(bytes);
            const QString text = QString::fromUtf8(bytes);
            const auto offset = TranscriptRenderer::bodyOffset(text);
            m_transcriptBody = offset ? text.mid(*offset) : text;
        } catch (...) {
            // No transcript yet: the page shows none.
        }
    }
    Q_EMIT transcriptChanged();
}

void NoteTakerRuntime::invalidateTranscription()
{
    m_authority->revoke();
    m_authority = NoteTakerCommitAuthority::make();
    ++m_generation;
    m_transcriptionCancel.cancel();
    m_transcriptionCancel = CancellationSource();
    // A run still suspended ends at its next check and must find its coordinator:
    // retired ones stay until they are idle.
    std::erase_if(m_retired, [](const auto &c) { return !c->isBusy(); });
    if (m_coordinator) {
        m_coordinator->cancel();
        m_coordinator->disconnect(this);
        m_retired.push_back(std::move(m_coordinator));
    }
    Q_EMIT transcriptionChanged();
}

void NoteTakerRuntime::loadTranscription()
{
    if (!m_selected || !m_jobs)
        return;
    const quint64 generation = m_generation;
    const NoteTakerMeeting meeting = *m_selected;
    std::shared_ptr<bool> alive = m_alive;
    const auto isCurrent = [this, alive, generation] { return *alive && m_generation == generation; };
    auto prepare = [this, meeting]() -> QCoro::Task<MeetingPreparedAudio> {
        if (m_prepare) {
            const MeetingPreparedAudio prepared = co_await m_prepare(meeting);
            co_return prepared;
        }
        // The meeting's fragments, made continuous by the audio layer off this thread.
        const auto descriptors = NoteTakerPlaybackInventory::read(meeting.folderURL, m_root);
        auto future = NoteTakerContinuousAudio::prepare(meeting.folderURL, descriptors);
        const NoteTakerContinuousAudio::Result result = co_await future;
        co_return NoteTakerPlaybackInventory::prepared(result);
    };
    auto apply = [this, meeting, generation](QString artifactURL, NoteTakerPostMeetingCoordinator *owner) -> QCoro::Task<> {
        const auto identity = MeetingAudioFileIdentity::capture(meeting.transcriptURL, m_root, false);
        auto store = std::make_shared<NoteTakerDocumentStore>();
        NoteTakerTranscriptPublisher publisher(meeting.transcriptURL, identity, store,
                                               [this](quint64 g) { return m_generation == g; });
        const QString preimage = owner->record().transcriptPreimageDigest.value_or(QString());
        const auto render = [meeting, artifactURL] {
            const QByteArray artifact = NoteTakerLegacyEvidencePackage::bytes(
                artifactURL, meeting.folderURL, NoteTakerLegacyEvidencePackage::documentLimit);
            const QByteArray transcript = NoteTakerLegacyEvidencePackage::bytes(
                meeting.transcriptURL, meeting.folderURL, NoteTakerLegacyEvidencePackage::documentLimit);
            return NoteTakerDraftRenderer::render(artifact, QString::fromUtf8(transcript));
        };
        // Arguments as locals of their own types: no temporaries in the awaited call.
        const std::function<NoteTakerRenderedDraft()> renderDraft = render;
        const std::shared_ptr<NoteTakerCommitAuthority> authority = m_authority;
        const CancellationToken cancel = m_transcriptionCancel.token();
        auto publishing = publisher.publishDraft(owner, preimage, generation, authority, renderDraft, cancel);
        co_await publishing;
        loadTranscript();
    };
    auto dependencies = NoteTakerPostMeetingCoordinator::Dependencies::manager(
        m_jobs, prepare, apply, isCurrent, [this]() -> std::optional<QString> {
            return m_transcriptDigest.isEmpty() ? std::nullopt : std::optional<QString>(m_transcriptDigest);
        });
    // The folders from the vault root down to the meeting, as they were when it was
    // opened; the record is written only while they are still those folders.
    auto checkParents = [this, meeting] {
        m_meetingIdentity->validateParents(meeting.folderURL + u'/' + NoteTakerPostMeetingCoordinator::recordFileName);
    };
    try {
        m_meetingIdentity = MeetingAudioFileIdentity::capture(meeting.transcriptURL, m_root, false);
        m_coordinator = std::make_unique<NoteTakerPostMeetingCoordinator>(meeting.folderURL, dependencies, vaultFiles(),
                                                                          checkParents);
        connect(m_coordinator.get(), &NoteTakerPostMeetingCoordinator::changed, this,
                [this] { Q_EMIT transcriptionChanged(); });
    } catch (const std::exception &e) {
        setMessage(QString::fromUtf8(e.what()));
    }
    Q_EMIT transcriptionChanged();
}

void NoteTakerRuntime::startTranscription(bool retry)
{
    if (!m_coordinator || m_coordinator->isBusy())
        return;
    runTranscription(retry);
}

QCoro::Task<> NoteTakerRuntime::runTranscription(bool retry)
{
    QPointer<NoteTakerPostMeetingCoordinator> coordinator = m_coordinator.get();
    try {
        if (!coordinator->record().draftPublication) {
            loadTranscript();
            if (m_transcriptDigest.isEmpty())
                throw Failure(FailureKind::unavailable);
            coordinator->authorizeDraft(m_transcriptDigest, {});
        }
    } catch (const std::exception &e) {
        setMessage(QString::fromUtf8(e.what()));
        co_return;
    }
    const CancellationToken token = m_transcriptionCancel.token();
    auto running = coordinator->run(retry, token);
    co_await running;
    if (coordinator && coordinator == m_coordinator.get())
        loadTranscript();
}

QString NoteTakerRuntime::closeBlocker() const
{
    for (const auto &[path, s] : m_sessions)
        if (s->saveState() == NoteTakerDocumentSession::SaveState::failed)
            return L10n::render(QStringLiteral("笔记未能保存：{0}"), {describe(s->error())});
    return {};
}

QCoro::Task<> NoteTakerRuntime::flushAll()
{
    invalidateTranscription();
    std::exception_ptr first;
    std::vector<NoteTakerDocumentSession *> sessions;
    for (const auto &[path, s] : m_sessions)
        sessions.push_back(s.get());
    for (auto *s : sessions) {
        try {
            co_await s->flush();
        } catch (...) {
            if (!first)
                first = std::current_exception();
        }
    }
    if (first)
        std::rethrow_exception(first);
}

} // namespace brintovale
