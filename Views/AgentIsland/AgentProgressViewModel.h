/*
 * Declares the read-only properties through which QML sees the active session. The changing ones
 * share a single notify signal, so one store update refreshes their bindings together, while the
 * glyph list is constant.
 */
#pragma once
#include <QObject>
#include <QVariantList>

namespace brintovale {

class AgentSessionObservationStore;

// The foreground session as the island's QML reads it; follows the observation store.
class AgentProgressViewModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool hasSession READ hasSession NOTIFY changed)
    Q_PROPERTY(int sessionCount READ sessionCount NOTIFY changed)
    Q_PROPERTY(QString source READ source NOTIFY changed)
    Q_PROPERTY(bool isCompleted READ isCompleted NOTIFY changed)
    Q_PROPERTY(QString headerTitle READ headerTitle NOTIFY changed)
    Q_PROPERTY(QString shimmerStatus READ shimmerStatus NOTIFY changed)
    Q_PROPERTY(QString badge READ badge NOTIFY changed)
    Q_PROPERTY(double startTimeMs READ startTimeMs NOTIFY changed)
    Q_PROPERTY(QVariantList rows READ rows NOTIFY changed)
    Q_PROPERTY(QStringList spinnerGlyphs READ spinnerGlyphs CONSTANT)
public:
    // The store is kept by reference and must outlive this object.
    explicit AgentProgressViewModel(AgentSessionObservationStore &store, QObject *parent = nullptr);

    bool hasSession() const;
    int sessionCount() const;
    QString source() const;
    bool isCompleted() const;
    QString headerTitle() const;
    QString shimmerStatus() const;
    QString badge() const;
    double startTimeMs() const;
    QVariantList rows() const;
    QStringList spinnerGlyphs() const;

    // Invokable, not a property: the result depends on a time the caller passes, which moves on
    // between store updates.
    Q_INVOKABLE QString formatElapsed(double seconds) const;
    Q_INVOKABLE QString formatElapsedEntry(double dateMs, double sinceMs) const;

Q_SIGNALS:
    // Follows each publish of the store, so it can fire with no value changed.
    void changed();

private:
    AgentSessionObservationStore &m_store;
};

} // namespace brintovale
