// Prints how fast agent output is parsed and what one supervised run of a trivial
// program costs (spawn, pipes, watchdog, drain), so regressions show in numbers.
#include "Services/Agents/AgentProcessSupervisor.h"
#include "Services/Agents/AgentStreamParsing.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <cstdio>

using namespace brintovale;

namespace {
// Drops every event, so the supervised runs below spend no time on handling progress.
struct NullSink : AgentDispatchProgressSink {
    void report(const AgentHookEvent &) override {}
};
} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QByteArray stream;
    // Adds two newline-ended JSON lines a round, 40,000 in all; the number goes inside the text
    // before its closing quote, so i = 7 ends in `number 7"}}`.
    for (int i = 0; i < 20000; ++i) {
        stream += R"({"type":"item.started","item":{"type":"command_execution","command":["git","status","--short"]}})" "\n";
        stream += R"({"type":"item.completed","item":{"type":"agent_message","text":"line of answer text number )" +
                  QByteArray::number(i) + "\"}}\n";
    }
    // Both parsers get the same bytes, and each starts with a fresh state.
    for (const char *kind : {"codex", "claude"}) {
        std::unique_ptr<AgentStreamSupervisionState> state;
        if (QByteArray(kind) == "codex")
            state = std::make_unique<CodexStreamParseState>(1, QStringLiteral("p"));
        else
            state = std::make_unique<ClaudeStreamParseState>(1, QStringLiteral("p"));
        QElapsedTimer t;
        t.start();
        qsizetype events = 0;
        // Cuts at 4096 bytes whatever the line ends, so a line can straddle two calls; mid()
        // shortens the last piece, and its copying counts in the time.
        for (qsizetype off = 0; off < stream.size(); off += 4096)
            events += state->consume(stream.mid(off, 4096), false).size();
        // The empty last call, with the flag now true, adds whatever events the parser returns at
        // the end of the stream.
        events += state->consume({}, true).size();
        const double ms = double(t.nsecsElapsed()) / 1e6;
        // MB means a million bytes: 4 MB in 20 ms prints as 4 / 0.020 = 200 MB/s.
        std::printf("%s parser: %.1f MB in %.1f ms (%.1f MB/s), %lld events\n", kind, stream.size() / 1e6, ms,
                    stream.size() / 1e6 / (ms / 1000), static_cast<long long>(events));
    }
    NullSink sink;
    AgentRunOptions options;
    options.environment = QProcessEnvironment::systemEnvironment();
    const AgentStreamPresentation p{QStringLiteral("codex-local-"), QStringLiteral("turn.started"),
                                    QStringLiteral("turn.completed"), AgentClientSource::codex};
    const int runs = 20;
    // One clock spans all the runs, since elapsed() counts whole milliseconds: 50 ms over 20 runs
    // still shows as 2.5 ms each.
    QElapsedTimer t;
    t.start();
    for (int i = 0; i < runs; ++i)
        AgentProcessSupervisor::runStreamed(QStringLiteral("/bin/cat"), {}, QStringLiteral("bench"),
                                            QStringLiteral(R"({"type":"turn.completed"})"), 60, p,
                                            AgentProcessSupervisor::parseState<CodexStreamParseState>(), {}, sink, options);
    std::printf("supervised run of /bin/cat: %.1f ms each (%d runs)\n", double(t.elapsed()) / runs, runs);
    return 0;
}
