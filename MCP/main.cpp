/*
 * Checks the command line, wires client, bridge and server together on descriptors 0 and 1, and
 * runs the event loop until the server reports that it has finished. Messages for people go to
 * descriptor 2, since standard output carries only protocol lines.
 */
#include "MCP/LocalAPIClient.h"
#include "MCP/MCPBridge.h"
#include "MCP/MCPServer.h"
#include <QCoreApplication>
#include <QDir>
#include <QStandardPaths>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

void writeError(const char *text) { (void)::write(2, text, strlen(text)); }

// The same rule as the application's own folder: $XDG_DATA_HOME (else ~/.local/share)
// followed by "Brintovale/Agent/connection.json".
QString defaultConnectionPath()
{
    // A relative XDG_DATA_HOME is ignored like an empty one; "/data" gives
    // "/data/Brintovale/Agent/connection.json".
    QString base = qEnvironmentVariable("XDG_DATA_HOME");
    if (base.isEmpty() || !base.startsWith(QLatin1Char('/')))
        base = QDir::home().filePath(QStringLiteral(".local/share"));
    return QDir(base).filePath(QStringLiteral("Brintovale/Agent/connection.json"));
}

} // namespace

int main(int argc, char **argv)
{
    // A client that goes away turns writes into errors instead of ending the process.
    std::signal(SIGPIPE, SIG_IGN);
    QString connection;
    const int count = argc - 1;
    if (count == 1 && std::string(argv[1]) == "--help") {
        writeError("Brintovale local MCP server (stdio)\n"
                   "Usage: brintovale-mcp [--connection /absolute/path/to/connection.json]\n"
                   "Open Brintovale first. No credentials belong in the MCP client configuration.\n");
        return 0;
    }
    // An empty path fails the test for '/' because its first character is the terminator, and so
    // ends in the error below.
    if (count == 2 && std::string(argv[1]) == "--connection" && argv[2][0] == '/') {
        connection = QString::fromLocal8Bit(argv[2]);
    } else if (count != 0) {
        writeError("Invalid arguments. Use brintovale-mcp --help.\n");
        return 2;
    }
    QCoreApplication app(argc, argv);
    if (connection.isEmpty())
        connection = defaultConnectionPath();
    // Declared in order of dependency: the bridge keeps a reference to the client, and the server
    // one to the bridge.
    brintovale_mcp::LocalAPIClient client(connection);
    brintovale_mcp::MCPBridge bridge(client);
    brintovale_mcp::MCPServer server(bridge, 0, 1);
    // Queued, so that exit runs from the event loop after the handler that emitted finished() has
    // returned.
    QObject::connect(&server, &brintovale_mcp::MCPServer::finished, &app, [] { QCoreApplication::exit(0); },
                     Qt::QueuedConnection);
    if (!server.start()) {
        writeError("Brintovale MCP transport stopped. Reconnect the MCP client.\n");
        return 1;
    }
    // Leaving through _exit skips destructors and stdio flushing; replies are not lost by that, as
    // the server writes them straight to the descriptor.
    const int status = app.exec();
    ::_exit(status); // the reader thread may still block on standard input
}
