// A small application whose selection is captured: a line edit that copies on
// Ctrl+C as usual and counts the Ctrl+C presses it receives. Commands on stdin,
// one per line: "set <text>", "select <start> <length>", "clip" (takes the
// clipboard with several formats), "dumpclip", "copies", "quit".
// "--class <name>" sets the window class the desktop sees (to pose as a terminal).
#include "tests/Support/StdinCommands.h"

#include <QApplication>
#include <QClipboard>
#include <QJsonDocument>
#include <QJsonObject>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMimeData>
#include <QVBoxLayout>
#include <QWidget>

namespace {
// Runs for the life of the process with no reset, so a test compares totals: 1 after the first
// capture, 2 after the second.
int g_copies = 0;

class CopyCounter : public QObject {
public:
    bool eventFilter(QObject *o, QEvent *e) override
    {
        if (e->type() == QEvent::KeyPress) {
            auto *k = static_cast<QKeyEvent *>(e);
            // Tests the Ctrl bit alone, so Ctrl+Shift+C counts too. A press counts even when
            // nothing is selected and no copy results.
            if (k->key() == Qt::Key_C && (k->modifiers() & Qt::ControlModifier))
                ++g_copies;
        }
        // The base filter returns false, so the line edit still receives the key and does the
        // copying.
        return QObject::eventFilter(o, e);
    }
};
} // namespace

int main(int argc, char **argv)
{
    // Set before QApplication exists so the platform plugin can find it; the application name
    // follows once the object is there. A final "--class" without a value is ignored.
    for (int i = 1; i + 1 < argc; ++i)
        if (qstrcmp(argv[i], "--class") == 0)
            qputenv("RESOURCE_NAME", argv[i + 1]);
    QApplication app(argc, argv);
    for (int i = 1; i + 1 < argc; ++i)
        if (qstrcmp(argv[i], "--class") == 0)
            QApplication::setApplicationName(QString::fromLocal8Bit(argv[i + 1]));
    QWidget window;
    window.setWindowTitle(QStringLiteral("Selection target"));
    auto *layout = new QVBoxLayout(&window);
    auto *line = new QLineEdit;
    CopyCounter counter;
    line->installEventFilter(&counter);
    layout->addWidget(line);
    window.resize(400, 100);
    window.show();
    window.activateWindow();
    window.raise();
    line->setFocus();

    using brintovale::test::StdinCommands;
    const auto reply = &StdinCommands::reply;
    StdinCommands commands([&](const QString &cmd) {
        if (cmd.startsWith(QLatin1String("set "))) {
            // Keeps everything after "set ", inner spaces included.
            line->setText(cmd.mid(4));
            reply("ok");
        } else if (cmd.startsWith(QLatin1String("select "))) {
            window.activateWindow();
            line->setFocus();
            // Positions count UTF-16 units: in "你好 world", "select 3 5" skips two characters and a
            // space and marks "world".
            line->setSelection(cmd.section(QLatin1Char(' '), 1, 1).toInt(), cmd.section(QLatin1Char(' '), 2, 2).toInt());
            if (cmd.section(QLatin1Char(' '), 2, 2).toInt() == 0)
                line->deselect();
            reply("ok");
        } else if (cmd == QLatin1String("clip")) {
            // The clipboard takes ownership in setMimeData, so this is not deleted here.
            auto *data = new QMimeData;
            data->setData(QStringLiteral("text/plain"), QByteArray("earlier 内容"));
            data->setData(QStringLiteral("text/html"), QByteArray("<b>earlier</b> 内容"));
            // The explicit length keeps the zero byte and what follows it.
            data->setData(QStringLiteral("application/x-brintovale-test"), QByteArray("\x01\x02\x00\xff", 4));
            QApplication::clipboard()->setMimeData(data);
            reply("ok");
        } else if (cmd == QLatin1String("dumpclip")) {
            QJsonObject o;
            if (const QMimeData *data = QApplication::clipboard()->mimeData())
                for (const QString &f : data->formats())
                    o.insert(f, QString::fromLatin1(data->data(f).toBase64()));
            reply(QJsonDocument(o).toJson(QJsonDocument::Compact));
        } else if (cmd == QLatin1String("copies")) {
            reply(QByteArray::number(g_copies));
        } else if (cmd == QLatin1String("quit")) {
            // Ends the event loop without sending a reply.
            app.quit();
        }
    });
    // Sent once the window is shown and the command handler exists.
    reply("ready");
    return app.exec();
}
