/*
 * Assembles the diagnostic report as one text and writes it to a file on request. build calls the
 * probes on the caller's thread and combines their answers with the State snapshot, replacing
 * absent answers by defaults. It touches no file itself; save is a separate step that takes the
 * finished text.
 */
#include "Platform/Logging/DiagnosticReport.h"

#include "Platform/CodeSigning/CodeSigning.h"
#include "Platform/CodeSigning/UnsignedCodeSigning.h"
#include "Platform/Logging/DiagnosticProbes.h"

#include <QSaveFile>

namespace brintovale {

namespace {

QString boolText(bool b) { return b ? QStringLiteral("true") : QStringLiteral("false"); }

// Calling an empty std::function throws, so an unset probe yields the given default instead; for
// example, fnUsageType then prints -1.
template <typename T> T ask(const std::function<T()> &probe, T absent) { return probe ? probe() : absent; }

// Both an unset probe and a probe that returns no value end as "?". A value that is set but empty
// prints as empty.
QString orQuestionMark(const std::function<std::optional<QString>()> &probe)
{
    const std::optional<QString> v = probe ? probe() : std::nullopt;
    return v ? *v : QStringLiteral("?");
}

} // namespace

QString DiagnosticReport::build(const DiagnosticProbes &probes, const State &state)
{
    // Asked once and used twice, so the signing summary and the "App Path" line speak of the same
    // path.
    const QString programPath = ask<QString>(probes.programPath, QString());
    QString signing;
    if (probes.codeSigning) {
        signing = CodeSigning::summary(*probes.codeSigning, programPath);
    } else {
        // A null codeSigning pointer gets the same UnsignedCodeSigning type that
        // DiagnosticProbes::basic() installs; the object is needed only for this call.
        UnsignedCodeSigning unsignedSigning;
        signing = CodeSigning::summary(unsignedSigning, programPath);
    }

    QStringList lines;
    // The section order is fixed, and the empty strings become the blank lines between sections
    // once the list is joined. The numbers in the legends explain the raw values the probes
    // return, so the two must change together.
    lines << QStringLiteral("=== Brintovale Diagnostic Report ===")
          << QStringLiteral("Date: ") + state.now.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"))
          << QStringLiteral("macOS: ") + ask<QString>(probes.osVersion, QStringLiteral("?"))
          << QStringLiteral("App: %1 v%2").arg(orQuestionMark(probes.bundleIdentifier), orQuestionMark(probes.shortVersion))
          << QStringLiteral("Build: ") + orQuestionMark(probes.buildVersion)
          << QString()
          << QStringLiteral("--- Permission Status ---")
          << QStringLiteral("Microphone (AVCaptureDevice): %1 (0=notDetermined, 1=restricted, 2=denied, 3=authorized)")
                 .arg(ask<int>(probes.microphoneAuthorization, 0))
          << QStringLiteral("Speech Recognition: %1 (0=notDetermined, 1=denied, 2=restricted, 3=authorized)")
                 .arg(ask<int>(probes.speechRecognitionAuthorization, 0))
          << QStringLiteral("Accessibility (AXIsProcessTrusted): ") + boolText(ask<bool>(probes.accessibilityTrusted, false))
          << QStringLiteral("Input Monitoring (CGPreflightListenEventAccess): ")
                 + boolText(ask<bool>(probes.listenEventAccess, false))
          << QStringLiteral("CGEvent Post Access (CGPreflightPostEventAccess): ")
                 + boolText(ask<bool>(probes.postEventAccess, false))
          << QStringLiteral("Sandbox: ")
                 + (ask<bool>(probes.sandboxed, false) ? QStringLiteral("Yes") : QStringLiteral("No (non-sandboxed)"))
          << QStringLiteral("Code Signing: ") + signing
          << QStringLiteral("App Path: ") + programPath
          << QStringLiteral("File Log Path: ") + state.logFilePath
          << QStringLiteral("Fn Key Setting (AppleFnUsageType): %1 (0=inputSource, 1=emoji, 2=dictation, 3=doNothing)")
                 .arg(ask<int>(probes.fnUsageType, -1))
          << QString()
          << QStringLiteral("--- Latest Realtime Status ---")
          << state.realtimeStatus
          << QString()
          << QStringLiteral("--- Latest Realtime Snapshot ---")
          << state.realtimeSnapshotSummary
          << QString()
          << QStringLiteral("--- Last Delivery Diagnostics ---");
    // Without a recorded delivery the section keeps its heading and gets one explanatory line.
    if (state.delivery)
        lines << state.delivery->summaryLines();
    else
        lines << QStringLiteral("No delivery diagnostics recorded yet.");
    // The count comes from the same list that is printed next, so an empty buffer gives "(0
    // entries)" with nothing below it.
    lines << QString() << QStringLiteral("--- Recent Logs (%1 entries) ---").arg(state.recentLogs.size());
    lines << state.recentLogs;
    return lines.join(QLatin1Char('\n'));
}

// Returns true only once the whole report is in place at path. QSaveFile writes to a temporary
// file first, so a failure leaves an earlier file there as it was.
bool DiagnosticReport::save(const QString &report, const QString &path)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    const QByteArray bytes = report.toUtf8();
    // Covers both an error, reported as -1, and a short write. Sizes are compared in UTF-8 bytes,
    // not in characters.
    if (file.write(bytes) != bytes.size()) {
        file.cancelWriting();
        return false;
    }
    // The rename onto path happens here and can still fail, so its result is the answer.
    return file.commit();
}

} // namespace brintovale
