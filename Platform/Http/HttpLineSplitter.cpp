#include "Platform/Http/HttpLineSplitter.h"

namespace brintovale {

bool HttpLineSplitter::feed(QByteArrayView bytes, const std::function<bool(const QByteArray &)> &onLine)
{
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        const char c = bytes[i];
        if (c == '\n') {
            if (m_lastWasCR) { // second half of "\r\n": the line was delivered at "\r"
                m_lastWasCR = false;
                continue;
            }
            QByteArray line;
            line.swap(m_pending);
            if (!onLine(line))
                return false;
        } else if (c == '\r') {
            m_lastWasCR = true;
            QByteArray line;
            line.swap(m_pending);
            if (!onLine(line))
                return false;
        } else {
            m_lastWasCR = false;
            m_pending.append(c);
        }
    }
    return true;
}

bool HttpLineSplitter::finish(const std::function<bool(const QByteArray &)> &onLine)
{
    m_lastWasCR = false;
    if (m_pending.isEmpty())
        return true;
    QByteArray line;
    line.swap(m_pending);
    return onLine(line);
}

} // namespace brintovale
