#include "Platform/Portal/RemoteDesktopKeyboard.h"

#include "Platform/Input/ChordStrokes.h"
#include "Platform/Keys/SyntheticKeyGuard.h"
#include "Platform/Logging/AppLog.h"
#include "Platform/Portal/PortalRequest.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QPointer>
#include <QSemaphore>
#include <QThread>
#include <QTimer>
#include <QUuid>
#include <atomic>

namespace brintovale {

namespace {
const QString kRemoteDesktopInterface = QStringLiteral("org.freedesktop.portal.RemoteDesktop");
constexpr uint kKeyboard = 1;
constexpr uint kPersistUntilRevoked = 2;
constexpr quint32 kControl = 29; // KEY_LEFTCTRL
constexpr int kServePasteMs = 150;

const AppLog &log()
{
    static const AppLog l(QStringLiteral("RemoteDesktop"));
    return l;
}

} // namespace

// One portal session at a time, on the keyboard's own thread.
class RemoteDesktopSession : public QObject {
    Q_OBJECT
public:
    struct Outcome {
        bool ok = false;
        bool granted = false; // the desktop started a session with a keyboard
        QString token;        // the next restore token; empty when none came
        // The desktop asked the user (no answer in the first time): the strokes were
        // not sent, and the session stays open for them (send(), then close()).
        bool asked = false;
    };

    explicit RemoteDesktopSession(QString service) : m_service(std::move(service)) {}
    ~RemoteDesktopSession() override
    {
        close();
        if (!m_connectionName.isEmpty())
            QDBusConnection::disconnectFromBus(m_connectionName);
    }

    // Create, select the keyboard (restoring `token` where the portal keeps
    // consents), start, send the strokes, close. Returns when it is done or
    // `timeoutMs` has passed. `keepOpen`: the session stays open for later
    // strokes (send()) until close() or the desktop ends it.
    // `askingMs`: when the desktop has not answered the start by `timeoutMs`, it is
    // taken to be asking the user (a kept consent it no longer knows), `onAsking`
    // runs and the start is waited for that much longer.
    Outcome run(const QString &token, const QList<KeyStroke> &strokes, int timeoutMs, bool keepOpen = false,
                int askingMs = 0, const std::function<void()> &onAsking = {})
    {
        QDBusConnection bus = connection();
        Outcome out;
        if (!bus.isConnected())
            return out;
        close();
        QEventLoop loop;
        QString session;
        bool finished = false;
        auto finish = [&](bool ok) {
            if (finished)
                return;
            finished = true;
            out.ok = ok;
            loop.quit();
        };
        bool starting = false;
        QTimer deadline;
        deadline.setSingleShot(true);
        QObject::connect(&deadline, &QTimer::timeout, &loop, [&] {
            if (starting && askingMs > 0 && !out.asked) {
                out.asked = true;
                if (onAsking)
                    onAsking();
                deadline.start(askingMs);
                return;
            }
            finish(false);
        });
        deadline.start(timeoutMs);
        m_abort = [&] { finish(false); };

        // A guard each step checks: the loop may have ended (time out) before the answer.
        auto alive = std::make_shared<bool>(true);
        auto start = [&, alive] {
            starting = true;
            Portal::request(bus, m_service, kRemoteDesktopInterface, QStringLiteral("Start"),
                            {QVariant::fromValue(QDBusObjectPath(session)), QString(), QVariantMap()}, this,
                            [&, alive](uint response, const QVariantMap &results) {
                                if (!*alive)
                                    return;
                                out.token = results.value(QStringLiteral("restore_token")).toString();
                                out.granted = response == Portal::success
                                    && (results.value(QStringLiteral("devices")).toUInt() & kKeyboard);
                                log().info(QStringLiteral("remote desktop session start response=%1 devices=%2")
                                               .arg(response)
                                               .arg(results.value(QStringLiteral("devices")).toUInt()));
                                if (!out.granted) {
                                    finish(false);
                                    return;
                                }
                                // GNOME's compositor drops the first key of a new remote
                                // keyboard: a Control tap (harmless) goes first, so a
                                // chord never loses its Control and types a bare letter.
                                if (!strokes.isEmpty() || keepOpen) {
                                    sendStrokes(bus, session, {{kControl, true}, {kControl, false}});
                                    QThread::msleep(50);
                                }
                                // After a dialog the keys wait until the field's window is
                                // in front again (the caller's to see).
                                finish(out.asked ? true : sendStrokes(bus, session, strokes));
                            });
        };
        auto select = [&, alive] {
            QVariantMap options{{QStringLiteral("types"), kKeyboard}};
            // Version 1 has no restore tokens: it is not told of them.
            if (m_restorable) {
                options.insert(QStringLiteral("persist_mode"), kPersistUntilRevoked);
                if (!token.isEmpty())
                    options.insert(QStringLiteral("restore_token"), token);
            }
            Portal::request(bus, m_service, kRemoteDesktopInterface, QStringLiteral("SelectDevices"),
                            {QVariant::fromValue(QDBusObjectPath(session)), options}, this,
                            [&, alive](uint response, const QVariantMap &) {
                                if (!*alive)
                                    return;
                                if (response != Portal::success) {
                                    log().warning(QStringLiteral("remote desktop device selection refused response=%1").arg(response));
                                    finish(false);
                                } else {
                                    start();
                                }
                            });
        };
        Portal::request(bus, m_service, kRemoteDesktopInterface, QStringLiteral("CreateSession"),
                        {QVariantMap{{QStringLiteral("session_handle_token"), Portal::newToken()}}}, this,
                        [&, alive](uint response, const QVariantMap &results) {
                            if (!*alive)
                                return;
                            session = results.value(QStringLiteral("session_handle")).toString();
                            if (response != Portal::success || session.isEmpty()) {
                                log().warning(QStringLiteral("remote desktop session not created response=%1").arg(response));
                                finish(false);
                            } else {
                                select();
                            }
                        });
        if (!finished)
            loop.exec();
        m_abort = nullptr;
        *alive = false;
        if ((keepOpen || out.asked) && out.granted && out.ok) {
            m_open = session;
            // The desktop (or the user, through its notice) may end the session.
            bus.connect(m_service, session, QStringLiteral("org.freedesktop.portal.Session"), QStringLiteral("Closed"),
                        this, SLOT(onClosed()));
            return out;
        }
        // Closed at once: the desktop's "being controlled" notice goes with it.
        Portal::closeSession(bus, m_service, session);
        return out;
    }

    // Strokes on the session kept open; false (and the session given up) when
    // there is none or the portal refused a key.
    bool send(const QList<KeyStroke> &strokes)
    {
        if (m_open.isEmpty())
            return false;
        QDBusConnection bus = connection();
        if (sendStrokes(bus, m_open, strokes))
            return true;
        close();
        return false;
    }

    bool isOpen() const { return !m_open.isEmpty(); }

    void close()
    {
        if (m_open.isEmpty())
            return;
        QDBusConnection bus = connection();
        bus.disconnect(m_service, m_open, QStringLiteral("org.freedesktop.portal.Session"), QStringLiteral("Closed"),
                       this, SLOT(onClosed()));
        // Waited for: at the end of the run the connection goes right after.
        QDBusMessage call = QDBusMessage::createMethodCall(m_service, m_open, QStringLiteral("org.freedesktop.portal.Session"),
                                                           QStringLiteral("Close"));
        bus.call(call, QDBus::Block, 1000);
        m_open.clear();
    }

    void setRestorable(bool restorable) { m_restorable = restorable; }
    // Runs on this thread when the desktop ended the open session.
    std::function<void()> onEnded;

    // Ends the session under way (the keyboard goes away): posted to this thread,
    // where the waiting loop runs it.
    void abort()
    {
        if (m_abort)
            m_abort();
    }

private Q_SLOTS:
    void onClosed()
    {
        m_open.clear();
        if (onEnded)
            onEnded();
    }

private:
    QDBusConnection connection()
    {
        if (m_connectionName.isEmpty()) {
            m_connectionName = QStringLiteral("brintovale-remote-desktop-")
                + QUuid::createUuid().toString(QUuid::WithoutBraces);
            QDBusConnection::connectToBus(QDBusConnection::SessionBus, m_connectionName);
        }
        return QDBusConnection(m_connectionName);
    }

    bool sendStrokes(QDBusConnection &bus, const QString &session,
                     const QList<KeyStroke> &strokes)
    {
        for (const auto &stroke : strokes) {
            QDBusMessage call = QDBusMessage::createMethodCall(m_service, QLatin1String(Portal::desktopPath), kRemoteDesktopInterface,
                                                               QStringLiteral("NotifyKeyboardKeycode"));
            call.setArguments({QVariant::fromValue(QDBusObjectPath(session)), QVariantMap(), int(stroke.code),
                               uint(stroke.pressed ? 1 : 0)});
            // Each key in order, and each answered, so a refused key stops the chord.
            if (bus.call(call, QDBus::Block, 1000).type() != QDBusMessage::ReplyMessage)
                return false;
        }
        return true;
    }

    QString m_service;
    QString m_connectionName;
    QString m_open; // the session kept open (version 1), empty: none
    bool m_restorable = true;
    std::function<void()> m_abort;
};

uint RemoteDesktopKeyboard::offeredVersion(const QString &service)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    // The first question may start the portal service: give it time to come up.
    // The second as long: a portal still busy starting (a loaded machine, a login)
    // answers late, and a missed answer costs the paste keys for the whole run.
    constexpr int kAnswerMs = 1500;
    const QVariant version = Portal::property(bus, service, kRemoteDesktopInterface, QStringLiteral("version"), kAnswerMs);
    if (!version.isValid() || version.toUInt() < 1)
        return 0;
    if (!(Portal::property(bus, service, kRemoteDesktopInterface, QStringLiteral("AvailableDeviceTypes"), kAnswerMs).toUInt()
          & kKeyboard))
        return 0;
    return version.toUInt();
}

RemoteDesktopKeyboard::RemoteDesktopKeyboard(Options options)
    : m_options(std::move(options)), m_thread(new QThread), m_alive(std::make_shared<bool>(true)),
      m_consentPending(std::make_shared<bool>(false)), m_sessionOpen(std::make_shared<std::atomic<bool>>(false))
{
    m_thread->setObjectName(QStringLiteral("remote-desktop-keys"));
    m_session = new RemoteDesktopSession(m_options.service);
    m_session->setRestorable(restoresConsent());
    // Version 1: the consent lives as long as its session.
    m_session->onEnded = [open = m_sessionOpen] { open->store(false); };
    m_session->moveToThread(m_thread);
    QObject::connect(m_thread, &QThread::finished, m_session, &QObject::deleteLater);
    m_thread->start();
}

RemoteDesktopKeyboard::~RemoteDesktopKeyboard()
{
    *m_alive = false;
    // A consent dialog may still be waiting for the user: the session ends now.
    QMetaObject::invokeMethod(m_session, [session = m_session] { session->abort(); }, Qt::QueuedConnection);
    m_thread->quit();
    m_thread->wait();
    delete m_thread;
}

bool RemoteDesktopKeyboard::hasConsent() const
{
    if (!restoresConsent())
        return m_sessionOpen->load();
    return m_options.loadToken && !m_options.loadToken().isEmpty();
}

void RemoteDesktopKeyboard::serveThePaste()
{
    // Without data control the clipboard we hold is served by this thread's event
    // loop: the target asks for it right after the chord, and a caller that went on
    // to read the target (blocking calls to it) would keep both waiting.
    QEventLoop loop;
    QTimer::singleShot(kServePasteMs, &loop, &QEventLoop::quit);
    loop.exec();
}

QList<KeyStroke> RemoteDesktopKeyboard::strokesFor(Chord chord) const
{
    QList<KeyStroke> strokes;
    for (quint32 code : m_options.releasedFirst)
        strokes.append({code, false});
    strokes.append(chordStrokes(chord, m_options.keycodeFor));
    return strokes;
}

bool RemoteDesktopKeyboard::post(Chord chord)
{
    if (!restoresConsent()) {
        // The session the user allowed stays open for the application's run.
        if (!m_sessionOpen->load() || *m_consentPending)
            return false;
        if (m_options.beforeKeys)
            m_options.beforeKeys();
        const auto strokes = strokesFor(chord);
        bool sent = false;
        const SyntheticKeyGuard::Scope injecting;
        QMetaObject::invokeMethod(m_session, [&] { sent = m_session->send(strokes); }, Qt::BlockingQueuedConnection);
        if (!sent)
            m_sessionOpen->store(false);
        else
            serveThePaste();
        return sent;
    }
    const QString token = m_options.loadToken ? m_options.loadToken() : QString();
    // The session thread is busy with the desktop's dialog until the user answers.
    if (token.isEmpty() || *m_consentPending || m_pasting)
        return false;
    if (m_options.beforeKeys)
        m_options.beforeKeys();
    return postRestoring(chord, token);
}

bool RemoteDesktopKeyboard::postRestoring(Chord chord, const QString &token)
{
    struct Job {
        QSemaphore done;
        std::atomic<bool> asking{false};
        RemoteDesktopSession::Outcome out;
        QPointer<QEventLoop> waiting; // main thread only
    };
    const auto job = std::make_shared<Job>();
    const auto strokes = strokesFor(chord);
    const std::optional<qint64> front = m_options.frontProcess ? m_options.frontProcess() : std::nullopt;
    const auto alive = m_alive;
    RemoteDesktopSession *session = m_session;
    m_pasting = true;
    bool finished = false;
    {
        const SyntheticKeyGuard::Scope injecting;
        QMetaObject::invokeMethod(
            session,
            [session, job, token, strokes, timeoutMs = m_options.pasteTimeoutMs, askingMs = m_options.consentAnswerMs] {
                job->out = session->run(token, strokes, timeoutMs, false, askingMs, [job] { job->asking = true; });
                job->done.release();
                QMetaObject::invokeMethod(qApp, [job] {
                    if (job->waiting)
                        job->waiting->quit();
                }, Qt::QueuedConnection);
            },
            Qt::QueuedConnection);
        // A kept consent answers within the paste's time; only a dialog takes longer.
        constexpr int kMarginMs = 500;
        finished = job->done.tryAcquire(1, m_options.pasteTimeoutMs + kMarginMs);
    }
    if (!finished) {
        // The desktop asks the user again: the paste waits for the answer with the
        // application's events running (a frozen window would be called hung by the
        // desktop, over its own dialog).
        const bool asking = job->asking;
        if (asking) {
            log().info(QStringLiteral("remote desktop consent not restored: the desktop asks the user, the paste waits "
                                      "for the answer"));
            *m_consentPending = true;
            if (m_options.consentChanged)
                m_options.consentChanged();
        }
        QEventLoop loop;
        job->waiting = &loop;
        if (!job->done.tryAcquire())
            loop.exec();
        if (!job->done.tryAcquire()) {
            // The loop ended early (the application quits): the dialog goes.
            QMetaObject::invokeMethod(session, [session] { session->abort(); }, Qt::QueuedConnection);
            job->done.acquire();
        }
        if (!*alive)
            return false;
        if (asking)
            *m_consentPending = false;
    }
    m_pasting = false;
    const RemoteDesktopSession::Outcome out = job->out;
    bool ok = out.ok;
    if (out.asked && out.granted && ok) {
        // The dialog had the keyboard: the keys go once the field's window has it back.
        if (front && !waitForFront(*front)) {
            log().warning(QStringLiteral("the window in front before the desktop's dialog did not come back to the front: "
                                         "the paste keys were not sent, the text stays on the clipboard"));
            ok = false;
        }
        const SyntheticKeyGuard::Scope injecting;
        QMetaObject::invokeMethod(session, [&] {
            if (ok)
                ok = session->send(strokes);
            session->close();
        }, Qt::BlockingQueuedConnection);
    }
    if (ok)
        serveThePaste();
    // A token is good for one session: the next one comes with it. No new token
    // (revoked, refused, timed out) leaves none, so the desktop is asked again
    // only when the user asks for it or at the next paste.
    if (!out.granted)
        log().warning(out.asked ? QStringLiteral("remote desktop consent asked for again during a paste and not given: the "
                                                 "text stays on the clipboard")
                                : QStringLiteral("remote desktop consent not restored (revoked or forgotten): the paste keys "
                                                 "wait for the user to allow them again"));
    // The rows said the desktop was asking: they read again however it ended.
    keepToken(out.granted, out.token, out.asked);
    return ok;
}

bool RemoteDesktopKeyboard::waitForFront(qint64 process) const
{
    if (!m_options.frontProcess)
        return true;
    QEventLoop loop;
    QTimer look;
    look.setInterval(50);
    QElapsedTimer since;
    since.start();
    bool back = false;
    const auto check = [&] {
        back = m_options.frontProcess() == process;
        if (back || since.elapsed() >= m_options.frontBackMs)
            loop.quit();
    };
    QObject::connect(&look, &QTimer::timeout, &loop, check);
    check();
    if (!back && since.elapsed() < m_options.frontBackMs) {
        look.start();
        loop.exec(QEventLoop::ExcludeUserInputEvents);
    }
    return back;
}

void RemoteDesktopKeyboard::keepToken(bool granted, const QString &token, bool changedAnyway)
{
    const bool had = hasConsent();
    const bool keep = granted && !token.isEmpty();
    if (m_options.saveToken)
        m_options.saveToken(keep ? token : QString());
    const bool wasLost = m_consentLost;
    if (keep)
        m_consentLost = false;
    else if (had)
        m_consentLost = true;
    if ((changedAnyway || had != keep || wasLost != m_consentLost) && m_options.consentChanged)
        m_options.consentChanged();
}

void RemoteDesktopKeyboard::requestConsent(std::function<void(bool granted)> done)
{
    const QString token = m_options.loadToken ? m_options.loadToken() : QString();
    // The user answers a dialog: no time limit worth the name.
    constexpr int kConsentTimeoutMs = 10 * 60 * 1000;
    // A paste waiting for the desktop's dialog is already asking.
    if (*m_consentPending || m_pasting)
        return;
    *m_consentPending = true;
    auto alive = m_alive;
    auto pending = m_consentPending;
    auto open = m_sessionOpen;
    const bool restorable = restoresConsent();
    QMetaObject::invokeMethod(m_session, [keyboard = this, session = m_session, token, alive, pending, open, restorable,
                                          done = std::move(done)] {
        const auto out = session->run(token, {}, kConsentTimeoutMs, !restorable);
        if (!restorable)
            open->store(session->isOpen());
        auto report = [keyboard, alive, pending, out, restorable, open, done] {
            if (!*alive)
                return;
            *pending = false;
            if (!restorable) {
                if (done)
                    done(open->load());
                return;
            }
            keyboard->keepToken(out.granted, out.token);
            if (done)
                done(out.granted && !out.token.isEmpty());
        };
        // Back on the main thread, where the token is kept.
        QMetaObject::invokeMethod(qApp, report, Qt::QueuedConnection);
    });
}

} // namespace brintovale

#include "RemoteDesktopKeyboard.moc"
