#include "Services/History/TranscriptionHistory.h"
#include "tests/Support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QProcess>
#include <QRandomGenerator>
#include <gtest/gtest.h>
#include <map>
#include <thread>

using namespace brintovale;

namespace {

const QString childPath = brintovale::test::buildPath("tests/Services/History/CrashChild/history_crash_child");

} // namespace

// A process that writes records is killed at random moments: every record file
// left must still decode, and every write the store had confirmed must be there,
// none older than confirmed: whether each write waits for the disk or is queued.
class HistoryCrash : public testing::TestWithParam<const char *> {};

INSTANTIATE_TEST_SUITE_P(WaitingAndQueued, HistoryCrash, testing::Values("waiting", "queued"));

TEST_P(HistoryCrash, RecordsSurviveSigkillAtRandomPoints)
{
    ASSERT_TRUE(QFile::exists(childPath)) << childPath.toStdString();
    QRandomGenerator random(20260315);
    constexpr int kills = 200;
    QString support;
    QString temporary;
    std::map<QString, int> confirmed; // record id -> last confirmed retry count
    int killedMidRun = 0;
    size_t everConfirmed = 0;
    for (int k = 0; k < kills; ++k) {
        if (k % 25 == 0) { // a fresh history now and then keeps every start cheap
            support = test::makeTempDir(QStringLiteral("crash"));
            temporary = test::makeTempDir(QStringLiteral("crashtmp"));
            confirmed.clear();
        }
        QProcess child;
        child.setProcessChannelMode(QProcess::SeparateChannels);
        child.start(childPath, {support, temporary, QString::fromLatin1(GetParam())});
        ASSERT_TRUE(child.waitForStarted(10000));
        // The random moment is counted from the first confirmed write, so a slow
        // disk (whose first queued batch may take longer than the whole window)
        // still has the kills land among confirmed writes.
        QByteArray output;
        while (!output.contains("\nw ")) {
            ASSERT_TRUE(child.waitForReadyRead(10000)) << "child did not confirm a write";
            output += child.readAllStandardOutput();
        }
        std::this_thread::sleep_for(std::chrono::microseconds(random.bounded(1, 60000)));
        if (child.state() == QProcess::Running)
            ++killedMidRun;
        child.kill(); // SIGKILL
        ASSERT_TRUE(child.waitForFinished(10000));
        output += child.readAllStandardOutput();
        const QList<QByteArray> lines = output.split('\n');
        for (const QByteArray &line : lines) {
            const QList<QByteArray> parts = line.split(' ');
            if (parts.size() == 3 && parts[0] == "w")
                confirmed[QString::fromLatin1(parts[1])] = parts[2].toInt();
        }

        everConfirmed += confirmed.size();
        QDir records(support + QStringLiteral("/.TranscriptionRecords"));
        std::map<QString, qint64> onDisk;
        for (const QString &name : records.entryList({QStringLiteral("*.json")}, QDir::Files)) {
            QFile f(records.filePath(name));
            ASSERT_TRUE(f.open(QIODevice::ReadOnly));
            const QJsonDocument doc = QJsonDocument::fromJson(f.readAll());
            QString why;
            const auto record = TranscriptionRecord::fromJson(doc.object(), &why);
            ASSERT_TRUE(record) << "kill " << k << ": " << name.toStdString() << " does not decode: " << why.toStdString();
            onDisk[upperUUIDString(record->id)] = record->retryCount;
        }
        // A write the kill cut short may leave its temporary file; the next start removes
        // it, so only this kill's can be there.
        const QStringList cut = records.entryList({QStringLiteral("*.json.*")}, QDir::Files | QDir::Hidden);
        EXPECT_LE(cut.size(), 1) << "kill " << k << ": " << cut.join(u' ').toStdString();
        for (const auto &[id, count] : confirmed) {
            ASSERT_TRUE(onDisk.count(id)) << "kill " << k << ": confirmed record " << id.toStdString() << " is gone";
            // A later, unconfirmed write may already be on disk; an older one never.
            EXPECT_GE(onDisk[id], count) << "kill " << k << ": " << id.toStdString();
        }
    }
    EXPECT_GE(killedMidRun, kills * 9 / 10);
    EXPECT_GT(everConfirmed, size_t(kills)); // the kills landed among confirmed writes
}
