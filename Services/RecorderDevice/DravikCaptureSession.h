#pragma once
#include "Services/Capture/DravikCapturing.h"
#include "Services/RecorderDevice/DravikLink.h"
#include "Services/RecorderDevice/DravikPipeline.h"

#include <QPointer>
#include <memory>

namespace brintovale {

class DravikDevice;
class ScheduledTask;

// One capture run on the handheld recorder, driven like a microphone session:
// frames of the run go into the capture file, the run is closed with the
// connection's stop protocol, every wait has a 3-second deadline, and a failure
// says truthfully what the capture file holds.
class DravikCaptureSession : public DravikCapturing, public std::enable_shared_from_this<DravikCaptureSession> {
public:
    enum class State { recording, draining, awaitingCommit, finished, failed };
    static constexpr double deadlineSeconds = 3.0;

    DravikCaptureSession(QString url, DravikDevice *device, DravikAudioSink::FileIO fileIO,
                         std::function<void(const std::vector<float> &)> samples);
    ~DravikCaptureSession() override;

    void setDelegate(std::weak_ptr<DictationCaptureSessionDelegate> delegate) override { m_delegate = delegate; }
    void start() override;
    bool stop() override;
    void cancel() override;
    void fail(const QString &message) override;

    State state() const { return m_state; }
    quint32 runID() const { return m_runID; }

    // Removes what a caller believed was kept: the verified suffix replaces it.
    static QString withoutKeptPhrases(QString message);

private:
    void receive(const DravikFrame &frame);
    void finish();
    void armDeadline(double seconds, const QString &message);
    void deadlineExpired(const QString &message);
    void cancelDeadline();
    bool isFinal() const { return m_state == State::finished || m_state == State::failed; }

    std::weak_ptr<DictationCaptureSessionDelegate> m_delegate;
    QString m_url;
    QPointer<DravikDevice> m_device;
    quint32 m_runID = 0;
    std::unique_ptr<DravikPipeline> m_pipeline;
    std::shared_ptr<ScheduledTask> m_deadline;
    std::optional<double> m_deferredRadioDeadline;
    State m_state = State::recording;
    DravikSessionProtocol m_protocol = DravikSessionProtocol::usb;
    std::function<void(const std::vector<float> &)> m_samples;
    bool m_finalAckWritten = false;
    bool m_commitReceived = false;
    DravikAudioSink::FileIO m_fileIO;
};

} // namespace brintovale
