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

inline QString referencePath(const QString &dir, const QString &name)
{
    return dir + QLatin1Char('/') + name + QStringLiteral(".png");
}

// Why a picture is not its reference; empty when it is.
inline QString differenceFromReference(const QImage &shot, const QString &path)
{
    const QImage ref(path);
    if (ref.isNull())
        return QStringLiteral("no reference %1").arg(path);
    const double share = differingShare(shot, ref);
    if (share < 0)
        return QStringLiteral("size %1x%2 vs %3x%4").arg(shot.width()).arg(shot.height()).arg(ref.width()).arg(ref.height());
    if (share > kTolerance)
        return QStringLiteral("%1% of pixels differ").arg(share * 100, 0, 'f', 2);
    return {};
}

// The running case, once one of its pictures has differed from its reference: it
// waits for no other picture to match and starts no run at 2x, so a machine that
// draws every picture otherwise (other fonts) fails in seconds, not at ctest's time
// limit, and the log lists every picture that differs.
inline std::string &caseWithDifferences()
{
    static std::string name;
    return name;
}

inline std::string currentCase()
{
    const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
    return info ? std::string(info->test_suite_name()) + '.' + info->name() : std::string();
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

// Where the pictures that differ from their references are written (the failure
// names each one): kept with the build tree, as the test environment's folders go
// when the run ends.
inline QString screenshotOutputDir()
{
    return qEnvironmentVariable("BRINTOVALE_SCREENSHOT_DIR", binaryDir() + QStringLiteral("/screenshots"));
}

inline bool caseHasScreenshotDifferences()
{
    return !detail::caseWithDifferences().empty() && detail::caseWithDifferences() == detail::currentCase();
}

// Whether a picture is its reference (or one to be written), for a test that looks
// again until it is; the verdict is matchesReference's.
inline bool looksLikeReference(const QImage &shot, const QString &dir, const QString &name)
{
    const QString path = detail::referencePath(dir, name);
    return detail::writesReference(path) || detail::differenceFromReference(shot, path).isEmpty();
}

// Same size, and at most 1.5 % of the pixels differ by more than a small amount
// (font hinting and antialiasing vary a little between runs). A missing reference
// is written outside CI, so a new shot starts its reference (to be looked at).
inline ::testing::AssertionResult matchesReference(const QImage &shot, const QString &dir, const QString &name)
{
    const QString path = detail::referencePath(dir, name);
    if (detail::writesReference(path)) {
        QDir().mkpath(dir);
        shot.save(path);
        std::printf("wrote reference %s\n", qPrintable(path));
        return ::testing::AssertionSuccess();
    }
    const QString difference = detail::differenceFromReference(shot, path);
    if (difference.isEmpty())
        return ::testing::AssertionSuccess();
    detail::caseWithDifferences() = detail::currentCase();
    const QString outDir = screenshotOutputDir() + QStringLiteral("/actual");
    const QString out = outDir + QLatin1Char('/') + name + QStringLiteral(".png");
    const bool saved = QDir().mkpath(outDir) && shot.save(out);
    return ::testing::AssertionFailure() << name.toStdString() << ": " << difference.toStdString() << " from "
                                         << path.toStdString() << "; "
                                         << (saved ? "actual image in " : "could not write the actual image to ")
                                         << out.toStdString();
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
// and matches, and compared as it last was when it does not match in time (at once
// when another picture of the case has differed).
inline ::testing::AssertionResult drawnMatchesReference(const std::function<QImage()> &grab, const QString &dir,
                                                        const QString &name, int timeoutMs = 10000)
{
    QImage shot = settledGrab(grab, timeoutMs);
    if (!caseHasScreenshotDifferences() && QFile::exists(detail::referencePath(dir, name))) {
        QDeadlineTimer deadline(scaledMs(timeoutMs));
        while (!looksLikeReference(shot, dir, name) && !deadline.hasExpired()) {
            detail::pauseBetweenGrabs();
            shot = grab();
        }
    }
    return matchesReference(shot, dir, name);
}

// From the 1× run: the current test once more at 2×, in a process of its own.
inline ::testing::AssertionResult rerunAtDoubleScale()
{
    if (caseHasScreenshotDifferences())
        return ::testing::AssertionFailure() << "not run at 2x: pictures at 1x already differ from their references";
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
