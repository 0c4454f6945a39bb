/*
 * Presents recordings and their ticks to QML through properties that are read-only and share one
 * notify signal. The view changes a tick through the setTicked slot and gets fresh values when
 * changed is emitted. Cancelling, confirming and opening the folder are slots that forward to
 * functions given at construction.
 */
#pragma once
#include "Services/DJIMic/RecordingCandidate.h"
#include <QObject>
#include <QSet>
#include <QVariantList>
#include <functional>

namespace brintovale {

// The recording chooser's state: the offered recordings with their ticks, and the texts
// derived from them. Owns nothing but the ticks; its three actions belong to the host.
class DJIMicCandidateSelectionModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(QVariantList rows READ rows NOTIFY changed)
    Q_PROPERTY(QString summaryText READ candidateSummaryText NOTIFY changed)
    Q_PROPERTY(QString totalSizeText READ totalSizeText NOTIFY changed)
    Q_PROPERTY(QString outputText READ outputText NOTIFY changed)
    Q_PROPERTY(QString primaryButtonTitle READ primaryButtonTitle NOTIFY changed)
    Q_PROPERTY(bool canConfirm READ canConfirm NOTIFY changed)
    Q_PROPERTY(QString title READ title NOTIFY changed)
    Q_PROPERTY(QString heading READ heading NOTIFY changed)
    Q_PROPERTY(QString subtitle READ subtitle NOTIFY changed)
    Q_PROPERTY(QString footnote READ footnote NOTIFY changed)
    Q_PROPERTY(QString cancelTitle READ cancelTitle NOTIFY changed)
    Q_PROPERTY(QString openFolderTitle READ openFolderTitle NOTIFY changed)
public:
    // Any of the three functions may be empty; the matching slot then does nothing.
    DJIMicCandidateSelectionModel(QList<RecordingCandidate> candidates, QString outputDirectory,
                                  std::function<void()> onCancel,
                                  std::function<void(const QList<RecordingCandidate> &)> onConfirm,
                                  std::function<void()> onOpenOutputFolder, QObject *parent = nullptr);

    const QList<RecordingCandidate> &candidates() const { return m_candidates; }
    QList<RecordingCandidate> selectedCandidates() const;
    // False for an unknown id as well as for an unticked one.
    bool isSelected(const QString &id) const { return m_selectedIDs.contains(id); }
    QString candidateSummaryText() const;
    QString totalSizeText() const;
    QString primaryButtonTitle() const;
    QString outputText() const;
    // Worked out from the ticks at each read, by the same test that confirm applies.
    bool canConfirm() const { return !selectedCandidates().isEmpty(); }
    QVariantList rows() const;
    // Static so that the host can title the window without going through an instance.
    static QString title();
    static QString heading();
    QString subtitle() const;
    QString footnote() const;
    QString cancelTitle() const;
    QString openFolderTitle() const;

    // Byte counts as file sizes, in decimal units.
    static QString formatBytes(qint64 bytes);

public Q_SLOTS:
    // The row is a position in rows().
    void setTicked(int row, bool on);
    void cancel();
    void confirm();
    void openOutputFolder();

Q_SIGNALS:
    // Emitted when a tick really changes and when the application's language changes.
    void changed();

private:
    // Not altered after construction, so row numbers the view holds stay valid.
    QList<RecordingCandidate> m_candidates;
    // The folder as it was when the chooser opened; used for display only.
    QString m_outputDirectory;
    std::function<void()> m_onCancel;
    std::function<void(const QList<RecordingCandidate> &)> m_onConfirm;
    std::function<void()> m_onOpenOutputFolder;
    // Holds ids, not row numbers.
    QSet<QString> m_selectedIDs;
};

} // namespace brintovale
