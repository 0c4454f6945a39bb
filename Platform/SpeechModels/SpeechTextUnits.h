#pragma once
#include <QString>
#include <QStringList>
#include <vector>

namespace brintovale {

// Splits text into the units a recognizer counts: each CJK character (and CJK
// punctuation) is one unit, any other run of non-space characters is one unit.
class SpeechTextUnits {
public:
    struct Unit {
        qsizetype position = 0;
        qsizetype length = 0;
    };

    static std::vector<Unit> split(const QString &text);
    static QStringList words(const QString &text);

    // The text up to the end of its first count units (all of it when shorter).
    static QString prefix(const QString &text, qsizetype count);
};

} // namespace brintovale
