#pragma once
// Header only: the target applications live tests drive link Qt alone, not
// the test support library (which carries the test main).
#include <QCoreApplication>
#include <QSocketNotifier>
#include <QString>
#include <cstdio>
#include <functional>
#include <unistd.h>

namespace brintovale::test {

// The target application's side of TargetAppProcess: calls the handler with
// each line read from stdin and quits the application when stdin closes.
class StdinCommands {
public:
    explicit StdinCommands(std::function<void(const QString &)> handler)
        : m_handler(std::move(handler)), m_notifier(STDIN_FILENO, QSocketNotifier::Read)
    {
        QObject::connect(&m_notifier, &QSocketNotifier::activated, [this] { readAvailable(); });
    }

    // One answer line on stdout, flushed at once so the test sees it.
    static void reply(const QByteArray &s)
    {
        std::fwrite(s.constData(), 1, size_t(s.size()), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    }

private:
    void readAvailable()
    {
        char chunk[4096];
        const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
        if (n <= 0) {
            m_notifier.setEnabled(false);
            QCoreApplication::quit();
            return;
        }
        m_buffer.append(chunk, qsizetype(n));
        qsizetype nl;
        while ((nl = m_buffer.indexOf('\n')) >= 0) {
            const QString cmd = QString::fromUtf8(m_buffer.left(nl));
            m_buffer.remove(0, nl + 1);
            m_handler(cmd);
        }
    }

    std::function<void(const QString &)> m_handler;
    QSocketNotifier m_notifier;
    QByteArray m_buffer;
};

} // namespace brintovale::test
