// Writes KWin's whole workspace to a PNG (the path given) over its screenshot
// D-Bus interface. KWin answers only a program whose desktop entry names that
// interface, found by the program's own path: the KDE session writes one for
// this program (an interpreter would share its path with the system's entry).
#include <QDBusConnection>
#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusUnixFileDescriptor>
#include <QElapsedTimer>
#include <QCoreApplication>
#include <QImage>
#include <QVariantMap>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUT.png\n", argv[0]);
        return 2;
    }
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0)
        return 1;
    QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("org.kde.KWin"), QStringLiteral("/org/kde/KWin/ScreenShot2"),
                                                       QStringLiteral("org.kde.KWin.ScreenShot2"),
                                                       QStringLiteral("CaptureWorkspace"));
    call << QVariantMap{{QStringLiteral("native-resolution"), true}} << QVariant::fromValue(QDBusUnixFileDescriptor(pipeFds[1]));
    ::close(pipeFds[1]); // the message holds its own copy
    // KWin writes the pixels while it answers: read them as they come until the reply
    // says how many there are (the message sent keeps a copy of the write end open
    // here, so no end of file comes).
    QDBusPendingCall pending = QDBusConnection::sessionBus().asyncCall(call, 20000);
    QByteArray pixels;
    qsizetype need = -1;
    QDBusMessage reply;
    char block[1 << 16];
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 30000) {
        if (need < 0 && pending.isFinished()) {
            reply = pending.reply();
            if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
                break;
            const QVariantMap info = qdbus_cast<QVariantMap>(reply.arguments().at(0));
            need = qsizetype(info.value(QStringLiteral("stride")).toInt()) * info.value(QStringLiteral("height")).toInt();
        }
        if (need >= 0 && pixels.size() >= need)
            break;
        pollfd p{pipeFds[0], POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0)
            continue;
        const ssize_t n = ::read(pipeFds[0], block, sizeof block);
        if (n > 0)
            pixels.append(block, n);
        else if (n == 0 || errno != EINTR)
            break;
    }
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
        std::fprintf(stderr, "KWin gave no screenshot: %s\n", qPrintable(reply.errorMessage()));
        return 1;
    }
    const QVariantMap info = qdbus_cast<QVariantMap>(reply.arguments().at(0));
    const int width = info.value(QStringLiteral("width")).toInt();
    const int height = info.value(QStringLiteral("height")).toInt();
    const int stride = info.value(QStringLiteral("stride")).toInt();
    const auto format = QImage::Format(info.value(QStringLiteral("format")).toInt());
    if (width <= 0 || height <= 0 || pixels.size() < qsizetype(stride) * height) {
        std::fprintf(stderr, "short image: %lld bytes for %dx%d\n", static_cast<long long>(pixels.size()), width, height);
        return 1;
    }
    const QImage image(reinterpret_cast<const uchar *>(pixels.constData()), width, height, stride, format);
    return image.save(QString::fromLocal8Bit(argv[1]), "PNG") ? 0 : 1;
}
