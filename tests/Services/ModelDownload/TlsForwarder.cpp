/*
 * Puts a TLS listener in front of a local port. The constructor makes the certificates on the
 * calling thread, then starts a thread, queues listen() on it and blocks until the server has
 * either a port or an error. From then on the server and its sockets belong to that thread, which
 * decrypts incoming bytes and passes them to the target port. The destructor takes the server down
 * on the same thread before stopping it.
 */
#include "TlsForwarder.h"
#include "tests/Support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSemaphore>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <QTcpSocket>
#include <QThread>

namespace brintovale::test {

namespace {

bool runOpenssl(const QStringList &args, QString *error)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(QStringLiteral("openssl"), args);
    // The wait also returns false if openssl could not be started. Merged channels put its stderr
    // text into the message as well.
    if (!p.waitForFinished(60000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        *error = QStringLiteral("openssl %1: %2").arg(args.join(' '), QString::fromLocal8Bit(p.readAll()));
        return false;
    }
    return true;
}

} // namespace

struct TlsForwarder::Impl {
    quint16 target = 0;
    QString dir = makeTempDir(QStringLiteral("tls"));
    QString error;
    quint16 port = 0;
    QThread thread;
    QObject *context = nullptr; // lives on the thread
    QSslServer *server = nullptr;

    bool makeCertificates()
    {
        QFile ext(dir + "/ext.cnf");
        if (!ext.open(QIODevice::WriteOnly))
            return false;
        // Clients match an IP address against the subject alternative names, so the address has to
        // be listed here.
        ext.write("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n");
        ext.close();
        // The order matters: the last command signs server.csr with ca.pem and ca.key, which the
        // first two write. The && chain stops at the first failure and keeps its message.
        return runOpenssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", dir + "/ca.key", "-out",
                           dir + "/ca.pem", "-days", "2", "-subj", "/CN=Brintovale Test CA"},
                          &error)
            && runOpenssl({"req", "-newkey", "rsa:2048", "-nodes", "-keyout", dir + "/server.key", "-out",
                           dir + "/server.csr", "-subj", "/CN=127.0.0.1"},
                          &error)
            && runOpenssl({"x509", "-req", "-in", dir + "/server.csr", "-CA", dir + "/ca.pem", "-CAkey", dir + "/ca.key",
                           "-CAcreateserial", "-out", dir + "/server.pem", "-days", "2", "-extfile", dir + "/ext.cnf"},
                          &error);
    }

    // On the forwarder's thread.
    void listen(QSemaphore *ready)
    {
        const auto certs = QSslCertificate::fromPath(dir + "/server.pem");
        QFile keyFile(dir + "/server.key");
        keyFile.open(QIODevice::ReadOnly);
        const QSslKey key(&keyFile, QSsl::Rsa, QSsl::Pem);
        QSslConfiguration config = QSslConfiguration::defaultConfiguration();
        if (!certs.isEmpty())
            config.setLocalCertificate(certs.first());
        config.setPrivateKey(key);
        config.setPeerVerifyMode(QSslSocket::VerifyNone);
        server = new QSslServer;
        server->setSslConfiguration(config);
        // One signal can stand for several waiting connections, so the loop takes them until none
        // is left.
        QObject::connect(server, &QTcpServer::pendingConnectionAvailable, server, [this] {
            while (QTcpSocket *incoming = server->nextPendingConnection())
                relay(incoming);
        });
        // Port 0 lets the system choose a free port, which is known only once listening has
        // started.
        if (server->listen(QHostAddress::LocalHost, 0))
            port = server->serverPort();
        else
            error = server->errorString();
        // Released on success and on failure alike, or the constructor would wait forever. Port
        // and error are set before it.
        ready->release();
    }

    void relay(QTcpSocket *incoming)
    {
        // The child socket is destroyed together with the incoming one. Bytes written while it is
        // still connecting are buffered by Qt.
        auto *outgoing = new QTcpSocket(incoming);
        outgoing->connectToHost(QHostAddress::LocalHost, target);
        QObject::connect(incoming, &QTcpSocket::readyRead, outgoing, [incoming, outgoing] {
            outgoing->write(incoming->readAll());
        });
        QObject::connect(outgoing, &QTcpSocket::readyRead, incoming, [incoming, outgoing] {
            incoming->write(outgoing->readAll());
        });
        QObject::connect(outgoing, &QTcpSocket::disconnected, incoming, [incoming] {
            incoming->disconnectFromHost();
        });
        QObject::connect(incoming, &QTcpSocket::disconnected, incoming, [incoming, outgoing] {
            outgoing->disconnectFromHost();
            // Deferred, because the socket is still emitting its own signal here.
            incoming->deleteLater();
        });
    }
};

TlsForwarder::TlsForwarder(quint16 targetPort) : d(std::make_unique<Impl>())
{
    d->target = targetPort;
    // On failure the thread is not started and the port stays 0, so isListening() is false and
    // error() tells why.
    if (!d->makeCertificates())
        return;
    QSemaphore ready;
    d->context = new QObject;
    d->context->moveToThread(&d->thread);
    d->thread.start();
    // The call waits in the queue until the thread's event loop runs. Capturing the local
    // semaphore by reference works because acquire() keeps this frame alive.
    QMetaObject::invokeMethod(d->context, [this, &ready] { d->listen(&ready); }, Qt::QueuedConnection);
    ready.acquire();
}

TlsForwarder::~TlsForwarder()
{
    if (d->thread.isRunning()) {
        // The blocking call makes sure both objects are gone before the event loop is told to
        // quit.
        QMetaObject::invokeMethod(d->context, [this] {
            delete d->server;
            delete d->context;
        }, Qt::BlockingQueuedConnection);
        d->thread.quit();
        d->thread.wait();
    }
}

bool TlsForwarder::isListening() const { return d->port != 0; }
QString TlsForwarder::error() const { return d->error; }
QString TlsForwarder::endpoint() const { return QStringLiteral("https://127.0.0.1:%1").arg(d->port); }
QString TlsForwarder::caFile() const { return d->dir + "/ca.pem"; }

} // namespace brintovale::test
