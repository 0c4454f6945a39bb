#include <gtest/gtest.h>

#include "tests/Support/TestSupport.h"

#include <QDirIterator>
#include <QFile>
#include <QRegularExpression>
#include <QSet>

// A cast of a double to an integer type is undefined when the value is out of range, and
// a number read from a file or a peer can be anything: such numbers go through
// jsonInteger / roundedInteger (Platform/Core/JsonInteger.h). This check finds a new cast
// of a toDouble() result, directly or through a variable set from one, in the sources.

namespace {

const QString kInteger = QStringLiteral(
    R"((?:std::)?(?:q?u?int(?:8|16|32|64)?(?:_t)?|qsizetype|qlonglong|qulonglong|long long|unsigned long|long|)"
    R"(unsigned|short|s?size_t))");

// Every integer cast (functional, static_cast or a rounding call) whose argument holds a
// toDouble() call or a variable assigned from one.
QStringList castsOfDoubles(QString text)
{
    static const QRegularExpression comments(QStringLiteral(R"(//[^\n]*)"));
    text.remove(comments);
    static const QRegularExpression opener(QStringLiteral(R"((?<![\w:.>])(?:static_cast<\s*(?:const\s+)?%1\s*>|%1|)"
                                                          R"(std::l?l?round|std::l?l?rint|l?lround|l?lrint)\s*\()")
                                               .arg(kInteger));
    static const QRegularExpression assigned(QStringLiteral(R"(\b(\w+)\s*=\s*[^;=]*?\.toDouble\()"));
    QSet<QString> names;
    for (auto it = assigned.globalMatch(text); it.hasNext();)
        names.insert(it.next().captured(1));
    QStringList found;
    for (auto it = opener.globalMatch(text); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        qsizetype i = m.capturedEnd();
        int depth = 1;
        while (i < text.size() && depth > 0) {
            if (text.at(i) == u'(')
                ++depth;
            else if (text.at(i) == u')')
                --depth;
            ++i;
        }
        const QString inner = text.mid(m.capturedEnd(), i - 1 - m.capturedEnd());
        bool bad = inner.contains(QStringLiteral("toDouble("));
        for (const QString &name : names)
            bad = bad || inner.contains(QRegularExpression(QStringLiteral("\\b%1\\b").arg(name)));
        if (bad) {
            const qsizetype line = text.left(m.capturedStart()).count(u'\n') + 1;
            found << QStringLiteral("line %1: %2").arg(line).arg(text.mid(m.capturedStart(), i - m.capturedStart()).left(100));
        }
    }
    return found;
}

} // namespace

TEST(NumberCastCheck, FindsTheCastsItIsMeantFor)
{
    EXPECT_EQ(castsOfDoubles(QStringLiteral("x = qint64(v.toDouble());")).size(), 1);
    EXPECT_EQ(castsOfDoubles(QStringLiteral("const double d = v.toDouble();\nif (d == double(qint64(d))) n = int(d);")).size(), 2);
    EXPECT_EQ(castsOfDoubles(QStringLiteral("auto n = static_cast<std::int64_t>(o.value(k).toDouble(0));")).size(), 1);
    EXPECT_EQ(castsOfDoubles(QStringLiteral("auto n = std::llround(v.toDouble() * 1000.0);")).size(), 1);
    EXPECT_EQ(castsOfDoubles(QStringLiteral("const auto n = jsonInteger(v);\nsize = qint64(*n); // toDouble(")).size(), 0);
    EXPECT_EQ(castsOfDoubles(QStringLiteral("double r = v.toDouble();\nint count = int(list.size());")).size(), 0);
}

TEST(NumberCastCheck, NoSourceCastsADoubleReadFromOutsideToAnInteger)
{
    QStringList offenders;
    for (const char *folder : {"Platform", "Models", "Errors", "Services", "Views", "App", "MCP"}) {
        QDirIterator it(brintovale::test::sourcePath(folder),
                        {QStringLiteral("*.cpp"), QStringLiteral("*.h")}, QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            QFile file(path);
            ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
            for (const QString &cast : castsOfDoubles(QString::fromUtf8(file.readAll())))
                offenders << path.mid(brintovale::test::sourceDir().size() + 1) + QStringLiteral(", ") + cast;
        }
    }
    EXPECT_TRUE(offenders.isEmpty()) << "use jsonInteger or roundedInteger (Platform/Core/JsonInteger.h):\n"
                                     << offenders.join(u'\n').toStdString();
}
