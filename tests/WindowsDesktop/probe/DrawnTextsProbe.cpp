// Preloaded into the real application by a desktop test (LD_PRELOAD): answers on a
// local socket, named by BRINTOVALE_TEST_DRAWN_TEXTS, with every text the
// application's windows draw now, one JSON object per text: its window's title, the
// text as a reader sees it and the box on the screen where it shows. It only reads
// the scenes, on the application's own thread, when asked.
#include <QCoreApplication>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalServer>
#include <QLocalSocket>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTextDocumentFragment>

namespace {

// Read once as the library loads, and taken out of the environment: the
// application's own child processes are not probed (one would take the socket).
const QByteArray probeName = [] {
    const QByteArray name = qgetenv("BRINTOVALE_TEST_DRAWN_TEXTS");
    qunsetenv("BRINTOVALE_TEST_DRAWN_TEXTS");
    qunsetenv("LD_PRELOAD");
    return name;
}();

QString readable(QQuickItem *item, const char *property)
{
    const QString text = item->property(property).toString();
    // Styled and rich text: what is drawn is its plain text.
    if (text.contains(QLatin1Char('<')) && item->property("textFormat").toInt() != 0)
        return QTextDocumentFragment::fromHtml(text).toPlainText();
    return text;
}

void collect(QQuickItem *item, QRectF clip, qreal opacity, QQuickWindow *window, QJsonArray &out)
{
    if (!item->isVisible())
        return;
    // A picture (a graphic the application names as a whole, or keeps from assistive
    // tools): its words are drawing.
    for (const QObject *child : item->children())
        if (qstrcmp(child->metaObject()->className(), "QQuickAccessibleAttached") == 0 && !item->inherits("QQuickText")
            && (child->property("ignored").toBool() || child->property("role").toInt() == 0x28 /* graphic */))
            return;
    opacity *= item->opacity();
    if (opacity <= 0.01)
        return;
    const QRectF box = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
    if (item->clip())
        clip &= box;
    if (clip.isEmpty())
        return;
    const char *property = nullptr;
    if (item->inherits("QQuickText"))
        property = "text";
    else if (item->inherits("QQuickTextEdit") && item->property("readOnly").toBool())
        property = "text";
    if (property) {
        const QColor colour = item->property("color").value<QColor>();
        const QRectF shown = box & clip;
        const QString text = readable(item, property).simplified();
        if (!text.isEmpty() && colour.alphaF() > 0.05 && !shown.isEmpty()) {
            const QPointF at = window->mapToGlobal(shown.topLeft().toPoint());
            out.append(QJsonObject{{"window", window->title()},
                                   {"text", text},
                                   {"box", QJsonArray{at.x(), at.y(), shown.width(), shown.height()}}});
        }
    }
    for (QQuickItem *child : item->childItems())
        collect(child, clip, opacity, window, out);
}

QByteArray drawnTexts()
{
    QJsonArray out;
    for (QWindow *window : QGuiApplication::topLevelWindows()) {
        auto *quick = qobject_cast<QQuickWindow *>(window);
        if (!quick || !quick->isVisible() || quick->windowState() == Qt::WindowMinimized)
            continue;
        QQuickItem *root = quick->contentItem();
        if (root->parentItem())
            root = root->parentItem(); // the pop-ups' layer too
        collect(root, QRectF(QPointF(), quick->size()), 1, quick, out);
    }
    return QJsonDocument(out).toJson(QJsonDocument::Compact) + '\n';
}

void startProbe()
{
    const QString name = QString::fromLocal8Bit(probeName);
    if (name.isEmpty() || !qobject_cast<QGuiApplication *>(QCoreApplication::instance()))
        return;
    auto *server = new QLocalServer(QCoreApplication::instance());
    QLocalServer::removeServer(name);
    if (!server->listen(name))
        return;
    QObject::connect(server, &QLocalServer::newConnection, server, [server] {
        while (QLocalSocket *socket = server->nextPendingConnection()) {
            QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            socket->write(drawnTexts());
            socket->disconnectFromServer();
        }
    });
}

} // namespace

Q_COREAPP_STARTUP_FUNCTION(startProbe)
