#pragma once
#include <QByteArray>
#include <QObject>
#include <QString>

class QLocalServer;

namespace brintovale {

// One running instance per user. The process holding the instance lock listens on
// a local socket in the user's private runtime folder; a later one connects, hands
// over one message and exits. Only connections from the same user are read, and a message
// is bounded in size. Main thread.
class SingleInstanceChannel : public QObject {
    Q_OBJECT
public:
    enum class Role { primary, secondary, unavailable };
    static constexpr qsizetype maxMessageBytes = 64 * 1024;
    // How long a connection of ours may stay silent before it is dropped. A peer writes
    // right after its connect, but on a loaded machine the scheduler has been seen to
    // leave the dictation command runnable and unrun for seconds between the two (its
    // connect wakes us and is preempted): a bound of a few seconds then threw away the
    // key's event. A silent connection costs a descriptor until then, nothing more.
    static constexpr int messageWithinMs = 60000;

    // socketPath: empty for the default ("$XDG_RUNTIME_DIR/brintovale-<uid>.sock",
    // or a 0700 folder of ours under the temporary folder without a runtime folder).
    explicit SingleInstanceChannel(QString socketPath = {}, QObject *parent = nullptr);
    ~SingleInstanceChannel() override;

    // Becomes the primary (listening) unless another process holds the instance lock
    // (a file beside the socket): then the secondary, once that one listens or after
    // primaryListensWithinMs.
    Role claim();
    static constexpr int primaryListensWithinMs = 5000;
    // As the secondary: delivers one message to the primary. noInstance: nobody
    // listens; noAnswer: one listens but did not take the message (it hung up without
    // an answer, or the message could not be written); unanswered: the message is
    // written and the connection open, but no answer came within timeoutMs. The
    // primary reads a written message however late it gets to it.
    enum class Sent { handed, noInstance, noAnswer, unanswered };
    Sent send(const QByteArray &message, int timeoutMs = 2000);
    // As the primary that is ending: takes no more messages (it would never answer
    // them). The lock stays held until the process ends, so a launch meanwhile waits
    // for it and then starts as the primary.
    void stopListening();

    QString socketPath() const { return m_path; }
    static QString defaultSocketPath();

Q_SIGNALS:
    void messageReceived(const QByteArray &message);

private:
    void acceptConnections();
    QString m_path;
    QLocalServer *m_server = nullptr;
    int m_lockFd = -1;
};

} // namespace brintovale
