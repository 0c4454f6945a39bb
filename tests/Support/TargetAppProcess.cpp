/*
 * Runs a helper application and talks to it in lines: command() writes one and takes the next line
 * of output as its answer, so answers are matched by order alone. A timeout or an exit shows up as
 * an empty answer, and in commandJson() as an empty object.
 */
#include "tests/Support/TargetAppProcess.h"

#include "tests/Support/TestSupport.h"

#include <QJsonDocument>

namespace brintovale::test {

TargetAppProcess::~TargetAppProcess()
{
    if (m_process.state() == QProcess::NotRunning)
        return;
    m_process.write("quit\n");
    if (!m_process.waitForFinished(2000))
        m_process.kill();
    m_process.waitForFinished(2000);
}

bool TargetAppProcess::start(const QString &program, const QStringList &args, const QProcessEnvironment &extraEnv,
                             QProcess::ProcessChannelMode channels)
{
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    // Inserted last, so the caller's values win, even over the platform set above.
    env.insert(extraEnv);
    m_process.setProcessEnvironment(env);
    m_process.setProcessChannelMode(channels);
    m_process.start(program, args);
    // A GTK or Qt window with its accessibility registration takes over 10 s to say
    // "ready" on a busy machine running other desktop tests.
    return m_process.waitForStarted(5000) && readLine(30000) == "ready";
}

QByteArray TargetAppProcess::readLine(int ms)
{
    // An exit also ends the wait, so a crashed application does not cost the full timeout.
    waitUntil([&] { return m_process.canReadLine() || m_process.state() == QProcess::NotRunning; }, ms);
    return m_process.readLine().trimmed();
}

QByteArray TargetAppProcess::command(const QByteArray &cmd)
{
    m_process.write(cmd + '\n');
    return readLine();
}

QJsonObject TargetAppProcess::commandJson(const QByteArray &cmd)
{
    return QJsonDocument::fromJson(command(cmd)).object();
}

} // namespace brintovale::test
