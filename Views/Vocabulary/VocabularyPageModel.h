#pragma once
#include "Platform/Core/NotificationCenter.h"
#include "Services/Vocabulary/VocabularyEntry.h"

#include <QObject>
#include <QVariantList>
#include <QVariantMap>
#include <functional>

namespace brintovale {

class VocabularyStore;

// The dictionary page's projections of the store and its actions. Every list is
// read from the store on each refresh; every change goes through a store
// operation. Main thread.
class VocabularyPageModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool learningEnabled READ learningEnabled WRITE setLearningEnabled NOTIFY learningEnabledChanged)
    Q_PROPERTY(QVariantList terms READ terms NOTIFY changed)
    Q_PROPERTY(QVariantList formats READ formats NOTIFY changed)
    Q_PROPERTY(QVariantList phrases READ phrases NOTIFY changed)
    Q_PROPERTY(QVariantList candidates READ candidates NOTIFY changed)
    Q_PROPERTY(QVariantList ignored READ ignored NOTIFY changed)
    Q_PROPERTY(int conflictCount READ conflictCount NOTIFY changed)
    Q_PROPERTY(int entryCount READ entryCount NOTIFY changed)
    Q_PROPERTY(bool showEmptyState READ showEmptyState NOTIFY changed)
    Q_PROPERTY(QString summaryText READ summaryText NOTIFY changed)
    Q_PROPERTY(QString sizeWarning READ sizeWarning NOTIFY changed)
    Q_PROPERTY(QString loadNotice READ loadNotice NOTIFY changed)
    // The interface language: the page's texts depend on it, so they follow a switch.
    Q_PROPERTY(QString language READ language NOTIFY changed)
public:
    struct Ports {
        std::function<VocabularyStore &()> store;
        std::function<bool()> learningEnabled;
        std::function<void(bool)> setLearningEnabled;
    };
    static Ports livePorts();

    explicit VocabularyPageModel(Ports ports, QObject *parent = nullptr);

    bool learningEnabled() const;
    void setLearningEnabled(bool on);
    QVariantList terms() const;
    QVariantList formats() const;
    QVariantList phrases() const;
    QVariantList candidates() const;
    QVariantList ignored() const;
    int conflictCount() const;
    int entryCount() const;
    bool showEmptyState() const;
    QString summaryText() const;
    QString sizeWarning() const;
    QString loadNotice() const;

    // Texts through the interface language; "{0}"… replaced by the arguments.
    Q_INVOKABLE QString tr(const QString &key, const QStringList &args = {}) const;
    QString language() const;

    // The term editor: {"length", "duplicate", "canSave", "trimmed"} for the typed text.
    Q_INVOKABLE QVariantMap editorState(const QString &text) const;
    // The detail sheet of one entry.
    Q_INVOKABLE QVariantMap detail(const QString &id) const;
    Q_INVOKABLE bool canSaveTerm(const QString &original, const QString &edited) const;

    Q_INVOKABLE void addTerm(const QString &trimmed);
    Q_INVOKABLE void removeEntry(const QString &id);
    Q_INVOKABLE void deleteAndReject(const QString &id);
    Q_INVOKABLE void clearAll();
    Q_INVOKABLE void confirmCandidate(const QString &id);
    Q_INVOKABLE void rejectCandidate(const QString &id);
    Q_INVOKABLE void allowRelearning(const QString &id);
    Q_INVOKABLE void renameEntry(const QString &id, const QString &text);
    Q_INVOKABLE void setPronoun(const QString &id, const QString &pronoun);
    Q_INVOKABLE void refresh();

    static QString localizedPronoun(const QString &value);
    static QString formatCategoryLabel(const QString &category);
    // An application's name from its identifier: the part after the last dot.
    static QString appName(const QString &bundleID);

Q_SIGNALS:
    void changed();
    void learningEnabledChanged();

private:
    VocabularyStore &store() const { return m_ports.store(); }
    QVariantMap row(const VocabularyEntry &e) const;

    Ports m_ports;
    NotificationObservation m_observation;
};

} // namespace brintovale
