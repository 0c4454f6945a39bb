#pragma once
#include "Models/CaptureFailure.h"
#include "Services/RecorderDevice/DravikProtocol.h"

#include <QString>
#include <functional>
#include <memory>
#include <stdexcept>
#include <variant>
#include <vector>

namespace brintovale {

// Errors of one capture run; each one's text is its case name.
class DravikPipelineError : public std::runtime_error {
public:
    enum class Case { invalidFrame, corruptFrame, alreadyFinished };
    explicit DravikPipelineError(Case c) : std::runtime_error(name(c)), errorCase(c) {}
    static const char *name(Case c);
    Case errorCase;
};

class DravikIMAError : public std::runtime_error {
public:
    DravikIMAError() : std::runtime_error("invalidBlock") {}
};

class DravikAudioSinkError : public std::runtime_error {
public:
    enum class Case { invalidPCM, closed, allocationFailed };
    explicit DravikAudioSinkError(Case c) : std::runtime_error(name(c)), errorCase(c) {}
    static const char *name(Case c);
    Case errorCase;
};

// Checks the frames of one run: right run, strict order, sample continuity, and
// the transport's own terminal frame.
struct DravikRun {
    struct Audio {
        QByteArray payload;
    };
    struct Finished {};
    struct Ignored {};
    struct Invalid {};
    using Event = std::variant<Audio, Finished, Ignored, Invalid>;

    DravikRun(quint32 runID, quint8 terminalType) : runID(runID), terminalType(terminalType) {}
    Event receive(const DravikFrame &frame);

    quint32 runID;
    quint8 terminalType;
    quint32 nextSequence = 0;
    quint32 nextSampleOffset = 0;
    bool isFinished = false;
};

// The IMA ADPCM blocks Bluetooth recorders send: 166 bytes in, 320 PCM16 samples out.
struct DravikIMADecoder {
    static constexpr int blockSize = 166;
    static constexpr int samplesPerBlock = 320;
    // 640 bytes of PCM16 LE, or DravikIMAError.
    static QByteArray decode(const QByteArray &block);
};

// The capture file as the sink writes and checks it. The default is a 32-bit float
// WAV through libsndfile whose header is kept current as it grows, so a file the
// application never closed (a crash) still reads back.
class DravikAudioFile {
public:
    virtual ~DravikAudioFile() = default;
    virtual void write(const std::vector<float> &samples) = 0; // throws std::exception
    virtual void close() = 0;
};
class DravikAudioFileReader {
public:
    virtual ~DravikAudioFileReader() = default;
    virtual qint64 length() const = 0;
    // Reads one frame at `position`; false when it cannot.
    virtual bool readFrame(qint64 position) = 0;
};

class DravikAudioSink {
public:
    struct FileIO {
        std::function<std::unique_ptr<DravikAudioFile>(const QString &path)> create;
        std::function<std::unique_ptr<DravikAudioFileReader>(const QString &path)> openForReading;
        static FileIO standard();
    };
    static constexpr int sampleRate = 16000;

    // Creates the file; an error of `create` is passed on.
    DravikAudioSink(QString path, FileIO fileIO);

    // Writes one frame's PCM16 and returns its samples as floats.
    std::vector<float> append(const QByteArray &pcm);
    CaptureFailure::Recovery recovery() const;
    bool isOpen() const { return m_file != nullptr; }
    void close();
    qint64 writtenFrames() const { return m_writtenFrames; }
    const QString &path() const { return m_path; }

private:
    QString m_path;
    FileIO m_fileIO;
    std::unique_ptr<DravikAudioFile> m_file;
    qint64 m_writtenFrames = 0;
    bool m_writeAttempted = false;
};

// What a capture session feeds: wire bytes in, capture file out.
class DravikPipeline {
public:
    DravikPipeline(quint32 runID, quint8 terminalType, std::unique_ptr<DravikAudioSink> sink,
                   std::function<void(const std::vector<float> &)> onSamples);

    void accept(const QByteArray &bytes); // throws the errors above
    // Closes the file without a terminal frame.
    void interrupt();

    bool isFinished() const { return m_isFinished; }
    quint32 writtenNextSequence() const { return m_writtenNextSequence; }
    quint32 writtenSampleOffset() const { return m_writtenSampleOffset; }
    const DravikAudioSink &sink() const { return *m_sink; }

private:
    DravikParser m_parser;
    DravikRun m_run;
    std::unique_ptr<DravikAudioSink> m_sink;
    std::function<void(const std::vector<float> &)> m_onSamples;
    bool m_isFinished = false;
    quint32 m_writtenNextSequence = 0;
    quint32 m_writtenSampleOffset = 0;
};

} // namespace brintovale
