#include "Views/Common/AccessibilityPropertiesGuard.h"

#include <QAccessible>
#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVirtualObject>
#include <QPointer>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTimer>
#include <QVariantMap>

namespace brintovale {

namespace {

// Where the bridge registers its objects, on the connection it names "a11y".
const QString kBridgeConnection = QStringLiteral("a11y");
const QString kObjects = QStringLiteral("/org/a11y/atspi/accessible");
const QString kRoot = QStringLiteral("/org/a11y/atspi/accessible/root");
const QString kNull = QStringLiteral("/org/a11y/atspi/null");
const QString kProperties = QStringLiteral("org.freedesktop.DBus.Properties");
const QString kAccessible = QStringLiteral("org.a11y.atspi.Accessible");

QString pathOf(QAccessibleInterface *iface)
{
    if (!iface || !iface->isValid())
        return kNull;
    if (iface->role() == QAccessible::Application)
        return kRoot;
    return kObjects + QLatin1Char('/') + QString::number(QAccessible::uniqueId(iface));
}

QAccessibleInterface *interfaceAt(const QString &path)
{
    if (path == kRoot)
        return QAccessible::queryAccessibleInterface(QCoreApplication::instance());
    if (!path.startsWith(kObjects + QLatin1Char('/')))
        return nullptr;
    bool ok = false;
    const uint id = path.mid(kObjects.size() + 1).toUInt(&ok);
    return ok ? QAccessible::accessibleInterface(id) : nullptr;
}

// AT-SPI's state bits (AtspiStateType), in the first word of a state set.
constexpr uint kShowingBit = 1u << 25;
constexpr uint kVisibleBit = 1u << 30;
constexpr uint kEnabledBit = 1u << 8;
constexpr uint kSensitiveBit = 1u << 24;
constexpr uint kFocusableBit = 1u << 11;

// A control drawn disabled (its item, or one it lies in, is not enabled): the
// toolkit in use reports such a Qt Quick control enabled all the same.
bool drawnDisabled(QAccessibleInterface *iface)
{
    auto *item = qobject_cast<QQuickItem *>(iface->object());
    return item && !item->isEnabled();
}

// True when every part of the item lies outside what an enclosing clip (a scroll
// area's viewport, a list) lets through. The toolkit reports such an item as on
// screen as long as it lies inside its window.
bool clippedOutOfView(QAccessibleInterface *iface)
{
    auto *item = qobject_cast<QQuickItem *>(iface->object());
    if (!item || !item->window() || !item->isVisible())
        return false; // the toolkit's own answer holds
    QRectF shown = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
    if (shown.isEmpty())
        return false;
    for (QQuickItem *outer = item->parentItem(); outer; outer = outer->parentItem()) {
        if (!outer->clip())
            continue;
        shown = shown.intersected(outer->mapRectToScene(outer->clipRect()));
        if (shown.isEmpty())
            return true;
    }
    return false;
}

class PropertiesGuard : public QDBusVirtualObject {
public:
    explicit PropertiesGuard(QDBusVirtualObject *bridge) : bridge_(bridge) {}

    QString introspect(const QString &path) const override { return bridge_ ? bridge_->introspect(path) : QString(); }

    bool handleMessage(const QDBusMessage &message, const QDBusConnection &connection) override
    {
        if (message.type() == QDBusMessage::MethodCallMessage && message.interface() == kAccessible &&
            message.member() == QLatin1String("GetState") && message.service() != connection.baseService() &&
            answerClippedState(message, connection))
            return true;
        if (message.type() == QDBusMessage::MethodCallMessage && message.interface() == kProperties) {
            const QString member = message.member();
            const qsizetype given = message.arguments().size();
            if (member == QLatin1String("GetAll")) {
                answerAll(message, connection);
                return true;
            }
            if ((member == QLatin1String("Get") && given < 2) || (member == QLatin1String("Set") && given < 3)) {
                connection.send(message.createErrorReply(QDBusError::InvalidArgs, QStringLiteral("Missing arguments")));
                return true;
            }
        }
        return bridge_ && bridge_->handleMessage(message, connection);
    }

    bool guards(QDBusVirtualObject *bridge) const { return bridge_ == bridge; }

private:
    // A control scrolled out of its area's view is not on show, as one outside its
    // window is not: the toolkit's own states, asked of it over the bus (a call from
    // this process goes straight to it), without showing and visible; and a control
    // drawn disabled reports disabled (neither enabled nor sensitive).
    bool answerClippedState(const QDBusMessage &message, const QDBusConnection &connection)
    {
        QAccessibleInterface *iface = interfaceAt(message.path());
        if (!bridge_ || !iface || !iface->isValid())
            return false;
        uint cleared = 0;
        if (clippedOutOfView(iface))
            cleared |= kShowingBit | kVisibleBit;
        if (drawnDisabled(iface))
            cleared |= kEnabledBit | kSensitiveBit | kFocusableBit;
        if (!cleared)
            return false;
        message.setDelayedReply(true);
        const QDBusMessage ask =
            QDBusMessage::createMethodCall(connection.baseService(), message.path(), kAccessible, message.member());
        auto *watcher = new QDBusPendingCallWatcher(connection.asyncCall(ask), this);
        QObject::connect(watcher, &QDBusPendingCallWatcher::finished, this,
                         [message, connection, cleared](QDBusPendingCallWatcher *done) {
                             done->deleteLater();
                             const QDBusPendingReply<QList<uint>> reply = *done;
                             if (reply.isError()) {
                                 connection.send(message.createErrorReply(reply.error()));
                                 return;
                             }
                             QList<uint> states = reply.value();
                             if (!states.isEmpty())
                                 states[0] &= ~cleared;
                             connection.send(message.createReply(QVariant::fromValue(states)));
                         });
        return true;
    }

    static void answerAll(const QDBusMessage &message, const QDBusConnection &connection)
    {
        const QVariantList args = message.arguments();
        if (args.isEmpty() || args.first().metaType().id() != QMetaType::QString) {
            connection.send(message.createErrorReply(QDBusError::InvalidArgs, QStringLiteral("Missing interface name")));
            return;
        }
        QAccessibleInterface *iface = interfaceAt(message.path());
        if (!iface || !iface->isValid()) {
            connection.send(message.createErrorReply(QDBusError::UnknownObject, message.path()));
            return;
        }
        QVariantMap all;
        // The bridge's other interfaces answer their properties one Get at a time only.
        if (args.first().toString() == kAccessible) {
            all.insert(QStringLiteral("Name"), iface->text(QAccessible::Name));
            all.insert(QStringLiteral("Description"), iface->text(QAccessible::Description));
            all.insert(QStringLiteral("ChildCount"), iface->childCount());
            QDBusArgument parent;
            parent.beginStructure();
            parent << connection.baseService() << QDBusObjectPath(pathOf(iface->parent()));
            parent.endStructure();
            all.insert(QStringLiteral("Parent"), QVariant::fromValue(parent));
        }
        connection.send(message.createReply(QVariant::fromValue(all)));
    }

    QPointer<QDBusVirtualObject> bridge_;
};

// True once the stand-in is in front of the bridge's objects.
bool placeGuard()
{
    QDBusConnection bus(kBridgeConnection);
    if (!bus.isConnected())
        return false;
    auto *bridge = qobject_cast<QDBusVirtualObject *>(bus.objectRegisteredAt(kObjects));
    if (!bridge)
        return false;
    if (dynamic_cast<PropertiesGuard *>(bridge))
        return true;
    auto *guard = new PropertiesGuard(bridge);
    guard->setParent(bridge);
    bus.unregisterObject(kObjects);
    if (bus.registerVirtualObject(kObjects, guard, QDBusConnection::SubPath))
        return true;
    // Put the bridge back rather than leave the tree unanswered.
    delete guard;
    bus.registerVirtualObject(kObjects, bridge, QDBusConnection::SubPath);
    return true;
}

// The bridge registers its objects once it has reached the accessibility bus and
// been switched on, which happens after the window's first moments: look again a
// while after each activation.
void placeSoon()
{
    auto *timer = new QTimer(QCoreApplication::instance());
    timer->setInterval(100);
    QObject::connect(timer, &QTimer::timeout, timer, [timer, tries = 0]() mutable {
        if (placeGuard() || ++tries >= 100)
            timer->deleteLater();
    });
    timer->start();
}

class Observer : public QAccessible::ActivationObserver {
public:
    void accessibilityActiveChanged(bool active) override
    {
        if (active)
            QMetaObject::invokeMethod(QCoreApplication::instance(), &placeSoon, Qt::QueuedConnection);
    }
};

} // namespace

void AccessibilityPropertiesGuard::install()
{
    static const bool installed = [] {
        static Observer observer;
        QAccessible::installActivationObserver(&observer);
        placeSoon();
        return true;
    }();
    (void)installed;
}

} // namespace brintovale
