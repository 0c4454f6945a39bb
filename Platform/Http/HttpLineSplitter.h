#pragma once
#include <QByteArray>
#include <functional>

namespace brintovale {

// Splits a byte stream into lines ended by "\r\n", "\n" or a lone "\r". A "\r"
// at the end of one chunk followed by "\n" at the start of the next is one end.
class HttpLineSplitter {
public:
    // Feeds bytes; calls onLine for every complete line (without its end).
    // Returns false as soon as onLine returns false.
    bool feed(QByteArrayView bytes, const std::function<bool(const QByteArray &)> &onLine);
    // Delivers a last line that had no end; returns onLine's answer (true when none).
    bool finish(const std::function<bool(const QByteArray &)> &onLine);

private:
    QByteArray m_pending;
    bool m_lastWasCR = false;
};

} // namespace brintovale
