// The dictation state stands below the history and the recognition: both build on it,
// so it includes neither.
#include "tests/Support/TestSupport.h"

#include <QDirIterator>
#include <QFile>
#include <QRegularExpression>
#include <gtest/gtest.h>

TEST(DictationStateLayering, IncludesNothingOfTheFoldersThatBuildOnIt)
{
    const QString folder = brintovale::test::sourcePath("Services/DictationState");
    static const QRegularExpression upward(QStringLiteral("#include \"Services/(History|Recognition)/"));
    int files = 0;
    QDirIterator it(folder, {QStringLiteral("*.h"), QStringLiteral("*.cpp")}, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        QFile file(it.next());
        ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << file.fileName().toStdString();
        ++files;
        const QString text = QString::fromUtf8(file.readAll());
        EXPECT_FALSE(upward.match(text).hasMatch()) << file.fileName().toStdString();
    }
    EXPECT_GT(files, 10);
}
