/*
 * Checks the answer image fetcher and the Markdown model that uses it against a local HTTP server.
 * The fetcher must refuse schemes and addresses before any request goes out, and must stop at
 * limits on bytes and pixels. The model must fetch each URL once and replace its placeholders with
 * images as they arrive. Fetches are coroutines driven by the event loop, so the tests pump events
 * until the result is there or a deadline passes.
 */
#include "Views/AskAnything/AnswerImageFetcher.h"
#include "Views/AskAnything/MarkdownTextModel.h"
#include "tests/Support/FakeHttpServer.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QImage>
#include <QtEndian>
#include <gtest/gtest.h>

using namespace brintovale;
using test::FakeHttpResponse;
using test::FakeHttpServer;
using O = AnswerImageFetcher::Outcome;

namespace {

// Takes the task by value, so it lives in this coroutine's frame until the fetch ends. The result
// stays empty until then, which is what the caller's loop watches.
QCoro::Task<> into(QCoro::Task<AnswerImageFetcher::Result> task, std::optional<AnswerImageFetcher::Result> *out)
{
    *out = co_await std::move(task);
}

AnswerImageFetcher::Result fetchNow(AnswerImageFetcher &fetcher, const QString &url)
{
    std::optional<AnswerImageFetcher::Result> out;
    // The returned task is dropped on purpose: QCoro tasks start at once and go on without their
    // handle.
    into(fetcher.fetch(QUrl(url)), &out);
    QDeadlineTimer deadline(60000);
    while (!out && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    if (!out)
        ADD_FAILURE() << "fetch of " << url.toStdString() << " did not end";
    // After a timeout the failure is already recorded; a cancelled result lets the caller's
    // comparison go on without reading an empty optional.
    return out.value_or(AnswerImageFetcher::Result{O::cancelled, {}});
}

QByteArray png(QSize size)
{
    QImage image(size, QImage::Format_RGB32);
    image.fill(Qt::darkCyan);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// The CRC that PNG chunks use, computed bit by bit.
quint32 crc32(const char *data, int size)
{
    quint32 crc = 0xffffffffu;
    for (int i = 0; i < size; ++i) {
        // The cast matters where char is signed: a byte such as 0x89 would otherwise be
        // sign-extended and disturb the upper bits.
        crc ^= quint8(data[i]);
        // The subtraction makes a mask: all ones when the low bit is set, zero when not, so the
        // polynomial is applied without a branch.
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// A tiny file whose header claims 40000 × 40000 pixels: decoding it would take gigabytes.
QByteArray decompressionBomb()
{
    // In a PNG the IHDR type starts at byte 12, width at 16, height at 20 and the checksum at 29.
    // The checksum covers type and data, 4 + 13 = 17 bytes, and must be redone, or a decoder could
    // reject the header as damaged before its size counts.
    QByteArray bytes = png(QSize(1, 1));
    qToBigEndian<quint32>(40000, bytes.data() + 16);
    qToBigEndian<quint32>(40000, bytes.data() + 20);
    qToBigEndian<quint32>(crc32(bytes.constData() + 12, 17), bytes.data() + 29);
    return bytes;
}

// The test server lives on 127.0.0.1, which the product refuses; only that one
// address is let through here, so every other rule is the product's own.
bool allowTestServer(const QHostAddress &a) { return a == QHostAddress(QStringLiteral("127.0.0.1")) || AnswerImageFetcher::isPublicAddress(a); }

} // namespace

TEST(AnswerImages, refusesSchemesAndNonPublicAddressesBeforeSendingAnything)
{
    FakeHttpServer server;
    // Any request that did get through would receive a valid image, so a refusal cannot be
    // mistaken for a failed download.
    server.setDefaultResponse(FakeHttpResponse::text(200, png(QSize(4, 4)), "image/png"));
    // Keeps the default address policy, under which the test server itself is refused.
    AnswerImageFetcher fetcher;
    const struct {
        QString url;
        O outcome;
    } cases[] = {
        {"file:///etc/passwd", O::refusedScheme},
        {"data:image/png;base64,iVBORw0KGgo=", O::refusedScheme},
        {"ftp://example.com/a.png", O::refusedScheme},
        {"c.png", O::refusedScheme},
        {server.url("/a.png"), O::refusedAddress},
        {QStringLiteral("http://localhost:%1/a.png").arg(server.port()), O::refusedAddress},
        {"http://[::1]/a.png", O::refusedAddress},
        {"http://10.1.2.3/a.png", O::refusedAddress},
        {"http://192.168.1.20/a.png", O::refusedAddress},
        {"http://169.254.169.254/latest", O::refusedAddress},
        {"http://172.16.0.1/a.png", O::refusedAddress},
        {"http://[::ffff:127.0.0.1]/a.png", O::refusedAddress},
    };
    for (const auto &c : cases)
        EXPECT_EQ(fetchNow(fetcher, c.url).outcome, c.outcome) << c.url.toStdString();
    // Refusals come before the network: not even the cases that name the test server reached it.
    EXPECT_EQ(server.requestCount(), 0);
    EXPECT_TRUE(AnswerImageFetcher::isPublicAddress(QHostAddress(QStringLiteral("93.184.216.34"))));
}

TEST(AnswerImages, capsRedirectsBytesAndPixels)
{
    FakeHttpServer server;
    AnswerImageFetcher fetcher;
    fetcher.setAddressPolicy(allowTestServer);
    AnswerImageFetcher::Limits limits;
    // 64 KiB, well below the 200 KiB body served as big.png. The oversized picture's file is tiny,
    // so it passes this limit and has to be caught by its pixel count.
    limits.maxBytes = 64 * 1024;
    fetcher.setLimits(limits);

    server.enqueue("/ok.png", FakeHttpResponse::text(200, png(QSize(40, 20)), "image/png"));
    FakeHttpResponse moved = FakeHttpResponse::text(302, "");
    moved.headers.append({"Location", QStringLiteral("http://127.0.0.2:%1/ok.png").arg(server.port()).toUtf8()});
    server.enqueue("/moved", moved);
    server.enqueue("/big.png", FakeHttpResponse::text(200, QByteArray(200 * 1024, 'x'), "image/png"));
    server.enqueue("/bomb.png", FakeHttpResponse::text(200, decompressionBomb(), "image/png"));
    // The body is a valid picture, so the status alone must decide.
    server.enqueue("/missing.png", FakeHttpResponse::text(404, png(QSize(4, 4)), "image/png"));
    server.enqueue("/page.png", FakeHttpResponse::text(200, "<html>not an image</html>", "text/html"));

    const AnswerImageFetcher::Result ok = fetchNow(fetcher, server.url("/ok.png"));
    ASSERT_EQ(ok.outcome, O::image);
    EXPECT_EQ(ok.image.size(), QSize(40, 20));
    EXPECT_EQ(server.requests().front().header("User-Agent"), QByteArray(AnswerImageFetcher::userAgent));

    EXPECT_EQ(fetchNow(fetcher, server.url("/moved")).outcome, O::refusedAddress) << "a redirect to loopback";
    EXPECT_EQ(fetchNow(fetcher, server.url("/big.png")).outcome, O::tooLarge);
    EXPECT_EQ(fetchNow(fetcher, server.url("/bomb.png")).outcome, O::tooManyPixels);
    EXPECT_EQ(fetchNow(fetcher, server.url("/missing.png")).outcome, O::badStatus);
    EXPECT_EQ(fetchNow(fetcher, server.url("/page.png")).outcome, O::notAnImage);
}

TEST(AnswerImages, answerModelFetchesEachURLOnceAndShowsItInTheText)
{
    FakeHttpServer server;
    server.setDefaultResponse(FakeHttpResponse::text(200, png(QSize(600, 400)), "image/png"));
    MarkdownTextModel model;
    model.fetcher().setAddressPolicy(allowTestServer);
    const QString url = server.url("/chart.png");
    // Three pictures but two different URLs: the chart appears twice, the missing one once.
    model.setText(QStringLiteral("# Chart\n![c](%1)\ntext\n![again](%1)\n![x](%2)").arg(url, server.url("/missing")));
    server.enqueue("/missing", FakeHttpResponse::text(404, "", "text/plain"));
    ASSERT_EQ(model.groups().size(), 1);
    // Checked before this test pumps any events, so the placeholders are still in place.
    EXPECT_TRUE(model.groups().first().toMap().value("html").toString().contains("🖼 ")) << "placeholders first";
    QDeadlineTimer deadline(60000);
    while (model.isLoading() && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    EXPECT_EQ(model.fetchCount(), 2) << "the repeated URL is fetched once";
    EXPECT_TRUE(model.hasImage(QUrl(url)));
    const QString html = model.groups().first().toMap().value("html").toString();
    // One fetch serves both places where the chart is used.
    EXPECT_EQ(html.count("<img src=\"image://answerimages/"), 2);
    // The 600 x 400 picture is laid out at half its size, keeping its proportions.
    EXPECT_TRUE(html.contains("width=\"300\" height=\"200\""));
    EXPECT_TRUE(html.contains(">x</span>")) << "the failed image keeps its placeholder";
}
