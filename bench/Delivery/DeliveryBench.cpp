// Times DeliveryPasteAnalyzer::confirmPaste, which runs on the main thread after
// every paste: it splits the before and after values of the focused field into
// characters, so its cost grows with the document the user is editing.
#include "Services/Delivery/DeliveryPasteAnalyzer.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <cstdio>

using namespace brintovale;

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QString unit = QStringLiteral("今天的会议 meeting notes 😀 ");
    const QString pasted = QStringLiteral("你好 world 😀");
    const QUuid id = QUuid::createUuid();
    std::printf("%12s %12s %10s\n", "field chars", "runs", "ms/check");
    for (int size : {1000, 10000, 100000, 1000000}) {
        QString before;
        while (before.size() < size)
            before += unit;
        AXDeliverySnapshot b;
        b.elementID = id;
        b.value = before;
        AXDeliverySnapshot a = b;
        a.value = before.left(before.size() / 2) + pasted + before.mid(before.size() / 2);
        const int runs = size >= 1000000 ? 3 : size >= 100000 ? 10 : 100;
        QElapsedTimer t;
        t.start();
        bool ok = true;
        for (int i = 0; i < runs; ++i)
            ok = ok && DeliveryPasteAnalyzer::confirmPaste(b, a, pasted, true).confirmed;
        std::printf("%12lld %12d %10.2f%s\n", (long long)before.size(), runs, double(t.nsecsElapsed()) / 1e6 / runs,
                    ok ? "" : "  (not confirmed!)");
    }
    return 0;
}
