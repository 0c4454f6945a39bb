// Writes history records as a dictation would (create, then update) until the
// parent kills it, and reports on stdout each write that the store confirmed:
// "w <record id> <retry count>" after the update that set that count returned.
// With a third argument "queued" the writes are queued, five records at a time,
// and a write is reported once the history says it landed.
#include "Services/History/TranscriptionHistory.h"

#include <QDir>
#include <QFile>
#include <cstdio>

using namespace brintovale;

int main(int argc, char **argv)
{
    if (argc < 3)
        return 2;
    const QString support = QString::fromLocal8Bit(argv[1]);
    const QString temporary = QString::fromLocal8Bit(argv[2]);
    const bool queued = argc > 3 && qstrcmp(argv[3], "queued") == 0;
    TranscriptionHistory history({support, temporary});
    std::printf("ready %zu\n", history.records.size());
    std::fflush(stdout);
    for (int i = 0; i < 100000; ++i) {
        const bool flushNow = i % 5 == 4;
        ArchivedAudio audio;
        audio.id = QUuid::createUuid();
        audio.folderURL = support + QStringLiteral("/AudioHistory/2025-01-01/10-00-00_") +
                          upperUUIDString(audio.id) + QStringLiteral("_dictate");
        audio.url = audio.folderURL + QStringLiteral("/recording.wav");
        audio.timestamp = QDateTime::currentDateTimeUtc();
        audio.durationSeconds = 1.5;
        audio.shouldWriteRecordIDSidecar = false;
        if (queued) {
            const auto confirmed = [id = upperUUIDString(audio.id)](int n) {
                return [id, n](bool ok) {
                    if (ok)
                        std::printf("w %s %d\n", qPrintable(id), n);
                };
            };
            history.createRecordQueued(audio, QStringLiteral("crash test"), confirmed(0));
            for (int n = 1; n <= 3; ++n)
                history.updateRecordQueued(audio.id, [&](TranscriptionRecord &r) {
                    r.retryCount = n;
                    r.rawTranscript = QString(200 * n, QChar(u'语'));
                }, confirmed(n));
            if (flushNow) {
                history.flush();
                std::fflush(stdout);
            }
            continue;
        }
        bool written = false;
        history.createRecord(audio, QStringLiteral("crash test"), &written);
        if (written)
            std::printf("w %s 0\n", qPrintable(upperUUIDString(audio.id)));
        for (int n = 1; n <= 3; ++n) {
            const bool ok = history.updateRecord(audio.id, [&](TranscriptionRecord &r) {
                r.retryCount = n;
                r.rawTranscript = QString(200 * n, QChar(u'语'));
            });
            if (ok)
                std::printf("w %s %d\n", qPrintable(upperUUIDString(audio.id)), n);
        }
        std::fflush(stdout);
    }
    return 0;
}
