// Modes:
//   edit <file> <rounds> <log>   an outside editor: each round reads the note, replaces it
//                                by rename with a new text and logs "<seen digest> <written digest>"
//   save <file>                  saves ever longer versions through the document store until killed
//   publish <meeting folder>     prepares continuous audio with changing inputs until killed
#include "Services/NoteTaker/Audio/NoteTakerContinuousAudio.h"
#include "Services/NoteTaker/Vault/NoteTakerDocumentStore.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

using namespace brintovale;

namespace {

QString digestOf(const QByteArray &bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

int edit(const QString &file, int rounds, const QString &logPath)
{
    QFile log(logPath);
    if (!log.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return 3;
    const QString temporary = QFileInfo(file).absolutePath() + QStringLiteral("/.outside-edit");
    for (int k = 0; k < rounds; ++k) {
        QFile in(file);
        QByteArray seen;
        if (in.open(QIODevice::ReadOnly))
            seen = in.readAll();
        in.close();
        const QByteArray text = "outside " + QByteArray::number(k) + " pid " + QByteArray::number(getpid()) + "\n";
        QFile out(temporary);
        if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return 4;
        out.write(text);
        out.close();
        if (::rename(QFile::encodeName(temporary).constData(), QFile::encodeName(file).constData()) != 0)
            return 5;
        // A short random pause lets the store's saves interleave with ours.
        ::usleep(useconds_t(std::rand() % 400));
        log.write((digestOf(seen) + QLatin1Char(' ') + digestOf(text) + QLatin1Char('\n')).toLatin1());
    }
    log.close();
    return 0;
}

// A version is "version N", a body whose length depends on N, and "end N": a torn
// write shows as a missing or mismatched end line.
QString versionText(int n)
{
    return QStringLiteral("version %1\n").arg(n) + QString(200000 + (n % 7) * 1000, QLatin1Char('a' + n % 26))
           + QStringLiteral("\nend %1\n").arg(n);
}

int save(const QString &file)
{
    NoteTakerDocumentStore store;
    for (int n = 1;; ++n) {
        const auto snapshot = store.loadNow(file);
        NoteTakerDocumentStore::SaveRequest request;
        request.text = versionText(n);
        request.url = file;
        request.revision = quint64(n);
        request.expected = snapshot.version;
        store.saveNow(request);
        std::printf("saved %d\n", n);
        std::fflush(stdout);
    }
}

int publish(const QString &meeting)
{
    QDir dir(meeting + QStringLiteral("/audio/microphone"));
    const QStringList files = dir.entryList({QStringLiteral("*.wav")}, QDir::Files, QDir::Name);
    for (int round = 0;; ++round) {
        std::vector<MeetingAudioPlaybackDescriptor> list;
        double start = 0.05 * (round % 5);
        for (const QString &name : files) {
            MeetingAudioPlaybackDescriptor d;
            d.url = dir.filePath(name);
            d.source = NoteTakerAudioSource::microphone;
            d.sessionStart = start;
            d.duration = 0.4;
            list.push_back(d);
            start += 0.5;
        }
        NoteTakerContinuousAudio::prepareNow(meeting, list);
        std::printf("published %d\n", round);
        std::fflush(stdout);
    }
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 3)
        return 2;
    const QString mode = QString::fromLocal8Bit(argv[1]);
    const QString path = QString::fromLocal8Bit(argv[2]);
    try {
        if (mode == QLatin1String("edit") && argc >= 5)
            return edit(path, std::atoi(argv[3]), QString::fromLocal8Bit(argv[4]));
        if (mode == QLatin1String("save"))
            return save(path);
        if (mode == QLatin1String("publish"))
            return publish(path);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 2;
}
