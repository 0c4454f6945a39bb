#pragma once
#include "Services/ModelHealth/DiagnosticResult.h"

#include <QList>
#include <QString>

namespace brintovale {

// The health-check window's texts: the plain-text report copied to the clipboard
// and the projections of one result row, rendered in the given language.
class ModelHealthReport {
public:
    static QString text(const QList<DiagnosticResult> &results, const QString &language);
    // "冷启动耗时: 1.23s" and, with a transcription time, " | 推理耗时: 0.45s"; empty without a load time.
    static QString timingLine(const DiagnosticResult &result, const QString &language);
    // " | RTF: 0.123" when both the transcription time and a positive duration are known.
    static QString realTimeFactor(const DiagnosticResult &result);
};

} // namespace brintovale
