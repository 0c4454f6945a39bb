// The vocabulary's cost per dictation and per learned correction, for
// dictionaries of 10, 1,000 and 10,000 entries (a mix of manual terms, learned
// entries with evidence and candidates):
// - build: the prompt block built from the store (once per save);
// - read: a copy of the shared snapshot appended to a prompt (what a dictation pays);
// - learn: one finished edit through extraction, strength and the store's
//   recording (recomputation and the save of the whole file included).
// Usage: bench_vocabulary
#include "Services/Vocabulary/VocabularyCorrectionStrategy.h"
#include "Services/Vocabulary/VocabularyStore.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>
#include <vector>

using namespace brintovale;

namespace {

QList<VocabularyEntry> dictionary(int n)
{
    QList<VocabularyEntry> entries;
    const QDateTime now = QDateTime::currentDateTimeUtc();
    for (int i = 0; i < n; ++i) {
        VocabularyEntry e;
        e.id = QUuid::createUuid();
        e.term = QStringLiteral("Term%1").arg(i);
        e.source = i % 3 == 0 ? VocabularyEntry::Source::manual : VocabularyEntry::Source::autoLearned;
        e.learningStatus = i % 3 == 2 ? VocabularyEntry::LearningStatus::pending : VocabularyEntry::LearningStatus::confirmed;
        e.createdAt = e.lastSeenAt = now;
        for (int k = 0; k < (i % 3 == 0 ? 1 : 4); ++k)
            e.corrections << CorrectionRecord{QStringLiteral("alias %1 %2").arg(i).arg(k), std::nullopt, now, QUuid::createUuid(), false};
        entries << e;
    }
    return entries;
}

template <typename F>
double medianMs(int runs, F &&f)
{
    std::vector<double> ms;
    for (int r = 0; r < runs; ++r) {
        QElapsedTimer t;
        t.start();
        f(r);
        ms.push_back(double(t.nsecsElapsed()) / 1e6);
    }
    std::sort(ms.begin(), ms.end());
    return ms[ms.size() / 2];
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    std::printf("%8s %10s %10s %10s %10s %10s %10s %10s\n", "entries", "build ms", "read ms", "learn ms", "save ms",
                "encode ms", "recomp ms", "file KB");
    for (int n : {10, 1000, 10000}) {
        auto store = VocabularyStore::selfCheck(dictionary(n), dir.path() + QStringLiteral("/v%1.json").arg(n));
        store->saveAndReturnSuccess();
        const double build = medianMs(9, [&](int) { (void)store->buildPromptVocabulary(); });
        const VocabularyPromptSnapshot snapshot{VocabularyStore::promptHeader, store->buildPromptVocabulary(), n};
        const QString base(2000, QLatin1Char('p'));
        const double read = medianMs(101, [&](int) {
            const VocabularyPromptSnapshot copy = snapshot;
            (void)copy.appended(base);
        });
        const double learn = medianMs(9, [&](int r) {
            const QString term = QStringLiteral("Fresh%1").arg(r);
            const auto diff = VocabularyCorrectionStrategy::extractStructuralReplacements(
                QStringLiteral("we shipped KIF today"), QStringLiteral("we shipped KIF today"),
                QStringLiteral("we shipped ") + term + QStringLiteral(" today"), std::nullopt);
            for (const auto &p : VocabularyCorrectionStrategy::vocabularyEligiblePairs(diff->replacements, diff->scopedBefore,
                                                                                       diff->scopedAfter)) {
                const bool strong = VocabularyCorrectionStrategy::isStrongLocalEvidence(p.old, p.replacement);
                store->recordCandidate(p.replacement, p.old, std::nullopt, QUuid::createUuid(), strong);
            }
        });
        const double save = medianMs(9, [&](int) { store->saveAndReturnSuccess(); });
        const double recompute = medianMs(9, [&](int) { store->recomputeCandidateStates(); });
        const double encode = medianMs(9, [&](int) { (void)VocabularyFileCodec::encode(store->entries()); });
        std::printf("%8d %10.3f %10.4f %10.3f %10.3f %10.3f %10.3f %10lld\n", n, build, read, learn, save, encode, recompute,
                    QFileInfo(store->fileURL()).size() / 1024);
    }
    return 0;
}
