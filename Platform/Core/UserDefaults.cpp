/*
 * Holds typed preference values in memory and, for file-backed stores, mirrors them to one JSON
 * file per domain. A value passes through normalized() on its way in, sits in m_values, and is
 * tagged with its kind by encodeValue when saved; decodeValue reverses that when a store is built.
 * The file store takes its reads from the in-memory base and adds change detection, batches and
 * retries. suite() hands out one shared store per name, so callers of a domain see the same
 * values. Each store guards its state with its own mutex, the shared table with a global one.
 */
#include "Platform/Core/UserDefaults.h"
#include "Platform/Core/JsonInteger.h"

#include "Platform/Core/DravikTestIsolation.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <QStandardPaths>
#include <QStringList>

namespace brintovale {

UserDefaults::~UserDefaults() = default;

// Folds the many QVariant types into the few kinds the store knows. The match is on the held type,
// not on what could be converted: the string "1" is a string, never an integer. Types outside the
// list give none, which the typed reads treat as a mismatch.
UserDefaults::Kind UserDefaults::kindOfValue(const QVariant &v)
{
    switch (v.typeId()) {
    case QMetaType::Bool: return Kind::boolean;
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Long:
    case QMetaType::ULong:
    case QMetaType::Short:
    case QMetaType::UShort: return Kind::integer;
    case QMetaType::Double:
    case QMetaType::Float: return Kind::real;
    case QMetaType::QString: return Kind::string;
    case QMetaType::QByteArray: return Kind::data;
    case QMetaType::QDateTime: return Kind::date;
    case QMetaType::QVariantList:
    case QMetaType::QStringList: return Kind::array;
    case QMetaType::QVariantMap: return Kind::dictionary;
    default: return Kind::none;
    }
}

// Rebuilds containers element by element, so nested values become canonical too: a QStringList
// turns into a QVariantList of strings, and an int inside a dictionary into a qint64. Booleans,
// strings and byte arrays pass through as they are.
QVariant UserDefaults::normalized(const QVariant &v)
{
    switch (kindOfValue(v)) {
    case Kind::integer: return QVariant::fromValue<qint64>(v.toLongLong());
    case Kind::real: return QVariant(v.toDouble());
    // Only the zone changes, not the instant: 12:00 at +02:00 becomes 10:00 UTC.
    case Kind::date: return QVariant(v.toDateTime().toUTC());
    case Kind::array: {
        QVariantList out;
        for (const QVariant &e : v.toList())
            out.append(normalized(e));
        return out;
    }
    case Kind::dictionary: {
        QVariantMap out;
        const QVariantMap in = v.toMap();
        for (auto it = in.constBegin(); it != in.constEnd(); ++it)
            out.insert(it.key(), normalized(it.value()));
        return out;
    }
    default:
        break;
    }
    // The JSON types have no kind of their own, so they are unwrapped to plain variants first and
    // then normalized again, which also reaches what they contain.
    if (v.typeId() == QMetaType::QJsonValue || v.typeId() == QMetaType::QJsonObject
        || v.typeId() == QMetaType::QJsonArray)
        return normalized(v.toJsonValue().toVariant());
    return v;
}

UserDefaults::Kind UserDefaults::kindOf(const QString &key) const
{
    auto v = object(key);
    return v ? kindOfValue(*v) : Kind::none;
}

// Like the other typed reads, this fetches the value once through object() and then tests its
// kind, so a stored integer 1 is not taken for true.
std::optional<bool> UserDefaults::optBool(const QString &key) const
{
    auto v = object(key);
    if (!v || kindOfValue(*v) != Kind::boolean)
        return std::nullopt;
    return v->toBool();
}

std::optional<qint64> UserDefaults::optInteger(const QString &key) const
{
    auto v = object(key);
    if (!v || kindOfValue(*v) != Kind::integer)
        return std::nullopt;
    return v->toLongLong();
}

// The one scalar read that takes two kinds: a stored integer 3 reads as 3.0, while the string "3"
// gives nothing.
std::optional<double> UserDefaults::optDouble(const QString &key) const
{
    auto v = object(key);
    if (!v)
        return std::nullopt;
    Kind k = kindOfValue(*v);
    if (k != Kind::real && k != Kind::integer)
        return std::nullopt;
    return v->toDouble();
}

std::optional<QString> UserDefaults::optString(const QString &key) const
{
    auto v = object(key);
    if (!v || kindOfValue(*v) != Kind::string)
        return std::nullopt;
    return v->toString();
}

std::optional<QByteArray> UserDefaults::optData(const QString &key) const
{
    auto v = object(key);
    if (!v || kindOfValue(*v) != Kind::data)
        return std::nullopt;
    return v->toByteArray();
}

std::optional<QDateTime> UserDefaults::optDate(const QString &key) const
{
    auto v = object(key);
    if (!v || kindOfValue(*v) != Kind::date)
        return std::nullopt;
    return v->toDateTime();
}

std::optional<QVariantList> UserDefaults::optArray(const QString &key) const
{
    auto v = object(key);
    if (!v || kindOfValue(*v) != Kind::array)
        return std::nullopt;
    return v->toList();
}

std::optional<QVariantMap> UserDefaults::optDictionary(const QString &key) const
{
    auto v = object(key);
    if (!v || kindOfValue(*v) != Kind::dictionary)
        return std::nullopt;
    return v->toMap();
}

// All or nothing: a single element that is not a string rejects the whole array. An empty array is
// still a match and gives an empty list, distinct from an absent key.
std::optional<QStringList> UserDefaults::optStringArray(const QString &key) const
{
    auto list = optArray(key);
    if (!list)
        return std::nullopt;
    QStringList out;
    for (const QVariant &e : *list) {
        if (kindOfValue(e) != Kind::string)
            return std::nullopt;
        out.append(e.toString());
    }
    return out;
}

// ---- in memory ----

InMemoryUserDefaults::InMemoryUserDefaults(const QVariantMap &initial)
{
    // No lock is taken, since no other thread can know the object before it is built. Normalizing
    // here gives initial values the same form as those stored through set().
    for (auto it = initial.constBegin(); it != initial.constEnd(); ++it)
        m_values.insert(it.key(), normalized(it.value()));
}

// Returns a copy made under the lock, so the caller can use it while other threads change the
// store.
std::optional<QVariant> InMemoryUserDefaults::object(const QString &key) const
{
    std::lock_guard lock(m_mutex);
    auto it = m_values.constFind(key);
    if (it == m_values.constEnd())
        return std::nullopt;
    return *it;
}

// An invalid QVariant means removal, so nothing invalid enters the map. The write counter rises on
// each call, even when the value stays the same.
void InMemoryUserDefaults::set(const QString &key, const QVariant &value)
{
    std::lock_guard lock(m_mutex);
    if (!value.isValid())
        m_values.remove(key);
    else
        m_values.insert(key, normalized(value));
    ++m_writes;
}

void InMemoryUserDefaults::remove(const QString &key)
{
    std::lock_guard lock(m_mutex);
    m_values.remove(key);
    ++m_writes;
}

QVariantMap InMemoryUserDefaults::dictionaryRepresentation() const
{
    std::lock_guard lock(m_mutex);
    return m_values;
}

int InMemoryUserDefaults::writeCount() const
{
    std::lock_guard lock(m_mutex);
    return m_writes;
}

// ---- JSON file: {"key": {"type": "...", "value": ...}} ----

namespace {

// Wraps a value as an object with its type name, because JSON alone could not tell a date or byte
// array from a string, or an integer from a double. Container elements are wrapped the same way,
// so [1] becomes an array object holding {"type": "integer", "value": "1"}. The type names must
// match those decodeValue looks for.
QJsonValue encodeValue(const QVariant &v)
{
    QJsonObject o;
    switch (UserDefaults::kindOfValue(v)) {
    case UserDefaults::Kind::boolean: o[QStringLiteral("type")] = QStringLiteral("bool"); o[QStringLiteral("value")] = v.toBool(); break;
    case UserDefaults::Kind::integer: o[QStringLiteral("type")] = QStringLiteral("integer"); o[QStringLiteral("value")] = QString::number(v.toLongLong()); break;
    case UserDefaults::Kind::real: o[QStringLiteral("type")] = QStringLiteral("double"); o[QStringLiteral("value")] = v.toDouble(); break;
    case UserDefaults::Kind::string: o[QStringLiteral("type")] = QStringLiteral("string"); o[QStringLiteral("value")] = v.toString(); break;
    case UserDefaults::Kind::data: o[QStringLiteral("type")] = QStringLiteral("data"); o[QStringLiteral("value")] = QString::fromLatin1(v.toByteArray().toBase64()); break;
    // Millisecond text in UTC, so equal instants give equal text and changeLocked can compare
    // them.
    case UserDefaults::Kind::date: o[QStringLiteral("type")] = QStringLiteral("date"); o[QStringLiteral("value")] = v.toDateTime().toUTC().toString(Qt::ISODateWithMs); break;
    case UserDefaults::Kind::array: {
        QJsonArray a;
        for (const QVariant &e : v.toList())
            a.append(encodeValue(e));
        o[QStringLiteral("type")] = QStringLiteral("array");
        o[QStringLiteral("value")] = a;
        break;
    }
    case UserDefaults::Kind::dictionary: {
        QJsonObject d;
        const QVariantMap m = v.toMap();
        for (auto it = m.constBegin(); it != m.constEnd(); ++it)
            d[it.key()] = encodeValue(it.value());
        o[QStringLiteral("type")] = QStringLiteral("dictionary");
        o[QStringLiteral("value")] = d;
        break;
    }
    // JSON null has no type name, so decodeValue reads it as no value.
    case UserDefaults::Kind::none:
        return QJsonValue();
    }
    return o;
}

// Picks the kind from the type name. An unknown or missing name, or an entry that is not an
// object, gives an invalid QVariant, which callers take as "not readable" and leave out.
QVariant decodeValue(const QJsonValue &j)
{
    const QJsonObject o = j.toObject();
    const QString type = o.value(QStringLiteral("type")).toString();
    const QJsonValue value = o.value(QStringLiteral("value"));
    if (type == QLatin1String("bool")) return value.toBool();
    if (type == QLatin1String("integer")) {
        // Written as a decimal string (doubles would round beyond 2^53); a number is
        // taken when it is a whole one in range. Anything else is no value, so the
        // preference falls back to its default instead of reading 0.
        bool ok = false;
        // A JSON number has no string form here, so toString() is empty and ok stays false, which
        // leads to the number branch below.
        const qint64 n = value.toString().toLongLong(&ok);
        if (ok) return QVariant::fromValue<qint64>(n);
        if (const auto number = jsonInteger(value)) return QVariant::fromValue<qint64>(*number);
        return {};
    }
    if (type == QLatin1String("double")) return value.toDouble();
    if (type == QLatin1String("string")) return value.toString();
    if (type == QLatin1String("data")) return QByteArray::fromBase64(value.toString().toLatin1());
    if (type == QLatin1String("date")) return QDateTime::fromString(value.toString(), Qt::ISODateWithMs).toUTC();
    if (type == QLatin1String("array")) {
        QVariantList out;
        for (const QJsonValue &e : value.toArray()) {
            // An unreadable element is dropped and later ones move up: if the second of three
            // cannot be decoded, the result has two.
            QVariant d = decodeValue(e);
            if (d.isValid())
                out.append(d);
        }
        return out;
    }
    if (type == QLatin1String("dictionary")) {
        QVariantMap out;
        const QJsonObject d = value.toObject();
        for (auto it = d.constBegin(); it != d.constEnd(); ++it) {
            QVariant e = decodeValue(it.value());
            if (e.isValid())
                out.insert(it.key(), e);
        }
        return out;
    }
    return {};
}

} // namespace

namespace {

// The file's entries; `complete` tells whether the file is absent or every entry of
// it was read (a rewrite would then write back what it holds).
QVariantMap readEntries(const QString &path, bool *complete)
{
    QVariantMap out;
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        // An absent file counts as complete, because there is nothing in it to lose. One that
        // exists but cannot be opened does not.
        if (complete)
            *complete = !f.exists();
        return out;
    }
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(f.readAll(), &error);
    // Malformed JSON, or a root that is not an object, leaves the root empty: the result has no
    // entries and is marked incomplete.
    bool all = error.error == QJsonParseError::NoError && document.isObject();
    const QJsonObject root = document.object();
    for (auto it = root.constBegin(); it != root.constEnd(); ++it) {
        QVariant v = decodeValue(it.value());
        if (v.isValid())
            out.insert(it.key(), v);
        else
            all = false;
    }
    if (complete)
        *complete = all;
    return out;
}

} // namespace

JsonFileUserDefaults::JsonFileUserDefaults(QString filePath) : m_path(std::move(filePath))
{
    // Decoded values already have canonical kinds, so they are not normalized again. With no file
    // yet the store counts as current, and removing an absent key then does not create one.
    m_values = readEntries(m_path, &m_fileCurrent);
}

JsonFileUserDefaults::~JsonFileUserDefaults()
{
    // A batch left open by a caller that never ended it still reaches the file.
    std::lock_guard lock(m_mutex);
    // The flag also stays set after a failed save, so this is one last try for that change too.
    if (m_pending)
        saveLocked();
}

QVariantMap JsonFileUserDefaults::readFile(const QString &path)
{
    return readEntries(path, nullptr);
}

void JsonFileUserDefaults::set(const QString &key, const QVariant &value)
{
    std::lock_guard lock(m_mutex);
    changeLocked(key, value.isValid() ? normalized(value) : QVariant());
}

void JsonFileUserDefaults::remove(const QString &key)
{
    std::lock_guard lock(m_mutex);
    changeLocked(key, QVariant());
}

// The caller must hold m_mutex, which is not recursive, and pass a normalized value or an invalid
// one for removal. The old entry is looked up and compared before the map changes. Since the
// encoded form carries the type, replacing integer 1 with double 1.0 counts as a change.
void JsonFileUserDefaults::changeLocked(const QString &key, const QVariant &value)
{
    ++m_writes;
    const auto it = m_values.constFind(key);
    const bool had = it != m_values.constEnd();
    // Compared in the form the file holds, so a value that would be written the same
    // way (an int for a qint64, the same instant in another zone) counts as unchanged.
    const bool unchanged = value.isValid() ? had && encodeValue(*it) == encodeValue(value) : !had;
    if (value.isValid())
        m_values.insert(key, value);
    else
        m_values.remove(key);
    // Both conditions are needed: after a failed write, setting the same value again must go on to
    // save. Returning here leaves m_pending alone, so an earlier change in an open batch is still
    // written.
    if (unchanged && m_fileCurrent)
        return;
    m_pending = true;
    if (m_batchDepth == 0)
        saveLocked();
}

void JsonFileUserDefaults::beginBatch()
{
    std::lock_guard lock(m_mutex);
    ++m_batchDepth;
}

// Only the outermost end writes: with two batches open, the first end lowers the depth from 2 to 1
// and the second saves, if a change is pending. An end without a matching begin is ignored, which
// keeps the depth from going negative.
void JsonFileUserDefaults::endBatch()
{
    std::lock_guard lock(m_mutex);
    if (m_batchDepth == 0)
        return;
    if (--m_batchDepth == 0 && m_pending)
        saveLocked();
}

bool JsonFileUserDefaults::lastWriteSucceeded() const
{
    std::lock_guard lock(m_mutex);
    return m_lastWriteOk;
}

int JsonFileUserDefaults::fileWriteCount() const
{
    std::lock_guard lock(m_mutex);
    return m_fileWrites;
}

// Writes the whole map, not just the changed key; the caller must hold m_mutex. The folder is
// created first because QSaveFile does not do so.
void JsonFileUserDefaults::saveLocked()
{
    QJsonObject root;
    for (auto it = m_values.constBegin(); it != m_values.constEnd(); ++it)
        root[it.key()] = encodeValue(it.value());
    QDir().mkpath(QFileInfo(m_path).absolutePath());
    QSaveFile f(m_path);
    // QSaveFile writes to a temporary file and replaces the target only in commit(). If an earlier
    // step fails, commit() is not reached and the previous file stays as it was.
    m_lastWriteOk = f.open(QIODevice::WriteOnly)
        && f.write(QJsonDocument(root).toJson(QJsonDocument::Indented)) >= 0 && f.commit();
    // Counts attempts, failed ones included.
    ++m_fileWrites;
    if (m_lastWriteOk)
        QFile::setPermissions(m_path, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    // A failed write leaves the change pending: the next change or batch end tries again.
    m_fileCurrent = m_lastWriteOk;
    m_pending = !m_lastWriteOk;
}

// ---- shared stores ----

namespace {
// Guards both the flag and the table below; code that calls sharedStores() must hold it for as
// long as it uses the reference.
std::mutex g_sharedMutex;
bool g_nonPersisting = false;
QHash<QString, std::shared_ptr<UserDefaults>> &sharedStores()
{
    static QHash<QString, std::shared_ptr<UserDefaults>> stores;
    return stores;
}
} // namespace

// Only builds the path; folders are made when a store saves. Slashes in the name become
// underscores so that it stays one file name: "a/b" gives a_b.json.
QString UserDefaults::domainFilePath(const QString &name)
{
    QString base;
    const QString root = DravikTestIsolation::rootURL();
    if (!root.isEmpty()) {
        base = QDir(root).filePath(QStringLiteral("defaults"));
    } else {
        base = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
        if (base.isEmpty())
            base = QDir::home().filePath(QStringLiteral(".config"));
        base = QDir(base).filePath(QStringLiteral("Brintovale"));
    }
    QString safe = name;
    safe.replace(QLatin1Char('/'), QLatin1Char('_'));
    return QDir(base).filePath(safe + QStringLiteral(".json"));
}

// The lock is held from lookup to insertion, so two threads asking for a new name get the same
// store. Two file stores on one path would each save their own map and overwrite the other's
// changes.
std::shared_ptr<UserDefaults> UserDefaults::suite(const QString &name)
{
    std::lock_guard lock(g_sharedMutex);
    auto &stores = sharedStores();
    auto it = stores.find(name);
    if (it != stores.end())
        return *it;
    std::shared_ptr<UserDefaults> store;
    // The file's values are copied into a store that has no path, so later changes cannot reach
    // the disk.
    if (g_nonPersisting)
        store = std::make_shared<InMemoryUserDefaults>(JsonFileUserDefaults::readFile(domainFilePath(name)));
    else
        store = std::make_shared<JsonFileUserDefaults>(domainFilePath(name));
    stores.insert(name, store);
    return store;
}

// Clearing the table makes later suite() calls build in-memory stores. A store someone already
// holds remains file-backed, so this has to run before stores are handed out. resetShared() does
// not undo the switch.
void UserDefaults::useNonPersistingStores()
{
    std::lock_guard lock(g_sharedMutex);
    g_nonPersisting = true;
    sharedStores().clear();
}

bool UserDefaults::isNonPersisting()
{
    std::lock_guard lock(g_sharedMutex);
    return g_nonPersisting;
}

std::shared_ptr<UserDefaults> UserDefaults::standard()
{
    return suite(QStringLiteral("com.brintovale.app"));
}

// Reads the file afresh on each call and bypasses the shared table, so changes held only in
// memory, as in an open batch, do not show.
QVariantMap UserDefaults::persistentDomain(const QString &name)
{
    return JsonFileUserDefaults::readFile(domainFilePath(name));
}

// Holders of an old store keep it alive; the next suite() call works out the path again and reads
// that file.
void UserDefaults::resetShared()
{
    std::lock_guard lock(g_sharedMutex);
    sharedStores().clear();
}

} // namespace brintovale
