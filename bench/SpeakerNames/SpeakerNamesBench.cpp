// The speaker-names cost of one meeting of 100, 1,000 and 10,000 utterances (two
// sources, eight speakers, a tenth of the turns reviewed, half the speakers named):
// - load: the artifact and the names file read, checked and normalised;
// - body: the speaker-named transcript body (turns, paragraphs, text);
// - digest: the semantic digest of the normalised naming;
// - save: the schema-4 names file written by compare-and-swap through the store.
// Usage: bench_speaker_names
#include "Services/NoteTaker/Transcripts/NoteTakerSpeakerNames.h"
#include "Services/NoteTaker/Vault/NoteTakerLegacyEvidencePackage.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>
#include <vector>

using namespace brintovale;
using Names = NoteTakerSpeakerNames;

namespace {

QByteArray vaultRead(const QString &file, const QString &root, qint64 limit)
{
    return NoteTakerLegacyEvidencePackage::bytes(file, root, limit);
}

QByteArray artifact(int n)
{
    QJsonArray utterances, sources;
    for (int i = 0; i < n; ++i) {
        const QString source = i % 3 == 0 ? QStringLiteral("system") : QStringLiteral("microphone");
        utterances.append(QJsonObject{{QStringLiteral("confidence"), 0},
                                      {QStringLiteral("diarizationLabel"), QString(source + QStringLiteral(":spk_") + QString::number(i % 4))},
                                      {QStringLiteral("startTime"), i * 2.0},
                                      {QStringLiteral("endTime"), i * 2.0 + 1.5},
                                      {QStringLiteral("sequenceIndex"), i},
                                      {QStringLiteral("text"), QStringLiteral("utterance %1 says something about the plan").arg(i)}});
        sources.append(source);
    }
    return QJsonDocument(QJsonObject{{QStringLiteral("schema"), 1},
                                     {QStringLiteral("result"), QJsonObject{{QStringLiteral("utterances"), utterances}}},
                                     {QStringLiteral("sources"), sources}})
        .toJson(QJsonDocument::Compact);
}

template <typename F> double medianMs(int runs, F &&f)
{
    std::vector<double> ms;
    for (int r = 0; r < runs; ++r) {
        QElapsedTimer t;
        t.start();
        f();
        ms.push_back(double(t.nsecsElapsed()) / 1e6);
    }
    std::sort(ms.begin(), ms.end());
    return ms[ms.size() / 2];
}

// Runs a task that completes on the event loop.
template <typename T> T settle(QCoro::Task<T> task)
{
    std::optional<T> out;
    [](QCoro::Task<T> t, std::optional<T> *o) -> QCoro::Task<> { *o = co_await std::move(t); }(std::move(task), &out);
    while (!out)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    return *out;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    std::printf("%-8s %10s %10s %10s %10s\n", "turns", "load ms", "body ms", "digest ms", "save ms");
    for (const int n : {100, 1000, 10000}) {
        QTemporaryDir dir;
        const QString url = dir.path() + QStringLiteral("/speaker-transcript-A.json");
        QFile f(url);
        f.open(QIODevice::WriteOnly);
        f.write(artifact(n));
        f.close();

        // A names file with half the speakers named and a tenth of the turns reviewed.
        Names named = Names::load(url, std::nullopt, vaultRead);
        int k = 0;
        for (auto it = named.participants.begin(); it != named.participants.end(); ++it, ++k)
            if (k % 2 == 0)
                it->displayName = QStringLiteral("Person %1").arg(k);
        for (int i = 0; i < n; i += 10)
            named.turnReviews.insert(i, Names::TurnReview{QStringLiteral("reviewed %1").arg(i), true});
        auto store = std::make_shared<NoteTakerDocumentStore>();
        settle(named.saving(store, store->allocateRevision(), std::nullopt, nullptr, std::nullopt));

        Names loaded;
        const double load = medianMs(5, [&] { loaded = Names::load(url, std::nullopt, vaultRead); });
        QString body;
        const double text = medianMs(5, [&] { body = loaded.publishedText(); });
        const double digest = medianMs(5, [&] { (void)loaded.computedSemanticDigest(); });
        const double save = medianMs(5, [&] {
            loaded = settle(loaded.saving(store, store->allocateRevision(), std::nullopt, nullptr, std::nullopt));
        });
        std::printf("%-8d %10.2f %10.2f %10.2f %10.2f\n", n, load, text, digest, save);
    }
    return 0;
}
