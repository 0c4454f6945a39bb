/*
 * Renders a run's failure as user text or as a storable form, reads the stored processor choice,
 * and links a session waiting for a result to the coroutine that prepares it. preparedResult()
 * lists a waiter, starts runPrepare() and awaits the waiter's future. Either runPrepare() or
 * cancel() takes that waiter out of m_waiters, and whichever does so settles it, so a promise is
 * finished once. This state has no lock and relies on staying on the main thread.
 */
#include "Services/TwoStageDictation/TwoStageDictationContracts.h"
#include "Models/L10n.h"

#include "Platform/Core/MainThread.h"
#include "Services/Delivery/PreparedDictationDeliveryTarget.h"
#include "Services/DictationState/CanonicalPath.h"
#include "Services/DictationState/RecordingArtifact.h"

#include <QUrl>
#include <qcoro/qcorofuture.h>

namespace brintovale {

// The message is rendered here because what() is noexcept and returns a pointer into m_what.
// localizedDescription() reads m_kind and m_payload, so both must stay declared before m_what.
TwoStageDictationError::TwoStageDictationError(Kind kind, QString payload)
    : m_kind(kind), m_payload(std::move(payload)), m_what(localizedDescription().toUtf8())
{
}

// Decides whether textualForm() shows the payload. A payload given to another kind is still kept
// and still counts in ==.
bool TwoStageDictationError::carriesText() const
{
    switch (m_kind) {
    case Kind::feed:
    case Kind::refinement:
    case Kind::persistence:
    case Kind::model:
        return true;
    default:
        return false;
    }
}

QString TwoStageDictationError::localizedDescription() const
{
    switch (m_kind) {
    case Kind::feed:
        // The payload is itself looked up for translation before it fills {0}.
        return L10n::render(QStringLiteral("双阶段实时分析已停止，录音归档不受影响：{0}"), {L10n::translated(m_payload)});
    case Kind::refinement:
        return L10n::render(QStringLiteral("句级精修未完成，请从原录音恢复：{0}"), {L10n::translated(m_payload)});
    case Kind::persistence:
        return L10n::render(QStringLiteral("无法保存双阶段恢复记录，未接纳最终结果：{0}"), {L10n::translated(m_payload)});
    case Kind::model:
        return L10n::render(QStringLiteral("双阶段本地模型未就绪：{0}"), {L10n::translated(m_payload)});
    case Kind::unavailableProcessor:
        return L10n::translated(QStringLiteral("双阶段听写暂未接通已配置的文本处理器，请选择本地 Qwen。"));
    case Kind::invalidArtifact:
        return L10n::translated(QStringLiteral("双阶段录音身份或归档路径不匹配，已停止自动处理。"));
    case Kind::cancelled:
        return L10n::translated(QStringLiteral("双阶段处理已取消；原录音和恢复记录仍保留。"));
    case Kind::deadlineExceeded:
        return L10n::translated(QStringLiteral("双阶段处理等待超时；原录音和恢复记录仍保留。"));
    case Kind::coverage:
        return L10n::translated(QStringLiteral("双阶段音频区间或结束水位不完整，不能生成最终结果。"));
    }
    return {};
}

// These words go into the stored form of an error, so they are data and are not translated.
static QString kindName(TwoStageDictationError::Kind kind)
{
    using K = TwoStageDictationError::Kind;
    switch (kind) {
    case K::feed: return QStringLiteral("feed");
    case K::refinement: return QStringLiteral("refinement");
    case K::persistence: return QStringLiteral("persistence");
    case K::model: return QStringLiteral("model");
    case K::unavailableProcessor: return QStringLiteral("unavailableProcessor");
    case K::invalidArtifact: return QStringLiteral("invalidArtifact");
    case K::cancelled: return QStringLiteral("cancelled");
    case K::deadlineExceeded: return QStringLiteral("deadlineExceeded");
    case K::coverage: return QStringLiteral("coverage");
    }
    return {};
}

// A string literal's escaping: quotes, backslashes and control characters.
static QString quoted(const QString &text)
{
    QString out = QStringLiteral("\"");
    for (const QChar c : text) {
        switch (c.unicode()) {
        case '"': out += QStringLiteral("\\\""); break;
        case '\\': out += QStringLiteral("\\\\"); break;
        case '\n': out += QStringLiteral("\\n"); break;
        case '\r': out += QStringLiteral("\\r"); break;
        case '\t': out += QStringLiteral("\\t"); break;
        case 0: out += QStringLiteral("\\0"); break;
        default:
            if (c.unicode() < 0x20)
                out += QStringLiteral("\\u{%1}").arg(c.unicode(), 0, 16);
            else
                out += c;
        }
    }
    return out + QLatin1Char('"');
}

QString TwoStageDictationError::textualForm() const
{
    // A feed error with the payload a"b gives feed("a\"b"), while a kind without text gives its
    // bare name.
    if (!carriesText())
        return kindName(m_kind);
    return kindName(m_kind) + QLatin1Char('(') + quoted(m_payload) + QLatin1Char(')');
}

TwoStageProcessorChoice twoStageProcessorChoice(const std::optional<QString> &stored)
{
    // The optional is tested before it is read, so a missing value and an unknown word both end in
    // localQwen.
    return stored && *stored == QStringLiteral("configuredText") ? TwoStageProcessorChoice::configuredText
                                                                  : TwoStageProcessorChoice::localQwen;
}

// ---- hand-off ----

static std::optional<QString> localFilePath(const QString &url)
{
    if (url.isEmpty())
        return std::nullopt;
    // Plain paths must be caught before the URL parse: without a scheme QUrl does not see them as
    // local files, and it would read # or ? in a name as syntax.
    if (url.startsWith(QLatin1Char('/')))
        return url;
    const QUrl parsed(url);
    if (parsed.isLocalFile())
        return parsed.toLocalFile();
    return std::nullopt;
}

TwoStageDictationHandoff::TwoStageDictationHandoff(QUuid sessionID_, QUuid sourceEventID_, QString archiveURL_,
                                                   std::shared_ptr<PreparedDictationDeliveryTarget> target,
                                                   Prepare prepare, std::function<void()> cancel)
    : sessionID(sessionID_), sourceEventID(sourceEventID_), archiveURL(std::move(archiveURL_)),
      deliveryTarget(std::move(target)), m_prepare(std::move(prepare)), m_cancelAction(std::move(cancel))
{
}

bool TwoStageDictationHandoff::matches(const RecordingArtifact &artifact) const
{
    // The event must match as well as the file, so a different event pointing at the same path is
    // refused.
    if (artifact.sourceEventID != sourceEventID)
        return false;
    const auto a = localFilePath(artifact.url);
    const auto b = localFilePath(archiveURL);
    // Both sides must resolve to a local path; two equal strings that name no local file do not
    // match.
    return a && b && canonicalPath(*a) == canonicalPath(*b);
}

QCoro::Task<TwoStagePreparedResult> TwoStageDictationHandoff::preparedResult(RecordingArtifact artifact,
                                                                            CancellationToken caller)
{
    assertMainThread();
    // Keeps the hand-off alive while this coroutine is suspended. It requires that a shared_ptr
    // already owns the object.
    auto self = shared_from_this();
    if (!matches(artifact))
        throw TwoStageDictationError(TwoStageDictationError::Kind::invalidArtifact);
    // Comes after the artifact check, so a call with the wrong recording does not cancel the
    // hand-off, and before the flag check, so an already cancelled caller gets CancellationError.
    if (caller.isCancelled()) {
        cancel();
        throw CancellationError();
    }
    if (m_cancelled)
        throw TwoStageDictationError::cancelled();

    const QUuid waiterID = QUuid::createUuid();
    auto waiter = std::make_shared<QPromise<TwoStagePreparedResult>>();
    waiter->start();
    QFuture<TwoStagePreparedResult> future = waiter->future();
    // Must be listed before runPrepare() starts, since that may finish without suspending and
    // treats a missing waiter as cancelled.
    m_waiters.emplace(waiterID, waiter);
    // The caller's cancellation cancels the whole hand-off, on the main thread.
    std::weak_ptr<TwoStageDictationHandoff> weak = self;
    // The weak pointer keeps a token's callback from prolonging the hand-off's life.
    const int handler = caller.onCancel([weak] {
        runOnMain([weak] {
            if (auto h = weak.lock())
                h->cancel();
        });
    });
    // The task is not awaited here; its outcome arrives through the waiter's future. Each call to
    // preparedResult() runs m_prepare anew.
    runPrepare(self, waiterID, std::move(artifact));

    std::optional<TwoStagePreparedResult> value;
    std::exception_ptr error;
    try {
        value = co_await future;
    } catch (...) {
        // Held back rather than thrown at once, so that the callback is removed on the failure
        // path too.
        error = std::current_exception();
    }
    caller.removeCallback(handler);
    if (error)
        std::rethrow_exception(error);
    // Reached with a value in hand: a cancellation can still arrive between the settling of the
    // waiter and the resumption here, and the value is then withheld.
    if (caller.isCancelled())
        throw CancellationError();
    if (m_cancelled)
        throw TwoStageDictationError::cancelled();
    co_return std::move(*value);
}

// Takes its arguments by value because the frame must own them: self outlives the wait, and
// m_prepare gets a reference to artifact that its coroutine may use after suspending.
QCoro::Task<> TwoStageDictationHandoff::runPrepare(std::shared_ptr<TwoStageDictationHandoff> self, QUuid waiterID,
                                                   RecordingArtifact artifact)
{
    std::optional<TwoStagePreparedResult> value;
    std::exception_ptr error;
    try {
        auto prepared = self->m_prepare(artifact);
        value = co_await std::move(prepared);
    } catch (...) {
        error = std::current_exception();
    }
    const auto it = self->m_waiters.find(waiterID);
    if (it == self->m_waiters.end())
        co_return; // cancelled meanwhile: the outcome is dropped
    Waiter waiter = it->second;
    // Removed before it is settled, so a cancel() from here on cannot finish the same promise
    // again.
    self->m_waiters.erase(it);
    // cancel() raises the flag before it runs its action and empties the map only afterwards, so a
    // prepare that ends in between lands here and its outcome gives way to the cancellation.
    if (self->m_cancelled)
        waiter->setException(std::make_exception_ptr(TwoStageDictationError::cancelled()));
    else if (error)
        waiter->setException(error);
    else
        waiter->addResult(std::move(*value));
    waiter->finish();
}

void TwoStageDictationHandoff::cancel()
{
    assertMainThread();
    if (m_cancelled)
        return;
    // Raised before the calls below, so a cancel() that they trigger returns at once.
    m_cancelled = true;
    if (deliveryTarget)
        deliveryTarget->invalidate();
    if (m_cancelAction)
        m_cancelAction();
    // The map is emptied before any waiter is settled, so code that runs in response cannot
    // disturb this loop.
    auto waiters = std::exchange(m_waiters, {});
    for (auto &[id, waiter] : waiters) {
        waiter->setException(std::make_exception_ptr(TwoStageDictationError::cancelled()));
        waiter->finish();
    }
}

} // namespace brintovale
