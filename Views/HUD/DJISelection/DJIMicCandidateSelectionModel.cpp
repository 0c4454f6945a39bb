/*
 * Turns a list of recordings and a set of ticked ids into the rows and texts of the chooser. The
 * list stays as it was at construction; setTicked alters the ids and emits changed, on which the
 * bound properties are read again. selectedCandidates joins the two and decides the button's text,
 * whether confirming is possible and what is confirmed. Nothing derived is cached, so a language
 * switch needs no more than the same signal.
 */
#include "Views/HUD/DJISelection/DJIMicCandidateSelectionModel.h"
#include "Models/InterfacePreferences.h"
#include "Models/L10n.h"
#include "Models/Settings.h"
#include <QLocale>

namespace brintovale {

DJIMicCandidateSelectionModel::DJIMicCandidateSelectionModel(
    QList<RecordingCandidate> candidates, QString outputDirectory, std::function<void()> onCancel,
    std::function<void(const QList<RecordingCandidate> &)> onConfirm, std::function<void()> onOpenOutputFolder,
    QObject *parent)
    : QObject(parent), m_candidates(std::move(candidates)), m_outputDirectory(std::move(outputDirectory)),
      m_onCancel(std::move(onCancel)), m_onConfirm(std::move(onConfirm)),
      m_onOpenOutputFolder(std::move(onOpenOutputFolder))
{
    // Unfinished recordings start ticked, completed ones do not. Ticks go by id, so two entries
    // with the same id would share one.
    for (const auto &c : m_candidates)
        if (c.status != RecordingCandidateStatus::completed)
            m_selectedIDs.insert(c.id);
    // Every text is looked up when read: a language switch re-reads them.
    if (Settings *settings = Settings::existing())
        connect(settings->interface.get(), &InterfacePreferences::appLanguageChanged, this,
                &DJIMicCandidateSelectionModel::changed);
}

// Walks the list, not the set, because a QSet has no dependable order: the result keeps the order
// of the rows.
QList<RecordingCandidate> DJIMicCandidateSelectionModel::selectedCandidates() const
{
    QList<RecordingCandidate> out;
    for (const auto &c : m_candidates)
        if (m_selectedIDs.contains(c.id))
            out.append(c);
    return out;
}

// Kinds with a count of zero are left out. Two new recordings and one completed give,
// untranslated, "2 个新录音 · 1 个已转录 · 共 3 个".
QString DJIMicCandidateSelectionModel::candidateSummaryText() const
{
    int fresh = 0, retryable = 0, completed = 0;
    for (const auto &c : m_candidates) {
        switch (c.status) {
        case RecordingCandidateStatus::newRecording: ++fresh; break;
        case RecordingCandidateStatus::retryable: ++retryable; break;
        case RecordingCandidateStatus::completed: ++completed; break;
        }
    }
    QStringList parts;
    if (fresh > 0)
        parts << L10n::render(QStringLiteral("{0} 个新录音"), {QString::number(fresh)});
    if (retryable > 0)
        parts << L10n::render(QStringLiteral("{0} 个未完成"), {QString::number(retryable)});
    if (completed > 0)
        parts << L10n::render(QStringLiteral("{0} 个已转录"), {QString::number(completed)});
    // The total is added unconditionally, so the summary is not empty even for an empty list.
    parts << L10n::render(QStringLiteral("共 {0} 个"), {QString::number(m_candidates.size())});
    return parts.join(QStringLiteral(" \u00B7 "));
}

QString DJIMicCandidateSelectionModel::formatBytes(qint64 bytes)
{
    // The SI format steps by 1000 with one decimal: 1500000 bytes read as 1.5 MB, with the decimal
    // sign of the default locale.
    return QLocale().formattedDataSize(bytes, 1, QLocale::DataSizeSIFormat);
}

// Adds up all the offered recordings, ticked or not, so it does not move with the selection.
QString DJIMicCandidateSelectionModel::totalSizeText() const
{
    qint64 total = 0;
    for (const auto &c : m_candidates)
        total += c.fileSize;
    return formatBytes(total);
}

QString DJIMicCandidateSelectionModel::primaryButtonTitle() const
{
    // With nothing ticked the button asks for a choice instead of showing a zero, matching
    // confirm, which then does nothing.
    const auto n = selectedCandidates().size();
    return n > 0 ? L10n::render(QStringLiteral("加入队列 {0} 个文件"), {QString::number(n)})
                 : L10n::translated(QStringLiteral("请选择文件"));
}

QString DJIMicCandidateSelectionModel::outputText() const
{
    return L10n::render(QStringLiteral("输出到 {0}"), {m_outputDirectory});
}

QString DJIMicCandidateSelectionModel::title() { return L10n::translated(QStringLiteral("发现 DJI Mic 3 新录音")); }

QString DJIMicCandidateSelectionModel::heading() { return L10n::translated(QStringLiteral("DJI Mic 3 录音文件")); }

QString DJIMicCandidateSelectionModel::subtitle() const
{
    return L10n::translated(QStringLiteral("选择要转录的文件。已转录文件会显示在原位置，默认不勾选。"));
}

QString DJIMicCandidateSelectionModel::footnote() const
{
    return L10n::translated(QStringLiteral("不会修改或删除 DJI Mic 3 内的源录音。"));
}

QString DJIMicCandidateSelectionModel::cancelTitle() const { return L10n::translated(QStringLiteral("取消")); }
QString DJIMicCandidateSelectionModel::openFolderTitle() const { return L10n::translated(QStringLiteral("打开输出目录")); }

// Rows come in list order without gaps, which setTicked depends on: it uses the row number as an
// index into the same list.
QVariantList DJIMicCandidateSelectionModel::rows() const
{
    QVariantList out;
    const QLocale locale;
    for (const auto &c : m_candidates) {
        QString status;
        QString color;
        switch (c.status) {
        case RecordingCandidateStatus::newRecording: color = QStringLiteral("accent"); break;
        case RecordingCandidateStatus::retryable: color = QStringLiteral("orange"); break;
        case RecordingCandidateStatus::completed: color = QStringLiteral("green"); break;
        }
        // QML finds these values by key, so a key renamed here must be renamed in the view too.
        // Colours are passed as names, and a recording without a relative path shows its file name
        // as the detail.
        out.append(QVariantMap{
            {QStringLiteral("ticked"), m_selectedIDs.contains(c.id)},
            {QStringLiteral("filename"), c.filename},
            {QStringLiteral("detail"), c.relativePath.isEmpty() ? c.filename : c.relativePath},
            {QStringLiteral("size"), formatBytes(c.fileSize)},
            {QStringLiteral("date"), locale.toString(c.modificationDate.toLocalTime(), QLocale::ShortFormat)},
            {QStringLiteral("status"), displayName(c.status)},
            {QStringLiteral("statusColor"), color},
        });
    }
    return out;
}

void DJIMicCandidateSelectionModel::setTicked(int row, bool on)
{
    // A row outside the list is ignored.
    if (row < 0 || row >= m_candidates.size())
        return;
    const QString id = m_candidates[row].id;
    // Stops a view that writes back the value it has just read from setting off another round of
    // changed.
    if (on == m_selectedIDs.contains(id))
        return;
    if (on)
        m_selectedIDs.insert(id);
    else
        m_selectedIDs.remove(id);
    Q_EMIT changed();
}

// Only reports the wish; closing the chooser is left to the host.
void DJIMicCandidateSelectionModel::cancel()
{
    if (m_onCancel)
        m_onCancel();
}

void DJIMicCandidateSelectionModel::confirm()
{
    // The choice is copied before the call, so the list stays valid even if the callback ends up
    // dismissing the chooser.
    const auto chosen = selectedCandidates();
    if (!chosen.isEmpty() && m_onConfirm)
        m_onConfirm(chosen);
}

void DJIMicCandidateSelectionModel::openOutputFolder()
{
    if (m_onOpenOutputFolder)
        m_onOpenOutputFolder();
}

} // namespace brintovale
