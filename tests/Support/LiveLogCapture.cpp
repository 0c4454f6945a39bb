#include "tests/Support/LiveLogCapture.h"
#include "Platform/Logging/AppLogFileWriter.h"
#include "Platform/Logging/AppLogger.h"
#include "tests/Support/TestSupport.h"

namespace brintovale::test {

LiveLogCapture::LiveLogCapture()
{
    drainEvents();
    AppLogger::shared().setFileWriterForTesting(std::make_unique<AppLogFileWriter>(makeTempDir(QStringLiteral("logs"))));
    AppLogger::shared().clearRecentLogsForTesting();
    qputenv("BRINTOVALE_UNIT_TEST_HOST", "0");
}

LiveLogCapture::~LiveLogCapture()
{
    drainEvents();
    qputenv("BRINTOVALE_UNIT_TEST_HOST", "1");
    AppLogger::shared().setFileWriterForTesting(nullptr);
    AppLogger::shared().clearRecentLogsForTesting();
}

QStringList LiveLogCapture::lines() const
{
    drainEvents();
    return AppLogger::shared().recentLogs();
}

QStringList LiveLogCapture::matching(const QString &needle) const
{
    return lines().filter(needle);
}

} // namespace brintovale::test
