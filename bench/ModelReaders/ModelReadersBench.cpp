// Each hostile weights file of the tests through the load the start-up check runs, in
// a fresh process of its own: how long the refusal takes and how far the process's
// peak resident size rises above where it stood before the load.
//
//   bench_model_readers
#include "Platform/SpeechModels/Pyannote/PyannoteModelFiles.h"
#include "Platform/SpeechModels/SpeechModelFolder.h"
#include "tests/Support/HostileModelFiles.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtEndian>

#include <chrono>
#include <cstdio>
#include <functional>
#include <sys/wait.h>
#include <unistd.h>

using namespace brintovale;
namespace hostile = brintovale::test::hostile;

namespace {

// Writes each test file to a temporary folder, hands its loader to measure(), and prints one row
// per file. measure() forks a child that runs the loader and sends its figures back through a pipe
// as raw bytes, while the parent waits for it. The fork matters because the kernel's peak figure
// read here does not fall when memory is freed, so loads sharing a process would hide each other's
// rise. The fixtures go through the two pyannote loaders, and two safetensors files built in
// main() go through the tensor name reader.
long long peakKiB()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    // The line looks like "VmHWM:   12345 kB": mid(6) drops the label, and the first word after
    // trimming is 12345.
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    return -1;
}

// Crosses the pipe as a plain byte copy, so its members must stay simple values; a pointer or a
// QString would mean nothing in the parent.
struct Measure {
    double seconds = 0;
    long long peakRiseKiB = 0;
    int refused = 0;
};

// The load in a child, so that one file's peak says nothing of another's.
Measure measure(const std::function<void()> &load)
{
    int fds[2];
    if (pipe(fds) != 0)
        return {};
    const pid_t pid = fork();
    if (pid == 0) {
        // Each side closes the pipe end it does not use.
        close(fds[0]);
        Measure m;
        // The child starts with the parent's memory, the file's bytes included, so the peak before
        // the load is taken off the peak after it.
        const long long before = peakKiB();
        const auto start = std::chrono::steady_clock::now();
        // Any exception counts as a refusal; a load that returns normally leaves refused at 0.
        try {
            load();
        } catch (...) {
            m.refused = 1;
        }
        m.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        m.peakRiseKiB = peakKiB() - before;
        [[maybe_unused]] const auto n = write(fds[1], &m, sizeof m);
        // _exit skips the flush of stdout, whose buffer was copied by the fork; otherwise rows
        // still waiting in it would be printed again by the child when output goes to a file.
        _exit(0);
    }
    // Must come before the read: while the parent holds a write end itself, a child that died
    // without writing would leave the read waiting for ever.
    close(fds[1]);
    Measure m;
    [[maybe_unused]] const auto n = read(fds[0], &m, sizeof m);
    close(fds[0]);
    // Reaps the child, and keeps the loads one after another so that they do not compete.
    waitpid(pid, nullptr, 0);
    return m;
}

QString write(const QString &dir, const QString &name, const QByteArray &bytes)
{
    const QString path = QDir(dir).filePath(name);
    // The name may carry a folder of its own, as in onnx/model.onnx.
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size())
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
    return path;
}

// Lays out a safetensors file: an 8-byte little-endian header length, the JSON header, then
// dataBytes zero bytes.
QByteArray safetensors(const QByteArray &header, qint64 dataBytes)
{
    QByteArray b(8, '\0');
    qToLittleEndian<quint64>(quint64(header.size()), reinterpret_cast<uchar *>(b.data()));
    return b + header + QByteArray(dataBytes, '\0');
}

void report(const char *name, qint64 bytes, const Measure &m)
{
    std::printf("%-52s %9.1f KiB  %8.3f s  peak +%6.1f MiB  %s\n", name, double(bytes) / 1024, m.seconds,
                double(m.peakRiseKiB) / 1024, m.refused ? "refused" : "ACCEPTED");
}

} // namespace

int main()
{
    QTemporaryDir root;
    std::printf("%-52s %13s  %10s  %15s\n", "file", "size", "refusal", "memory");
    for (const hostile::Fixture &f : hostile::faults()) {
        // The folder name is a number hashed from the fixture's name, so that name may hold
        // characters unfit for a path.
        const QString dir = QDir(root.path()).filePath(QString::number(qHash(QByteArray(f.name))));
        write(dir, f.segmentation ? QStringLiteral("onnx/model.onnx") : QStringLiteral("pytorch_model.bin"), f.bytes);
        report(f.name, f.bytes.size(), measure([&] {
                   if (f.segmentation)
                       pyannote::loadSegmentationModel(dir);
                   else
                       pyannote::loadSpeakerEmbeddingModel(dir);
               }));
    }
    // Safetensors headers as the engine's copy is checked at discovery.
    QByteArray emptyArrays = "{\"w\":{\"dtype\":\"F32\",\"shape\":[],\"data_offsets\":[0,4]},\"pad\":[";
    // Stops at 104857584 bytes or up to two more; the four closing bytes then bring the header to
    // at most 104857590, just under 100 MiB.
    while (emptyArrays.size() < (100 << 20) - 16)
        emptyArrays += "[],";
    emptyArrays += "[]]}";
    QByteArray wrapping(8, '\0');
    // This is 2^64 - 8, so adding the 8 bytes of the length field wraps to 0, and a bounds check
    // that adds before comparing would let it through.
    qToLittleEndian<quint64>(~quint64(0) - 7, reinterpret_cast<uchar *>(wrapping.data()));
    wrapping += QByteArray(18, '{');
    const std::pair<const char *, QByteArray> headers[] = {
        {"safetensors: 100 MB header of empty arrays", safetensors(emptyArrays, 4)},
        {"safetensors: 26 bytes, header length 2^64 - 8", wrapping},
    };
    for (const auto &[name, bytes] : headers) {
        const QString path = write(root.path(), QStringLiteral("model.safetensors"), bytes);
        report(name, bytes.size(), measure([&] { SpeechModelFolder::safetensorsTensorNames(path); }));
    }
    return 0;
}
