/*
 * Stands in for a DravikLink with no transport behind it: the code under test hands over its
 * handlers through whenConnected and start, and the test then calls those handlers itself.
 * Outgoing frames and their completions are queued in order, so a test can inspect what went out
 * and decide how and when a send is settled. The helpers that speak for the recorder call the
 * stored frame handler directly, so start must have run before them.
 */
#pragma once
#include "Services/RecorderDevice/DravikLink.h"

#include <deque>
#include <vector>

namespace brintovale::test {

// A link the test plays the recorder through, on the main thread.
struct FakeLink : DravikLink {
    DravikSessionProtocol protocol = DravikSessionProtocol::usb;
    QUuid peer;
    DravikLinkFailureKind kind = DravikLinkFailureKind::terminal;
    std::optional<double> radioDeadline;
    // True runs the handler inside whenConnected itself; false parks it in connected, which the
    // test must call to let the connection happen.
    bool connectAtOnce = true;
    bool acceptSends = true;
    std::optional<QString> summary;
    std::optional<QString> diagnostics;

    std::function<void()> connected;
    FrameHandler frameHandler;
    FailureHandler failureHandler;
    std::vector<DravikFrame> sent;
    // Holds only sends that passed a completion, so it can be shorter than sent and the two need
    // not line up by index.
    std::deque<Completion> completions;
    std::vector<quint8> statuses;
    std::vector<std::tuple<quint8, quint32, bool>> phases;
    bool negotiated = false, cancelled = false;

    DravikLinkFailureKind failureKind() const override { return kind; }
    std::optional<double> radioEvidenceDeadline() const override { return radioDeadline; }
    void resolveExpiredRadioEvidence() override {}
    DravikSessionProtocol sessionProtocol() const override { return protocol; }
    QUuid peerIdentifier() const override { return peer; }
    void whenConnected(std::function<void()> handler) override
    {
        if (connectAtOnce) handler();
        else connected = std::move(handler);
    }
    void start(FrameHandler frame, FailureHandler failed) override
    {
        frameHandler = std::move(frame);
        failureHandler = std::move(failed);
    }
    bool send(const DravikFrame &frame, Completion completion) override
    {
        // A refused send records nothing and drops its completion without calling it.
        if (!acceptSends || cancelled) return false;
        sent.push_back(frame);
        if (completion) completions.push_back(std::move(completion));
        return true;
    }
    bool sendTheme(const DravikFrame &frame, Completion completion) override { return send(frame, std::move(completion)); }
    std::optional<QString> handshakeFailureSummary(bool, bool) override { return summary; }
    void recordPreparationPhase(quint8 phase, quint32 span, bool finished, quint64) override
    {
        phases.emplace_back(phase, span, finished);
    }
    void recordCaptureTiming(quint8, quint64) override {}
    std::optional<QString> freezeAudioDiagnostics() override { return diagnostics; }
    void negotiationCompleted() override { negotiated = true; }
    void setStatus(quint8 status) override { statuses.push_back(status); }
    void cancel() override { cancelled = true; }

    // The recorder speaks.
    void deliver(const DravikFrame &f) { frameHandler(f); }
    void hello(const QByteArray &identity) { deliver(DravikFrame{DravikFrame::hello, 0, 0, 0, identity}); }
    void button(quint32 seq, QByteArray payload = {}) { deliver(DravikFrame{DravikFrame::button, 0, seq, 0, payload}); }
    std::vector<DravikFrame> sentOfType(quint8 type) const
    {
        std::vector<DravikFrame> out;
        for (const auto &f : sent)
            if (f.type == type) out.push_back(f);
        return out;
    }
    // Settles the oldest outstanding send, so the queue must not be empty. The completion is
    // popped before it runs, which lets it send again without disturbing this call.
    void complete(bool ok)
    {
        auto c = std::move(completions.front());
        completions.pop_front();
        c(ok);
    }
};

} // namespace brintovale::test
