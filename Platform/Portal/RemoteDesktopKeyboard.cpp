#include "Platform/Portal/RemoteDesktopKeyboard.h"

#include "Platform/Input/ChordStrokes.h"
#include "Platform/Keys/SyntheticKeyGuard.h"
#include "Platform/Portal/PortalRequest.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QEventLoop>
#include <QPointer>
#include <QThread>
#include <QTimer>
#include <QUuid>

namespace brintovale {

namespace {
const QString kRemoteDesktopInterface = QStringLiteral("org.freedesktop.portal.RemoteDesktop");
constexpr uint kKeyboard = 1;
constexpr uint kPersistUntilRevoked = 2;

} // namespace

// One portal session at a time, on the keyboard's own thread.
class RemoteDesktopSession : public QObject {
public:
    struct Outcome {
        bool ok = false;
        bool granted = false; // the desktop started a session with a keyboard
        QString token;        // the next restore token; empty when none came
    };

    explicit RemoteDesktopSession(QString service) : m_service(std::move(service)) {}
    ~RemoteDesktopSession() override
    {
        if (!m_connectionName.isEmpty())
            QDBusConnection::disconnectFromBus(m_connectionName);
    }

    // Create, select the keyboard (restoring `token`), start, send the strokes,
    // close. Returns when it is done or `timeoutMs` has passed.
    Outcome run(const QString &token, const QList<KeyStroke> &strokes, int timeoutMs)
    {
        QDBusConnection bus = connection();
        Outcome out;
        if (!bus.isConnected())
            return out;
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
        QTimer deadline;
        deadline.setSingleShot(true);
        QObject::connect(&deadline, &QTimer::timeout, &loop, [&] { finish(false); });
        deadline.start(timeoutMs);
        m_abort = [&] { finish(false); };

        // A guard each step checks: the loop may have ended (time out) before the answer.
        auto alive = std::make_shared<bool>(true);
        auto start = [&, alive] {
            Portal::request(bus, m_service, kRemoteDesktopInterface, QStringLiteral("Start"),
                            {QVariant::fromValue(QDBusObjectPath(session)), QString(), QVariantMap()}, this,
                            [&, alive](uint response, const QVariantMap &results) {
                                if (!*alive)
                                    return;
                                out.token = results.value(QStringLiteral("restore_token")).toString();
                                out.granted = response == Portal::success
                                    && (results.value(QStringLiteral("devices")).toUInt() & kKeyboard);
                                if (!out.granted) {
                                    finish(false);
                                    return;
                                }
                                finish(sendStrokes(bus, session, strokes));
                            });
        };
        auto select = [&, alive] {
            QVariantMap options{{QStringLiteral("types"), kKeyboard},
                                {QStringLiteral("persist_mode"), kPersistUntilRevoked}};
            if (!token.isEmpty())
                options.insert(QStringLiteral("restore_token"), token);
            Portal::request(bus, m_service, kRemoteDesktopInterface, QStringLiteral("SelectDevices"),
                            {QVariant::fromValue(QDBusObjectPath(session)), options}, this,
                            [&, alive](uint response, const QVariantMap &) {
                                if (!*alive)
                                    return;
                                if (response != Portal::success)
                                    finish(false);
                                else
                                    start();
                            });
        };
        Portal::request(bus, m_service, kRemoteDesktopInterface, QStringLiteral("CreateSession"),
                        {QVariantMap{{QStringLiteral("session_handle_token"), Portal::newToken()}}}, this,
                        [&, alive](uint response, const QVariantMap &results) {
                            if (!*alive)
                                return;
                            session = results.value(QStringLiteral("session_handle")).toString();
                            if (response != Portal::success || session.isEmpty())
                                finish(false);
                            else
                                select();
                        });
        if (!finished)
            loop.exec();
        m_abort = nullptr;
        *alive = false;
        // Closed at once: the desktop's "being controlled" notice goes with it.
        Portal::closeSession(bus, m_service, session);
        return out;
    }

    // Ends the session under way (the keyboard goes away): posted to this thread,
    // where the waiting loop runs it.
    void abort()
    {
        if (m_abort)
            m_abort();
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
    std::function<void()> m_abort;
};

bool RemoteDesktopKeyboard::offered(const QString &service)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    // The first question may start the portal service: give it time to come up.
    const QVariant version = Portal::property(bus, service, kRemoteDesktopInterface, QStringLiteral("version"), 1500);
    if (!version.isValid() || version.toUInt() < 2) // restore tokens came with version 2
        return false;
    return Portal::property(bus, service, kRemoteDesktopInterface, QStringLiteral("AvailableDeviceTypes")).toUInt() & kKeyboard;
}

RemoteDesktopKeyboard::RemoteDesktopKeyboard(Options options)
    : m_options(std::move(options)), m_thread(new QThread), m_alive(std::make_shared<bool>(true)), m_consentPending(std::make_shared<bool>(false))
{
    m_thread->setObjectName(QStringLiteral("remote-desktop-keys"));
    m_session = new RemoteDesktopSession(m_options.service);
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
    return m_options.loadToken && !m_options.loadToken().isEmpty();
}

bool RemoteDesktopKeyboard::post(Chord chord)
{
    const QString token = m_options.loadToken ? m_options.loadToken() : QString();
    // The session thread is busy with the desktop's dialog until the user answers.
    if (token.isEmpty() || *m_consentPending)
        return false;
    const auto strokes = chordStrokes(chord, m_options.keycodeFor);
    RemoteDesktopSession::Outcome out;
    const SyntheticKeyGuard::Scope injecting;
    QMetaObject::invokeMethod(
        m_session, [&] { out = m_session->run(token, strokes, m_options.pasteTimeoutMs); },
        Qt::BlockingQueuedConnection);
    // A token is good for one session: the next one comes with it. No new token
    // (revoked, refused, timed out) leaves none, so the desktop is asked again
    // only when the user asks for it, never in the middle of a paste.
    if (m_options.saveToken)
        m_options.saveToken(out.granted ? out.token : QString());
    return out.ok;
}

void RemoteDesktopKeyboard::requestConsent(std::function<void(bool granted)> done)
{
    const QString token = m_options.loadToken ? m_options.loadToken() : QString();
    // The user answers a dialog: no time limit worth the name.
    constexpr int kConsentTimeoutMs = 10 * 60 * 1000;
    if (*m_consentPending)
        return;
    *m_consentPending = true;
    auto alive = m_alive;
    auto pending = m_consentPending;
    auto save = m_options.saveToken;
    QMetaObject::invokeMethod(m_session, [session = m_session, token, alive, pending, save, done = std::move(done)] {
        const auto out = session->run(token, {}, kConsentTimeoutMs);
        auto report = [alive, pending, save, out, done] {
            if (!*alive)
                return;
            *pending = false;
            if (save)
                save(out.granted ? out.token : QString());
            if (done)
                done(out.granted && !out.token.isEmpty());
        };
        // Back on the main thread, where the token is kept.
        QMetaObject::invokeMethod(qApp, report, Qt::QueuedConnection);
    });
}

} // namespace brintovale
