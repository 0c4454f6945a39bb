#pragma once
// Screenshots compared with committed references, at the scale of this run: the
// outer run is 1×, a test starts itself once more at 2× (the scale is fixed when Qt
// starts). BRINTOVALE_UPDATE_REFERENCES=1 writes the references instead.
#include "tests/Support/TestSupport.h"
#include "tests/Support/TimeScale.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QThread>
#include <cstdio>
#include <functional>

namespace brintovale::test {

inline int screenshotScale() { return qEnvironmentVariableIntValue("BRINTOVALE_SCREENSHOT_SCALE") == 2 ? 2 : 1; }

// The committed references of a test folder ("tests/Views/MainWindow").
inline QString referenceDir(const char *testFolder)
{
    return sourcePath(testFolder) + QStringLiteral("/references");
}

namespace detail {
// The share of the pixels that differ by more than a small amount; -1 for another size.
inline double differingShare(const QImage &shot, const QImage &ref)
{
    const QImage a = shot.convertToFormat(QImage::Format_RGB32);
    const QImage b = ref.convertToFormat(QImage::Format_RGB32);
    if (a.size() != b.size())
        return -1;
    qint64 differing = 0;
    for (int y = 0; y < a.height(); ++y) {
        const QRgb *pa = reinterpret_cast<const QRgb *>(a.constScanLine(y));
        const QRgb *pb = reinterpret_cast<const QRgb *>(b.constScanLine(y));
        for (int x = 0; x < a.width(); ++x)
            if (qAbs(qRed(pa[x]) - qRed(pb[x])) > 40 || qAbs(qGreen(pa[x]) - qGreen(pb[x])) > 40 ||
                qAbs(qBlue(pa[x]) - qBlue(pb[x])) > 40)
                ++differing;
    }
    return double(differing) / (double(a.width()) * a.height());
}
constexpr double kTolerance = 0.015;

inline bool writesReference(const QString &path)
{
    return qEnvironmentVariableIntValue("BRINTOVALE_UPDATE_REFERENCES") == 1 || (!QFile::exists(path) && !inCI());
}

// Events processed for a moment: the pause between two looks at a window's picture.
inline void pauseBetweenGrabs()
{
    QDeadlineTimer pause(50);
    while (!pause.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(2);
    }
}
} // namespace detail

// Same size, and at most 1.5 % of the pixels differ by more than a small amount
// (font hinting and antialiasing vary a little between runs). A missing reference
// is written outside CI, so a new shot starts its reference (to be looked at).
inline ::testing::AssertionResult matchesReference(const QImage &shot, const QString &dir, const QString &name)
{
    const QString path = dir + QLatin1Char('/') + name + QStringLiteral(".png");
    if (detail::writesReference(path)) {
        QDir().mkpath(dir);
        shot.save(path);
        std::printf("wrote reference %s\n", qPrintable(path));
        return ::testing::AssertionSuccess();
    }
    const QImage ref(path);
    if (ref.isNull())
        return ::testing::AssertionFailure() << "no reference " << path.toStdString();
    const double share = detail::differingShare(shot, ref);
    if (share < 0)
        return ::testing::AssertionFailure() << name.toStdString() << ": size " << shot.width() << "x" << shot.height()
                                             << " vs " << ref.width() << "x" << ref.height();
    if (share > detail::kTolerance) {
        const QString out = QDir::tempPath() + QLatin1Char('/') + name + QStringLiteral("-actual.png");
        shot.save(out);
        return ::testing::AssertionFailure() << name.toStdString() << ": " << share * 100 << "% of pixels differ; "
                                             << "actual image in " << out.toStdString();
    }
    return ::testing::AssertionSuccess();
}

// A window's picture once two grabs in a row agree (it may still be drawing itself);
// the last grab when it does not hold still in time (a caret blinks).
inline QImage settledGrab(const std::function<QImage()> &grab, int timeoutMs = 10000)
{
    QDeadlineTimer deadline(scaledMs(timeoutMs));
    QImage last = grab();
    while (!deadline.hasExpired()) {
        detail::pauseBetweenGrabs();
        QImage now = grab();
        if (now == last)
            return now;
        last = std::move(now);
    }
    return last;
}

// matchesReference on a window's picture once it is drawn: grabbed until it holds still
// and matches, and compared as it last was when it does not match in time.
inline ::testing::AssertionResult drawnMatchesReference(const std::function<QImage()> &grab, const QString &dir,
                                                        const QString &name, int timeoutMs = 10000)
{
    QImage shot = settledGrab(grab, timeoutMs);
    const QString path = dir + QLatin1Char('/') + name + QStringLiteral(".png");
    if (!detail::writesReference(path)) {
        const QImage ref(path);
        const auto matches = [&] {
            const double share = detail::differingShare(shot, ref);
            return share >= 0 && share <= detail::kTolerance;
        };
        QDeadlineTimer deadline(scaledMs(timeoutMs));
        while (!ref.isNull() && !matches() && !deadline.hasExpired()) {
            detail::pauseBetweenGrabs();
            shot = grab();
        }
    }
    return matchesReference(shot, dir, name);
}

// From the 1× run: the current test once more at 2×, in a process of its own.
inline ::testing::AssertionResult rerunAtDoubleScale()
{
    const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("BRINTOVALE_SCREENSHOT_SCALE"), QStringLiteral("2"));
    env.insert(QStringLiteral("QT_SCALE_FACTOR"), QStringLiteral("2"));
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::ForwardedChannels);
    child.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--gtest_filter=%1.%2").arg(QString::fromUtf8(info->test_suite_name()),
                                                             QString::fromUtf8(info->name()))});
    if (!child.waitForFinished(240000))
        return ::testing::AssertionFailure() << "the 2x run did not end";
    if (child.exitCode() != 0)
        return ::testing::AssertionFailure() << "the 2x run failed";
    return ::testing::AssertionSuccess();
}

} // namespace brintovale::test
