// The user's own keyboard as mutter (and GNOME Shell on it) takes it from a test
// driver: its remote-desktop interface on the session bus, beside the portal's.
// Keys go in as keysyms, down and up as a keyboard sends them.
#pragma once
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <QString>
#include <QThread>
#include <QVariantList>

namespace brintovale::test {

class MutterKeyboard {
public:
    MutterKeyboard() = default;
    MutterKeyboard(const MutterKeyboard &) = delete;
    MutterKeyboard &operator=(const MutterKeyboard &) = delete;
    ~MutterKeyboard()
    {
        if (!m_session.isEmpty())
            call(QStringLiteral("Stop"), {});
    }

    bool open()
    {
        const QDBusReply<QDBusObjectPath> session = QDBusConnection::sessionBus().call(QDBusMessage::createMethodCall(
            QStringLiteral("org.gnome.Mutter.RemoteDesktop"), QStringLiteral("/org/gnome/Mutter/RemoteDesktop"),
            QStringLiteral("org.gnome.Mutter.RemoteDesktop"), QStringLiteral("CreateSession")));
        if (!session.isValid())
            return false;
        m_session = session.value().path();
        if (call(QStringLiteral("Start"), {}).type() != QDBusMessage::ReplyMessage)
            return false;
        // A new keyboard's first key goes nowhere on mutter.
        tap(0xffe3); // Control_L
        return true;
    }

    // False when mutter refused the key (the session gone).
    bool key(quint32 keysym, bool down)
    {
        return call(QStringLiteral("NotifyKeyboardKeysym"), {keysym, down}).type() == QDBusMessage::ReplyMessage;
    }
    // A finger's tap: the shell takes a key of modifiers alone for a shortcut only
    // when it stays down longer than a machine's 40 ms.
    void tap(quint32 keysym, int heldMs = 40)
    {
        key(keysym, true);
        QThread::msleep(heldMs);
        key(keysym, false);
        QThread::msleep(40);
    }
    // The key tapped while `modifier` is held.
    void chord(quint32 modifier, quint32 keysym)
    {
        key(modifier, true);
        tap(keysym);
        key(modifier, false);
    }

private:
    QDBusMessage call(const QString &method, const QVariantList &args)
    {
        QDBusMessage m = QDBusMessage::createMethodCall(QStringLiteral("org.gnome.Mutter.RemoteDesktop"), m_session,
                                                        QStringLiteral("org.gnome.Mutter.RemoteDesktop.Session"), method);
        m.setArguments(args);
        return QDBusConnection::sessionBus().call(m, QDBus::Block, 3000);
    }
    QString m_session;
};

} // namespace brintovale::test
