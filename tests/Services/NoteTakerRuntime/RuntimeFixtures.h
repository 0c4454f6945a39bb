/*
 * Lets plain synchronous tests run coroutine tasks and gives them meetings on disk to work with. A
 * task is wrapped so that its result or exception lands in variables of the caller, and the event
 * loop is then turned until a done flag is set or three minutes pass. Stored exceptions are
 * rethrown by the finish functions or matched by type and kind through the helpers built on is().
 * The other helpers write files, create meetings through the vault and add audio fragments with
 * their timing data.
 */
#pragma once
#include "Services/NoteTaker/Runtime/NoteTakerRuntime.h"
#include "Services/NoteTaker/Vault/NoteTakerVault.h"
#include "tests/Support/TestSupport.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrl>
#include <qcoro/qcorofuture.h>
#include <qcoro/qcorotask.h>
#include <sndfile.h>
#include <stdexcept>

namespace brintovale::test::runtime {

// Drives a task to its end on the event loop (also one that never suspends).
template <typename T> QCoro::Task<> finishInto(QCoro::Task<T> task, std::optional<T> *out, std::exception_ptr *error, bool *done)
{
    // The exception is stored because finish() drops the wrapper task, so nobody would await it.
    // The done flag is set last: once it is true, the result or the error is in place.
    try {
        *out = co_await std::move(task);
    } catch (...) {
        *error = std::current_exception();
    }
    *done = true;
}
inline QCoro::Task<> finishVoid(QCoro::Task<> task, std::exception_ptr *error, bool *done)
{
    try {
        co_await std::move(task);
    } catch (...) {
        *error = std::current_exception();
    }
    *done = true;
}
// Takes the flag by reference because the task changes it while events are processed. A task that
// ended at once never enters the loop.
inline void spin(const bool &done)
{
    QDeadlineTimer deadline(180000);
    while (!done && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    if (!done)
        throw std::runtime_error("task did not finish within three minutes");
}
template <typename T> T finish(QCoro::Task<T> task)
{
    std::optional<T> out;
    std::exception_ptr error;
    bool done = false;
    finishInto(std::move(task), &out, &error, &done);
    spin(done);
    if (error)
        std::rethrow_exception(error);
    // No error means the wrapper assigned the result, so the optional holds a value here.
    return std::move(*out);
}
// Separate overload for tasks without a result, since a std::optional<void> cannot exist.
inline void finish(QCoro::Task<> task)
{
    std::exception_ptr error;
    bool done = false;
    finishVoid(std::move(task), &error, &done);
    spin(done);
    if (error)
        std::rethrow_exception(error);
}
// The error a task ends with (none when it succeeds).
inline std::exception_ptr failure(QCoro::Task<> task)
{
    // A timeout also comes back as an error, the std::runtime_error from spin(), so a test that
    // expects a certain failure should check its type.
    try {
        finish(std::move(task));
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}
// False for a null error and for an exception of another type, which is swallowed here. Without a
// check, an E of whatever content matches, including types derived from it.
template <typename E> bool is(std::exception_ptr error, const std::function<bool(const E &)> &check = {})
{
    try {
        if (error)
            std::rethrow_exception(error);
    } catch (const E &e) {
        return !check || check(e);
    } catch (...) {
    }
    return false;
}
inline bool isRuntimeFailure(std::exception_ptr error, NoteTakerRuntimeFailureKind kind)
{
    return is<NoteTakerRuntimeFailure>(error, [kind](const NoteTakerRuntimeFailure &f) { return f.kind() == kind; });
}
inline bool isVaultFailure(std::exception_ptr error, NoteTakerVaultFailure::Kind kind)
{
    return is<NoteTakerVaultFailure>(error, [kind](const NoteTakerVaultFailure &f) { return f.kind() == kind; });
}

// A task started now and finished on the event loop later.
class Running {
public:
    // The task writes to the members through their addresses, so the object must stay in place
    // until done() is true. The members are initialised before this body runs, so a task that ends
    // at once keeps its flag.
    explicit Running(QCoro::Task<> task) { finishVoid(std::move(task), &m_error, &m_done); }
    bool done() const { return m_done; }
    void finish()
    {
        // Returns at once if the task has already ended, so a late call still reports its error.
        spin(m_done);
        if (m_error)
            std::rethrow_exception(m_error);
    }

private:
    bool m_done = false;
    std::exception_ptr m_error;
};

// Processes events until pred holds; false after three minutes.
inline bool spinUntil(const std::function<bool()> &pred)
{
    QDeadlineTimer deadline(180000);
    while (!pred() && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    // Asks once more, so a condition met in the last pass before the deadline still counts. The
    // predicate is called repeatedly and should not change anything.
    return pred();
}

inline void writeFile(const QString &path, const QByteArray &bytes)
{
    // Creates missing parent folders first, as QFile does not. An existing file is replaced.
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    f.open(QIODevice::WriteOnly | QIODevice::Truncate);
    f.write(bytes);
}
inline QByteArray readFile(const QString &path)
{
    QFile f(path);
    // A file that cannot be opened reads as empty, just like an empty one.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// A meeting as the vault creates it; a second one in the same vault must differ in
// its minute (folder names are dated to the second).
inline NoteTakerMeeting makeMeeting(const QString &root, const QString &title, const QString &state, int minute = 0,
                                    std::optional<double> duration = std::nullopt)
{
    NoteTakerVault vault(QUrl::fromLocalFile(root));
    // A minute of 5 gives 09:05:00. Outside 0 to 59 the QTime is invalid.
    return vault.createMeeting(title, QDateTime(QDate(2026, 12, 15), QTime(9, minute)), state, duration);
}

// One fragment "<name>.caf" of `seconds` of a steady tone at 16 kHz with its timing
// sidecar, starting at a session second.
inline void writeFragment(const QString &folder, const QString &source, const QString &name, double sessionStart,
                          double seconds, const std::vector<float> &samples = {})
{
    QDir().mkpath(folder);
    const int rate = 16000;
    std::vector<float> data = samples;
    // Given samples win over `seconds`, which is then ignored. Otherwise 1.0 second becomes 16000
    // samples of 0.2.
    if (data.empty())
        data.assign(size_t(seconds * rate), 0.2f);
    const qint64 frames = qint64(data.size());
    SF_INFO info{};
    info.channels = 1;
    info.samplerate = rate;
    info.format = SF_FORMAT_CAF | SF_FORMAT_PCM_16;
    SNDFILE *f = sf_open(QFile::encodeName(folder + u'/' + name + QStringLiteral(".caf")).constData(), SFM_WRITE, &info);
    // With one channel a frame is one sample, so the vector's size is the frame count.
    sf_writef_float(f, data.data(), frames);
    sf_close(f);
    // The end is derived from the frames written: 8000 samples starting at 2 end at 2 + 8000 /
    // 16000 = 2.5, whatever `seconds` says.
    writeFile(folder + u'/' + name + QStringLiteral(".timing.json"),
              QJsonDocument(QJsonObject{{QStringLiteral("source"), source},
                                        {QStringLiteral("frameCount"), frames},
                                        {QStringLiteral("sampleRate"), rate},
                                        {QStringLiteral("estimatedSessionStart"), sessionStart},
                                        {QStringLiteral("estimatedSessionEnd"), sessionStart + double(frames) / rate}})
                  .toJson());
}

// A recorded meeting ready for a draft: stopped, both sources from 0 to `seconds`.
inline NoteTakerMeeting makeRecordedMeeting(const QString &root, const QString &title, int minute = 0, double seconds = 1.0)
{
    const auto m = makeMeeting(root, title, QStringLiteral("stopped"), minute);
    // Both fragments start at 0 with the same length, so the two sources overlap completely.
    writeFragment(m.microphoneDirectoryURL, QStringLiteral("microphone"), QStringLiteral("0000"), 0, seconds);
    writeFragment(m.systemDirectoryURL, QStringLiteral("system"), QStringLiteral("0000"), 0, seconds);
    return m;
}

} // namespace brintovale::test::runtime
