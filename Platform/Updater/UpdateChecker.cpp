#include "Platform/Updater/UpdateChecker.h"

#include "Platform/Core/LaunchEnvironment.h"

#include <QNetworkProxyFactory>
#include <QProcess>
#include <QTimer>
#include <memory>
#include <utility>

namespace brintovale {

namespace {
// Answers a failed check: its reason as a text key and the key's arguments.
auto failing(const UpdateChecker::Done &done)
{
    return [done](const QString &message, const QStringList &args = {}) {
        UpdateChecker::Outcome o;
        o.message = message;
        o.messageArgs = args;
        done(o);
    };
}

// Whether curl reaches this address through a proxy: it takes the proxy from the
// environment (https_proxy, all_proxy, no_proxy), as Qt's own lookup does here.
bool throughProxy(const QUrl &url)
{
    const QList<QNetworkProxy> proxies = QNetworkProxyFactory::systemProxyForQuery(QNetworkProxyQuery(url));
    return !proxies.isEmpty() && proxies.constFirst().type() != QNetworkProxy::NoProxy;
}

// What curl's answer means for the check. Exit codes are curl's documented ones.
void answer(int exitCode, int httpStatus, const QByteArray &body, bool proxied, const QUrl &feed,
            const QString &currentVersion, const UpdateChecker::Done &done)
{
    const auto fail = failing(done);
    const QString host = feed.host();
    switch (exitCode) {
    case 0: break;
    case 6: // the host's name did not resolve
        fail(QStringLiteral("找不到更新服务器 {0}"), {host});
        return;
    case 28: // the time limit
        fail(QStringLiteral("更新服务器没有及时应答"));
        return;
    case 5:  // the proxy's name did not resolve
    case 97: // the proxy refused the handshake
        fail(QStringLiteral("连不上网络代理，无法访问更新服务器"));
        return;
    case 7:  // no connection (through a proxy: to the proxy)
    case 52: // an empty answer
    case 55: // sending failed
    case 56: // receiving failed (through a proxy: its CONNECT refused)
        if (proxied)
            fail(QStringLiteral("连不上网络代理，无法访问更新服务器"));
        else
            fail(QStringLiteral("连不上更新服务器 {0}"), {host});
        return;
    case 35: // the TLS handshake failed
    case 51:
    case 58:
    case 60: // the server's certificate did not verify
    case 77:
    case 83:
    case 90:
    case 91:
        fail(QStringLiteral("更新服务器的证书无法验证"));
        return;
    case 63: // larger than any feed
        fail(QStringLiteral("更新源内容无法读取"));
        return;
    default: // a redirect off https (1), too many redirects (47), ...: the user reads its number
        fail(QStringLiteral("更新服务器返回错误（{0}）"), {QString::number(exitCode)});
        return;
    }
    if (httpStatus < 200 || httpStatus > 299) {
        fail(QStringLiteral("更新服务器返回 HTTP {0}"), {QString::number(httpStatus)});
        return;
    }
    const auto items = AppcastFeed::parse(body);
    if (!items) {
        fail(QStringLiteral("更新源内容无法读取"));
        return;
    }
    UpdateChecker::Outcome o;
    o.item = AppcastFeed::newestAfter(*items, currentVersion);
    if (o.item && !AppcastFeed::isAcceptableURL(o.item->downloadPage))
        o.item->downloadPage = QUrl();
    o.kind = o.item ? UpdateChecker::Outcome::Kind::available : UpdateChecker::Outcome::Kind::upToDate;
    done(o);
}
} // namespace

UpdateChecker::UpdateChecker(QObject *parent) : QObject(parent) {}

UpdateChecker::~UpdateChecker()
{
    // A check still under way ends with its checker: nothing is left to answer.
    for (QProcess *p : findChildren<QProcess *>(Qt::FindDirectChildrenOnly)) {
        p->disconnect();
        p->kill();
        p->waitForFinished(1000);
    }
}

void UpdateChecker::check(const QUrl &feed, const QString &currentVersion, Done done)
{
    if (!AppcastFeed::isAcceptableURL(feed)) {
        const auto fail = failing(done);
        QMetaObject::invokeMethod(this, [fail] { fail(QStringLiteral("更新源地址无效")); }, Qt::QueuedConnection);
        return;
    }
    // A plain-http feed is a local one (a loopback address); redirects stay on https.
    const bool local = feed.scheme() == QLatin1String("http");
    const QStringList arguments{
        QStringLiteral("--disable"), // no ~/.curlrc: these arguments are the whole request
        QStringLiteral("--silent"),
        QStringLiteral("--location"),
        QStringLiteral("--max-redirs"), QStringLiteral("10"),
        QStringLiteral("--proto"), local ? QStringLiteral("=http,https") : QStringLiteral("=https"),
        QStringLiteral("--proto-redir"), QStringLiteral("=https"),
        QStringLiteral("--max-time"), QString::number(timeoutMs / 1000),
        QStringLiteral("--max-filesize"), QString::number(maxFeedBytes),
        // The status goes on standard error, away from the feed's bytes.
        QStringLiteral("--write-out"), QStringLiteral("%{stderr}%{http_code}"),
        QStringLiteral("--url"), feed.toString(QUrl::FullyEncoded),
    };
    const bool proxied = throughProxy(feed);

    auto *process = new QProcess(this);
    process->setProcessEnvironment(LaunchEnvironment::processEnvironment());
    process->setStandardInputFile(QProcess::nullDevice());
    struct State {
        QByteArray body;
        bool tooLarge = false;
        bool answered = false;
    };
    auto state = std::make_shared<State>();
    const auto finish = [process, state](auto &&respond) {
        if (std::exchange(state->answered, true))
            return;
        process->disconnect();
        process->deleteLater();
        respond();
    };
    connect(process, &QProcess::readyReadStandardOutput, this, [process, state] {
        state->body += process->readAllStandardOutput();
        // A server that sends no length is cut off here, not by curl.
        if (state->body.size() > maxFeedBytes && !state->tooLarge) {
            state->tooLarge = true;
            process->kill();
        }
    });
    connect(process, &QProcess::errorOccurred, this, [process, finish, done](QProcess::ProcessError error) {
        if (error != QProcess::FailedToStart)
            return; // a crash or a kill ends in finished()
        finish([&] {
            if (process->state() != QProcess::NotRunning)
                process->kill();
            failing(done)(QStringLiteral("无法启动 curl 程序"));
        });
    });
    connect(process, &QProcess::finished, this,
            [process, state, finish, proxied, feed, currentVersion, done](int exitCode, QProcess::ExitStatus status) {
                finish([&] {
                    state->body += process->readAllStandardOutput();
                    // The status is the last line: anything curl warns about comes before it.
                    const QByteArray err = process->readAllStandardError().trimmed();
                    const int httpStatus = err.mid(err.lastIndexOf('\n') + 1).toInt();
                    if (state->tooLarge)
                        answer(63, httpStatus, {}, proxied, feed, currentVersion, done);
                    else if (status != QProcess::NormalExit) // killed by the time limit below
                        answer(28, httpStatus, {}, proxied, feed, currentVersion, done);
                    else
                        answer(exitCode, httpStatus, state->body, proxied, feed, currentVersion, done);
                });
            });
    // curl keeps to --max-time itself; this only ends a child that does not.
    QTimer::singleShot(timeoutMs + 5000, process, [process] { process->kill(); });
    process->start(m_curlProgram, arguments, QIODevice::ReadOnly);
}

} // namespace brintovale
