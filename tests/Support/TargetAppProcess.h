#pragma once
#include <QByteArray>
#include <QJsonObject>
#include <QProcess>
#include <QStringList>

namespace brintovale::test {

// Another application a live test drives on the X display (the small Qt apps
// built on StdinCommands.h): one command per line on its stdin, one answer per
// line on its stdout. It is told to quit, then killed, when this goes away.
class TargetAppProcess {
public:
    TargetAppProcess() = default;
    TargetAppProcess(const TargetAppProcess &) = delete;
    TargetAppProcess &operator=(const TargetAppProcess &) = delete;
    ~TargetAppProcess();

    // Starts the program under xcb with extraEnv added and waits for "ready".
    bool start(const QString &program, const QStringList &args = {}, const QProcessEnvironment &extraEnv = {},
               QProcess::ProcessChannelMode channels = QProcess::ForwardedErrorChannel);
    QByteArray readLine(int ms = 5000);
    QByteArray command(const QByteArray &cmd);
    QJsonObject commandJson(const QByteArray &cmd);
    qint32 pid() const { return qint32(m_process.processId()); }

private:
    QProcess m_process;
};

} // namespace brintovale::test
