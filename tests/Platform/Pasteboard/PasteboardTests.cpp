/*
 * Writes text and multi-format items through the Qt pasteboard, then checks what reads back and
 * how far the change counter moved.
 */
#include "Platform/Pasteboard/QtPasteboard.h"

#include <gtest/gtest.h>

using namespace brintovale;

TEST(QtPasteboard, CountsOwnWritesAndReadsBack)
{
    QtPasteboard pb;
    const qint64 before = pb.changeCount();
    ASSERT_TRUE(pb.setString(QStringLiteral("你好 😀")));
    EXPECT_EQ(pb.changeCount(), before + 1);
    EXPECT_EQ(pb.string(), QStringLiteral("你好 😀"));
    EXPECT_TRUE(pb.ownsContents());

    PasteboardItem a{{{QStringLiteral("text/plain"), QByteArray("plain")}, {QStringLiteral("text/html"), QByteArray("<b>x</b>")}}};
    PasteboardItem b{{{QStringLiteral("image/png"), QByteArray("\x89PNG", 4)}}};
    // Two items go in and one comes out, holding formats from both; the counter rises by one for
    // the whole call, not by one per item.
    ASSERT_TRUE(pb.writeItems({a, b}));
    const auto items = pb.items();
    ASSERT_EQ(items.size(), 1u);
    QStringList formats;
    for (const auto &f : items.front().formats)
        formats << f.first;
    EXPECT_TRUE(formats.contains(QStringLiteral("text/html")));
    EXPECT_TRUE(formats.contains(QStringLiteral("image/png")));
    EXPECT_EQ(pb.string(), QStringLiteral("plain"));
    EXPECT_EQ(pb.changeCount(), before + 2);
}
