#pragma once
#include "Models/VocabularyPromptSnapshot.h"
#include "Services/Vocabulary/VocabularyEntry.h"

#include <functional>
#include <memory>
#include <optional>

namespace brintovale {

class UserDefaults;

// The user's dictionary in memory and in "vocabulary.json". Main thread only,
// except the shared prompt snapshot, which any thread may copy. Every change
// ends in one save of the whole file; a successful save republishes the prompt
// snapshot (shared store only) and posts "VocabularyStoreDidChange".
class VocabularyStore {
public:
    using Source = VocabularyEntry::Source;
    using EntryType = VocabularyEntry::EntryType;
    using LearningStatus = VocabularyEntry::LearningStatus;

    // What recording one observed correction did.
    struct CandidateOutcome {
        enum class Kind { recordedPending, rejectedByUser, duplicateSource, conflict, confirmed, alreadyConfirmed };
        Kind kind = Kind::conflict;
        qint64 evidenceCount = 0; // recordedPending only

        static CandidateOutcome pending(qint64 n) { return {Kind::recordedPending, n}; }
        static CandidateOutcome of(Kind k) { return {k, 0}; }
        bool operator==(const CandidateOutcome &) const = default;
        // "recordedPending(evidenceCount: 2)", "confirmed", …
        QString logForm() const;
    };

    struct Environment {
        std::shared_ptr<UserDefaults> defaults; // the legacy list's store
        std::function<QDateTime()> now;         // the clock (UTC)
    };

    static inline const QString didChangeNotification = QStringLiteral("VocabularyStoreDidChange");
    static inline const QString legacyDefaultsKey = QStringLiteral("com.brintovale.userVocabulary");
    static constexpr int maxTermCharacters = 80;
    static constexpr int retainedRecordLimit = 32;
    static constexpr int summaryAliasLimit = 16;
    static constexpr int membershipBytes = 4096;
    static constexpr int staleCandidateDays = 30;

    // The application's store over "vocabulary.json" in the application folder,
    // created (loaded, migrated, pruned) on first use.
    static VocabularyStore &shared();
    // Installs a store as the shared one (the composition root and tests). The
    // store must have been made as the shared kind.
    static void installShared(std::unique_ptr<VocabularyStore> store);

    // The shared store's creation path over a given file and environment.
    static std::unique_ptr<VocabularyStore> openShared(const QString &fileURL, Environment environment);
    // Private stores for the self-check: over given entries (and a file, or a
    // fresh temporary one), or loaded from a file. They never publish the prompt.
    static std::unique_ptr<VocabularyStore> selfCheck(QList<VocabularyEntry> entries,
                                                      std::optional<QString> fileURL = std::nullopt);
    static std::unique_ptr<VocabularyStore> selfCheckFromFile(const QString &fileURL);
    ~VocabularyStore();

    const QList<VocabularyEntry> &entries() const { return m_entries; }
    const QString &fileURL() const { return m_fileURL; }
    bool loadFailed() const { return m_loadFailed; }
    bool isSharedStore() const { return m_isShared; }
    // Where an unreadable file was moved aside at load (empty when none was).
    const QString &setAsideFileURL() const { return m_setAsideFileURL; }

    bool saveAndReturnSuccess();

    // Queries, in store order.
    QList<VocabularyEntry> pendingTerms() const;
    QList<VocabularyEntry> rejectedTerms() const;
    QList<VocabularyEntry> formatPreferences() const;
    QList<VocabularyEntry> boilerplateEntries() const;
    std::optional<VocabularyEntry> entry(const QString &term) const; // entry(forTerm:)
    std::optional<VocabularyEntry> entry(const QUuid &id) const;
    bool contains(const QString &term) const { return entry(term).has_value(); }

    // Editing; refused input changes nothing and saves nothing.
    bool addManualTerm(const QString &text);
    void updateTerm(const QUuid &id, const QString &newTerm);
    void deleteAndReject(const QUuid &id);
    void allowRelearning(const QUuid &id);
    void confirmCandidate(const QUuid &id);
    void rejectCandidate(const QUuid &id);
    void updatePronoun(const QUuid &id, const std::optional<QString> &pronoun);
    void undoConfirmation(const QUuid &id);
    void removeEntry(const QUuid &id);
    void removeAllEntries();

    // Learning evidence.
    CandidateOutcome recordCandidate(const QString &term, const QString &asrOutput,
                                     const std::optional<QString> &bundleID, const QUuid &sourceEventID,
                                     bool strongEvidence);
    std::optional<QString> recordFormatPreference(const QString &category, const QString &pattern,
                                                  const std::optional<QString> &bundleID,
                                                  const std::optional<QUuid> &sourceEventID);
    std::optional<QString> recordBoilerplate(const QString &phrase, const QString &asrOutput,
                                             const std::optional<QString> &bundleID,
                                             const std::optional<QUuid> &sourceEventID);
    void recomputeCandidateStates();
    bool compactCorrectionEvidenceIfNeeded(qsizetype index);
    static qint64 distinctEvidenceCount(const VocabularyEntry &entry);
    static QStringList evidenceAliases(const VocabularyEntry &entry);

    static QString normalizedAliasKey(const QString &alias);
    static QStringList boundedAliases(const QStringList &existing, const QStringList &appending);
    static QList<int> compactedSourceMembershipIndexes(const QUuid &id);
    static void insertCompactedSourceMembership(const QUuid &id, QByteArray &membership);
    static bool compactedSourceMembershipContains(const QUuid &id, const std::optional<QByteArray> &membership);
    static QString formatCategoryTerm(const QString &category);

    // The prompt block.
    QString buildPromptVocabulary() const;
    static QString sanitizePromptValue(const QString &value);
    void updateCachedPrompt();
    static VocabularyPromptSnapshot sharedPromptSnapshot();
    static inline const QString promptHeader = QStringLiteral("术语与上下文参考：");

    // Tests: entries set directly (no save).
    void replaceEntriesForTesting(QList<VocabularyEntry> entries) { m_entries = std::move(entries); }

private:
    VocabularyStore(QString fileURL, Environment environment, bool isShared);
    void load();
    void migrateLearningStatesIfNeeded();
    void migrateFromUserDefaultsIfNeeded();
    bool compactionPass();
    void pruneStaleEntries();
    QDateTime now() const;
    qsizetype indexOf(const QUuid &id) const;
    qsizetype indexOfTerm(const QString &term) const;
    VocabularyEntry makeEntry(const QString &term, Source source) const;

    QList<VocabularyEntry> m_entries;
    QString m_fileURL;
    Environment m_env;
    bool m_loadFailed = false;
    bool m_isShared = false;
    QString m_setAsideFileURL;
    bool m_saveBlocked = false; // the unreadable file could not be moved aside
    bool m_ownsTemporaryFile = false; // a self-check store in a file of its own choosing: removed with it
};

} // namespace brintovale
