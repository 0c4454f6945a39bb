// Writes the hand-made fault fixtures of the tests as the fuzzers' seeds:
// onnx/ (the segmentation exports), torch/ (the checkpoints), named by fault.
#include "tests/Support/HostileModelFiles.h"

#include <QDir>
#include <QFile>

#include <cstdio>

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s SEED_DIR\n", argv[0]);
        return 2;
    }
    const QString root = QString::fromLocal8Bit(argv[1]);
    int n = 0;
    auto write = [&](const QString &sub, const QByteArray &bytes) {
        QDir().mkpath(root + u'/' + sub);
        QFile f(QStringLiteral("%1/%2/fixture-%3").arg(root, sub).arg(n++));
        return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
    };
    using namespace brintovale::test::hostile;
    bool ok = write(QStringLiteral("onnx"), segmentationOnnx());
    ok = ok && write(QStringLiteral("torch"), checkpoint({{"resnet.seg_1.bias", "0", 256, 0, {16, 16}, {1, 16}}},
                                                          {{"0", QByteArray(1024, '\1')}}));
    for (const Fixture &f : faults())
        if (f.bytes.size() < (8 << 20)) // the large ones start from their small forms
            ok = ok && write(f.segmentation ? QStringLiteral("onnx") : QStringLiteral("torch"), f.bytes);
    return ok ? 0 : 1;
}
