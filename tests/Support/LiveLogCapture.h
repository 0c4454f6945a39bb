#pragma once
#include <QString>
#include <QStringList>

namespace brintovale::test {

// Turns logging on for its lifetime (a unit-test host logs nothing) and
// collects the lines, written to a private log folder instead of the real one.
class LiveLogCapture {
public:
    LiveLogCapture();
    ~LiveLogCapture();
    LiveLogCapture(const LiveLogCapture &) = delete;
    LiveLogCapture &operator=(const LiveLogCapture &) = delete;

    // Every line logged so far, formatted as the log shows it.
    QStringList lines() const;
    // Lines that contain `needle`.
    QStringList matching(const QString &needle) const;
};

} // namespace brintovale::test
