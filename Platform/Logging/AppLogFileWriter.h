#pragma once
#include <QString>
#include <mutex>

namespace brintovale {

// Appends lines to "app.log", rotating to the single older generation
// "app.log.1" once the file has reached 2 MiB. Every failure is silent: the line
// is then missing from the file only.
class AppLogFileWriter {
public:
    static constexpr qint64 maxFileSizeBytes = 2'097'152;

    // The folder the application uses (see defaultDirectory()).
    AppLogFileWriter();
    explicit AppLogFileWriter(QString directory);

    void append(const QString &line);

    QString directoryURL() const { return m_directory; }
    QString fileURL() const { return m_file; }

    // ~/.local/share/Brintovale/logs normally; in a unit-test host the test root
    // (or the temporary folder) + "BrintovaleTests/logs".
    static QString defaultDirectory();

private:
    void prepareLogFile();
    void rotateIfNeeded();

    std::mutex m_lock;
    QString m_directory;
    QString m_file;
};

} // namespace brintovale
