#pragma once
// Screenshots compared with committed references, at the scale of this run: the
// outer run is 1×, a test starts itself once more at 2× (the scale is fixed when Qt
// starts). BRINTOVALE_UPDATE_REFERENCES=1 writes the references instead.
#include "tests/Support/TestSupport.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <cstdio>

namespace brintovale::test {

inline int screenshotScale() { return qEnvironmentVariableIntValue("BRINTOVALE_SCREENSHOT_SCALE") == 2 ? 2 : 1; }

// The committed references of a test folder ("tests/Views/MainWindow").
inline QString referenceDir(const char *testFolder)
{
    return sourcePath(testFolder) + QStringLiteral("/references");
}

// Same size, and at most 1.5 % of the pixels differ by more than a small amount
// (font hinting and antialiasing vary a little between runs). A missing reference
// is written outside CI, so a new shot starts its reference (to be looked at).
inline ::testing::AssertionResult matchesReference(const QImage &shot, const QString &dir, const QString &name)
{
    const QString path = dir + QLatin1Char('/') + name + QStringLiteral(".png");
    if (qEnvironmentVariableIntValue("BRINTOVALE_UPDATE_REFERENCES") == 1
        || (!QFile::exists(path) && !inCI())) {
        QDir().mkpath(dir);
        shot.save(path);
        std::printf("wrote reference %s\n", qPrintable(path));
        return ::testing::AssertionSuccess();
    }
    const QImage ref(path);
    if (ref.isNull())
        return ::testing::AssertionFailure() << "no reference " << path.toStdString();
    const QImage a = shot.convertToFormat(QImage::Format_RGB32);
    const QImage b = ref.convertToFormat(QImage::Format_RGB32);
    if (a.size() != b.size())
        return ::testing::AssertionFailure() << name.toStdString() << ": size " << a.width() << "x" << a.height()
                                             << " vs " << b.width() << "x" << b.height();
    qint64 differing = 0;
    for (int y = 0; y < a.height(); ++y) {
        const QRgb *pa = reinterpret_cast<const QRgb *>(a.constScanLine(y));
        const QRgb *pb = reinterpret_cast<const QRgb *>(b.constScanLine(y));
        for (int x = 0; x < a.width(); ++x)
            if (qAbs(qRed(pa[x]) - qRed(pb[x])) > 40 || qAbs(qGreen(pa[x]) - qGreen(pb[x])) > 40 ||
                qAbs(qBlue(pa[x]) - qBlue(pb[x])) > 40)
                ++differing;
    }
    const double share = double(differing) / (double(a.width()) * a.height());
    if (share > 0.015) {
        const QString out = QDir::tempPath() + QLatin1Char('/') + name + QStringLiteral("-actual.png");
        shot.save(out);
        return ::testing::AssertionFailure() << name.toStdString() << ": " << share * 100 << "% of pixels differ; "
                                             << "actual image in " << out.toStdString();
    }
    return ::testing::AssertionSuccess();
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
