#include "Services/SelfCheck/HeadlessCheckOutput.h"

#include <QCoreApplication>
#include <cstdio>
#include <cstdlib>

namespace brintovale {

HeadlessCheckOutput HeadlessCheckOutput::process()
{
    HeadlessCheckOutput out;
    out.print = [](const QString &line) {
        const QByteArray bytes = QString(line + QLatin1Char('\n')).toUtf8();
        std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
        std::fflush(stdout);
    };
    // A failure ends at once: no termination handlers run, and nothing is left
    // to save because the checks' settings never reach the disk.
    out.fail = [] {
        std::fflush(stdout);
        std::fflush(stderr);
        std::_Exit(1);
    };
    out.terminate = [] { QCoreApplication::exit(0); };
    return out;
}

} // namespace brintovale
