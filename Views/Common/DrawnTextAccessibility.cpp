#include "Views/Common/DrawnTextAccessibility.h"

#include <QAccessible>
#include <QGuiApplication>
#include <QPointer>
#include <QQmlContext>
#include <QQmlProperty>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSet>
#include <QTextDocumentFragment>
#include <QTimer>

#include <functional>

namespace brintovale {

namespace {

// Marks a text this pass has looked at (adopted or left alone on purpose).
constexpr const char *kSeen = "_brintovaleDrawnTextSeen";
// How far up a containing control is looked for (a button's label sits a few items
// below it).
constexpr int kContainerDepth = 8;

bool hasOwnAccessibleSettings(const QQuickItem *item)
{
    for (const QObject *child : item->children())
        if (qstrcmp(child->metaObject()->className(), "QQuickAccessibleAttached") == 0)
            return true;
    return false;
}

QString wordsOf(const QQuickItem *text)
{
    QString words = text->property("text").toString();
    if (words.contains(QLatin1Char('<')) && text->property("textFormat").toInt() != 0)
        words = QTextDocumentFragment::fromHtml(words).toPlainText();
    return words.simplified();
}

// Spoken by a containing control already, or part of a picture (a graphic with its
// own name, or a part kept from assistive tools).
bool spokenByAContainer(const QQuickItem *text, const QString &words)
{
    const QQuickItem *up = text->parentItem();
    for (int depth = 0; up && depth < kContainerDepth; ++depth, up = up->parentItem()) {
        if (!hasOwnAccessibleSettings(up))
            continue;
        for (const QObject *child : up->children())
            if (qstrcmp(child->metaObject()->className(), "QQuickAccessibleAttached") == 0
                && child->property("ignored").toBool())
                return true;
        QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(const_cast<QQuickItem *>(up));
        if (iface && iface->role() == QAccessible::Graphic)
            return true;
        if (iface && (iface->text(QAccessible::Name).simplified().contains(words)
                      || iface->text(QAccessible::Description).simplified().contains(words)))
            return true;
    }
    return false;
}

// Receives a text's change of words (the text types are not public API).
class DrawnTextFollower : public QObject
{
    Q_OBJECT
public:
    explicit DrawnTextFollower(std::function<void(QObject *)> onChange) : m_onChange(std::move(onChange)) {}
public Q_SLOTS:
    void changed() { m_onChange(sender()); }

private:
    std::function<void(QObject *)> m_onChange;
};

class Watcher : public QObject
{
public:
    Watcher()
    {
        m_discover.setInterval(1000);
        connect(&m_discover, &QTimer::timeout, this, &Watcher::discover);
        m_discover.start();
        m_walk.setSingleShot(true);
        m_walk.setInterval(150);
        connect(&m_walk, &QTimer::timeout, this, &Watcher::walkPending);
        discover();
    }

private:
    void discover()
    {
        if (!QAccessible::isActive())
            return;
        for (QWindow *window : QGuiApplication::topLevelWindows()) {
            auto *quick = qobject_cast<QQuickWindow *>(window);
            if (!quick || m_hooked.contains(quick))
                continue;
            m_hooked.insert(quick);
            connect(quick, &QObject::destroyed, this, [this, quick] { m_hooked.remove(quick); });
            // Emitted on the render thread where there is one: queued to this thread.
            connect(quick, &QQuickWindow::frameSwapped, this, [this, guarded = QPointer<QQuickWindow>(quick)] {
                if (guarded)
                    schedule(guarded);
            }, Qt::QueuedConnection);
            schedule(quick);
        }
    }

    void schedule(QQuickWindow *window)
    {
        if (!m_pending.contains(window))
            m_pending.append(window);
        if (!m_walk.isActive())
            m_walk.start();
    }

    void walkPending()
    {
        const auto pending = std::exchange(m_pending, {});
        for (const QPointer<QQuickWindow> &window : pending)
            if (window && window->isVisible() && QAccessible::isActive()) {
                QQuickItem *root = window->contentItem();
                walk(root->parentItem() ? root->parentItem() : root);
            }
    }

    void walk(QQuickItem *item)
    {
        // A hidden part is walked once it shows (a frame is drawn then).
        if (!item->isVisible())
            return;
        if (item->inherits("QQuickText") && !item->property(kSeen).isValid())
            adopt(item);
        for (QQuickItem *child : item->childItems())
            walk(child);
    }

    void adopt(QQuickItem *text)
    {
        text->setProperty(kSeen, true);
        // Its own settings, unless they are the ones given here.
        if (!m_named.contains(text) && hasOwnAccessibleSettings(text))
            return;
        // Its words change: looked at again (named anew, or adopted once no
        // container speaks them).
        if (!m_followed.contains(text)) {
            m_followed.insert(text);
            QQmlProperty(text, QStringLiteral("text")).connectNotifySignal(&m_follower, SLOT(changed()));
            connect(text, &QObject::destroyed, this, [this, text] { m_followed.remove(text); });
        }
        const QString words = wordsOf(text);
        if (words.isEmpty() || spokenByAContainer(text, words)) {
            if (!m_named.contains(text))
                text->setProperty(kSeen, QVariant()); // again at the next walk
            return;
        }
        QQmlContext *context = qmlContext(text);
        QQmlProperty name(text, QStringLiteral("Accessible.name"), context);
        if (!m_named.contains(text)) {
            QQmlProperty role(text, QStringLiteral("Accessible.role"), context);
            if (!role.isValid() || !name.isValid())
                return;
            role.write(int(QAccessible::StaticText));
            m_named.insert(text);
            connect(text, &QObject::destroyed, this, [this, text] { m_named.remove(text); });
        }
        name.write(words);
    }

    QSet<QQuickItem *> m_followed;
    QSet<QQuickItem *> m_named;
    DrawnTextFollower m_follower{[this](QObject *changed) {
        auto *text = qobject_cast<QQuickItem *>(changed);
        if (!text)
            return;
        if (m_named.contains(text))
            adopt(text); // renamed at once
        else
            text->setProperty(kSeen, QVariant());
    }};
    QTimer m_discover;
    QTimer m_walk;
    QSet<QQuickWindow *> m_hooked;
    QList<QPointer<QQuickWindow>> m_pending;
};

} // namespace

void DrawnTextAccessibility::install()
{
    static Watcher *watcher = new Watcher;
    Q_UNUSED(watcher);
}

} // namespace brintovale

#include "DrawnTextAccessibility.moc"
