#pragma once
#include <QString>
#include <QVariant>
#include <QVariantMap>
#include <memory>
#include <mutex>
#include <optional>

namespace brintovale {

// A typed key-value store per domain. Values keep their kind, so a preference
// whose stored kind does not match falls back to its default.
// Kinds: bool, integer (qint64), double, string, data (QByteArray), date
// (QDateTime, UTC), array (QVariantList of kinds), dictionary (QVariantMap).
class UserDefaults {
public:
    enum class Kind { none, boolean, integer, real, string, data, date, array, dictionary };

    virtual ~UserDefaults();

    virtual std::optional<QVariant> object(const QString &key) const = 0;
    virtual void set(const QString &key, const QVariant &value) = 0;
    virtual void remove(const QString &key) = 0;
    virtual QVariantMap dictionaryRepresentation() const = 0;

    // Changes made while a batch is open reach the file once, when the last open
    // batch ends (the start sets dozens of keys in a row). A store kept in memory
    // has nothing to gather. Batches nest.
    virtual void beginBatch() {}
    virtual void endBatch() {}
    class Batch {
    public:
        explicit Batch(UserDefaults &defaults) : m_defaults(defaults) { m_defaults.beginBatch(); }
        ~Batch() { m_defaults.endBatch(); }
        Batch(const Batch &) = delete;
        Batch &operator=(const Batch &) = delete;

    private:
        UserDefaults &m_defaults;
    };

    bool contains(const QString &key) const { return object(key).has_value(); }
    Kind kindOf(const QString &key) const;

    // Strict typed reads: empty when absent or of another kind. optDouble also
    // accepts an integer (a whole number written as a double reads back the same).
    std::optional<bool> optBool(const QString &key) const;
    std::optional<qint64> optInteger(const QString &key) const;
    std::optional<double> optDouble(const QString &key) const;
    std::optional<QString> optString(const QString &key) const;
    std::optional<QByteArray> optData(const QString &key) const;
    std::optional<QDateTime> optDate(const QString &key) const;
    std::optional<QVariantList> optArray(const QString &key) const;
    std::optional<QVariantMap> optDictionary(const QString &key) const;
    std::optional<QStringList> optStringArray(const QString &key) const;

    static Kind kindOfValue(const QVariant &v);
    // Converts int/uint/float/QStringList/QJson* into the canonical kinds.
    static QVariant normalized(const QVariant &v);

    // The application's own store ("com.brintovale.app"), another domain read by
    // name, and named suites. File-backed under $XDG_CONFIG_HOME/Brintovale/, or
    // under the test root when one is set.
    static std::shared_ptr<UserDefaults> standard();
    static std::shared_ptr<UserDefaults> suite(const QString &name);
    static QVariantMap persistentDomain(const QString &name);
    static QString domainFilePath(const QString &name);
    // Drops the cached standard store and suites (tests that swap the test root).
    static void resetShared();
    // From now on every shared store (standard and suites) reads its file once and
    // keeps changes in memory only: the headless self-check runs on the user's
    // settings without ever writing them, so a kill mid-run changes nothing.
    static void useNonPersistingStores();
    static bool isNonPersisting();
};

class InMemoryUserDefaults : public UserDefaults {
public:
    InMemoryUserDefaults() = default;
    explicit InMemoryUserDefaults(const QVariantMap &initial);

    std::optional<QVariant> object(const QString &key) const override;
    void set(const QString &key, const QVariant &value) override;
    void remove(const QString &key) override;
    QVariantMap dictionaryRepresentation() const override;

    int writeCount() const;

protected:
    mutable std::mutex m_mutex;
    QVariantMap m_values;
    int m_writes = 0;
};

// One JSON file, rewritten atomically on every change. A set or remove that
// leaves the stored form as it was does not touch the file while the file is
// known to hold that form.
class JsonFileUserDefaults : public InMemoryUserDefaults {
public:
    explicit JsonFileUserDefaults(QString filePath);
    ~JsonFileUserDefaults() override;

    void set(const QString &key, const QVariant &value) override;
    void remove(const QString &key) override;
    void beginBatch() override;
    void endBatch() override;

    QString filePath() const { return m_path; }
    // The last write's outcome; a failed write keeps the value in memory.
    bool lastWriteSucceeded() const;
    // How many times the file was rewritten.
    int fileWriteCount() const;

    static QVariantMap readFile(const QString &path);

private:
    // Stores the change in memory and writes the file unless nothing changed or a batch is open.
    void changeLocked(const QString &key, const QVariant &normalizedValue);
    void saveLocked();
    QString m_path;
    bool m_lastWriteOk = true;
    // Whether the file holds exactly what is in memory: unknown after a failed write
    // or when the file read had entries it could not take.
    bool m_fileCurrent = false;
    bool m_pending = false;
    int m_batchDepth = 0;
    int m_fileWrites = 0;
};

} // namespace brintovale
