/*
 * Turns the vocabulary store into rows, counts and texts that a QML page can bind to, and passes
 * the page's actions back to the store. Nothing is cached: each getter reads the store again, and
 * changed() tells bindings to do so. That signal comes from the store's change notification, from
 * a language switch and from refresh(). Entries cross into QML as maps built by row(), and their
 * ids as strings, which actions turn back into QUuids. The store and the learning switch are
 * reached through the injected ports.
 */
#include "Views/Vocabulary/VocabularyPageModel.h"

#include "Models/InterfacePreferences.h"
#include "Models/L10n.h"
#include "Models/Settings.h"
#include "Models/PostProcessingPreferences.h"
#include "Platform/Core/UnicodeText.h"
#include "Services/Vocabulary/VocabularyStore.h"

#include <QFile>
#include <QLocale>
#include <QStandardPaths>
#include <algorithm>

namespace brintovale {

namespace {

using Status = VocabularyEntry::LearningStatus;
using Type = VocabularyEntry::EntryType;

QString idText(const VocabularyEntry &e) { return e.id.toString(QUuid::WithoutBraces); }
// Text that is not a UUID gives a null QUuid rather than an error, so the store's lookup has to
// deal with an id that matches nothing.
QUuid idOf(const QString &text) { return QUuid::fromString(text); }
// An entry without this metadata key compares as false, so only the exact text "true" marks a
// conflict.
bool conflicted(const VocabularyEntry &e) { return e.metadataValue(QStringLiteral("learningConflict")) == QLatin1String("true"); }

// The distinct recognised texts of the retained records, sorted, joined with "、".
QString aliasList(const VocabularyEntry &e)
{
    QStringList aliases;
    for (const CorrectionRecord &r : e.corrections)
        if (!aliases.contains(r.asrOutput))
            aliases << r.asrOutput;
    std::sort(aliases.begin(), aliases.end());
    return aliases.join(QStringLiteral("、"));
}

} // namespace

VocabularyPageModel::Ports VocabularyPageModel::livePorts()
{
    Ports p;
    // The explicit reference return type matters: without it the lambda's deduced type would be a
    // plain VocabularyStore, a copy instead of the shared one.
    p.store = []() -> VocabularyStore & { return VocabularyStore::shared(); };
    p.learningEnabled = [] { return PostProcessingPreferences::shared().enableAutoVocabularyLearning(); };
    p.setLearningEnabled = [](bool on) { PostProcessingPreferences::shared().setEnableAutoVocabularyLearning(on); };
    return p;
}

VocabularyPageModel::VocabularyPageModel(Ports ports, QObject *parent)
    : QObject(parent),
      m_ports(std::move(ports)),
      m_observation(VocabularyStore::didChangeNotification, [this](const Notification &) { Q_EMIT changed(); })
{
    // Translated texts are part of the rows and summaries, so a language switch has to re-read
    // them as a store change does. If no Settings object exists at this moment, the connection is
    // not made later.
    if (Settings *settings = Settings::existing())
        connect(settings->interface.get(), &InterfacePreferences::appLanguageChanged, this, &VocabularyPageModel::changed);
}

QString VocabularyPageModel::language() const { return L10n::language(); }

// An empty port reads as off.
bool VocabularyPageModel::learningEnabled() const { return m_ports.learningEnabled && m_ports.learningEnabled(); }

void VocabularyPageModel::setLearningEnabled(bool on)
{
    // Writing the present value again stops here, so a bound switch that echoes its own state
    // causes no further write or signal.
    if (on == learningEnabled())
        return;
    if (m_ports.setLearningEnabled)
        m_ports.setLearningEnabled(on);
    Q_EMIT learningEnabledChanged();
}

QString VocabularyPageModel::tr(const QString &key, const QStringList &args) const { return L10n::render(key, args); }

// Builds the one map shape shared by the term, format, phrase, candidate and ignored lists. Each
// key is filled for each kind of entry, with an empty string where the metadata is missing, so a
// delegate never meets an undefined value.
QVariantMap VocabularyPageModel::row(const VocabularyEntry &e) const
{
    QVariantMap m;
    m[QStringLiteral("id")] = idText(e);
    m[QStringLiteral("term")] = e.term;
    m[QStringLiteral("learned")] = e.source == VocabularyEntry::Source::autoLearned;
    const auto pronoun = e.metadataValue(QStringLiteral("pronoun"));
    m[QStringLiteral("pronounBadge")] = pronoun ? QStringLiteral("→ ") + localizedPronoun(*pronoun) : QString();
    const auto category = e.metadataValue(QStringLiteral("category"));
    const auto pattern = e.metadataValue(QStringLiteral("pattern"));
    m[QStringLiteral("category")] = category ? formatCategoryLabel(*category) : QString();
    m[QStringLiteral("pattern")] = pattern.value_or(QString());
    // Both parts are required; an entry with a category but no pattern still gets its category
    // label, yet hasFormat stays false.
    m[QStringLiteral("hasFormat")] = category.has_value() && pattern.has_value();
    m[QStringLiteral("conflict")] = conflicted(e);
    // A conflict shows only the competing texts, since the count would not settle it. Otherwise
    // {0} takes the store's distinct evidence count and {1} the aliases, so repeated corrections
    // with the same recognised text list that text once.
    m[QStringLiteral("evidenceText")] = conflicted(e)
        ? tr(QStringLiteral("存在目标冲突 · {0}"), {aliasList(e)})
        : tr(QStringLiteral("已记录 {0} 次 · 仍需更多独立纠正 · {1}"),
             {QString::number(VocabularyStore::distinctEvidenceCount(e)), aliasList(e)});
    return m;
}

QVariantList VocabularyPageModel::terms() const
{
    QVariantList out;
    // entries() is filtered twice here: by kind, and by the resolved status, which keeps pending
    // and rejected substitutions out of the confirmed list.
    for (const VocabularyEntry &e : store().entries())
        if (e.isSubstitution() && e.resolvedLearningStatus() == Status::confirmed)
            out << row(e);
    return out;
}

QVariantList VocabularyPageModel::formats() const
{
    QVariantList out;
    for (const VocabularyEntry &e : store().formatPreferences())
        if (e.resolvedLearningStatus() == Status::confirmed)
            out << row(e);
    return out;
}

QVariantList VocabularyPageModel::phrases() const
{
    QVariantList out;
    for (const VocabularyEntry &e : store().boilerplateEntries())
        if (e.resolvedLearningStatus() == Status::confirmed)
            out << row(e);
    return out;
}

QVariantList VocabularyPageModel::candidates() const
{
    // Conflicts go before the other candidates, and each group keeps the store's order. Pending
    // terms A, B (conflict), C, D (conflict) come out as B, D, A, C.
    QVariantList conflicts, others;
    for (const VocabularyEntry &e : store().pendingTerms())
        (conflicted(e) ? conflicts : others) << row(e);
    return conflicts + others;
}

QVariantList VocabularyPageModel::ignored() const
{
    QVariantList out;
    for (const VocabularyEntry &e : store().rejectedTerms())
        out << row(e);
    return out;
}

int VocabularyPageModel::conflictCount() const
{
    int n = 0;
    // Counts over the same pendingTerms() and the same test as candidates(), so the number equals
    // the length of that list's leading conflict group.
    for (const VocabularyEntry &e : store().pendingTerms())
        n += conflicted(e) ? 1 : 0;
    return n;
}

int VocabularyPageModel::entryCount() const { return int(store().entries().size()); }

bool VocabularyPageModel::showEmptyState() const
{
    // Candidates awaiting a decision keep the page out of its empty state, but ignored terms do
    // not: with only those in the store, this returns true.
    return terms().isEmpty() && formats().isEmpty() && phrases().isEmpty() && store().pendingTerms().isEmpty();
}

QString VocabularyPageModel::summaryText() const
{
    // Only confirmed entries are counted, so the total can be lower than entryCount(), which
    // covers all of entries().
    const qsizetype t = terms().size(), f = formats().size(), p = phrases().size();
    if (t + f + p < 1)
        return {};
    if (!L10n::isEnglish(language()))
        return tr(QStringLiteral("{0} 条规则（{1} 术语, {2} 格式, {3} 短语）"),
                  {QString::number(t + f + p), QString::number(t), QString::number(f), QString::number(p)});
    // English says "1 rule" but "2 rules": each count with its own noun.
    auto counted = [](qsizetype n, const char *noun) {
        // The key is chosen by count, and zero takes the plural. With 1 term, 0 formats and 2
        // phrases the keys end in rule.other (3), term.one, format.other and phrase.other.
        const QString key = QStringLiteral("vocabulary.count.%1.%2").arg(QLatin1String(noun),
                                                                        n == 1 ? QStringLiteral("one") : QStringLiteral("other"));
        return L10n::fill(L10n::translated(key), {QString::number(n)});
    };
    return L10n::fill(L10n::translated(QStringLiteral("vocabulary.summary")),
                      {counted(t + f + p, "rule"), counted(t, "term"), counted(f, "format"), counted(p, "phrase")});
}

QString VocabularyPageModel::sizeWarning() const
{
    // The limit is inclusive: 50 entries give no text, 51 give the warning with 51 in it.
    if (entryCount() <= 50)
        return {};
    return tr(QStringLiteral("词库术语较多（{0} 个），可能影响后处理速度"), {QString::number(entryCount())});
}

QString VocabularyPageModel::loadNotice() const
{
    const QString aside = store().setAsideFileURL();
    if (aside.isEmpty())
        return {};
    return tr(QStringLiteral("词典文件无法读取，已另存为 {0}；当前词典从空开始。"), {aside});
}

QVariantMap VocabularyPageModel::editorState(const QString &text) const
{
    // Length, duplicate check and emptiness all use the trimmed text, so surrounding spaces and
    // tabs neither use up the limit nor hide a duplicate. The page gets the same text back under
    // "trimmed" to pass to addTerm().
    const QString t = UnicodeText::trimmedSpacesAndTabs(text);
    const int length = UnicodeText::characterCount(t);
    bool duplicate = false;
    if (!t.isEmpty()) {
        // A match that was learned automatically and is still pending does not block saving, so
        // the user can enter by hand a term that is only a candidate so far. Any other match, a
        // rejected one included, counts as a duplicate.
        if (const auto m = store().entry(t))
            duplicate = !(m->source == VocabularyEntry::Source::autoLearned && m->resolvedLearningStatus() == Status::pending);
    }
    return {{QStringLiteral("trimmed"), t},
            {QStringLiteral("length"), length},
            {QStringLiteral("duplicate"), duplicate},
            {QStringLiteral("canSave"), !t.isEmpty() && length <= VocabularyStore::maxTermCharacters && !duplicate},
            {QStringLiteral("counter"), QStringLiteral("%1/%2").arg(length).arg(VocabularyStore::maxTermCharacters)},
            {QStringLiteral("overLimit"), length > VocabularyStore::maxTermCharacters}};
}

bool VocabularyPageModel::canSaveTerm(const QString &original, const QString &edited) const
{
    return edited != original && !UnicodeText::trimmedSpacesAndTabs(edited).isEmpty();
}

QVariantMap VocabularyPageModel::detail(const QString &id) const
{
    // An unknown or malformed id yields an empty map, which the caller must tell apart from a
    // filled one.
    const auto e = store().entry(idOf(id));
    if (!e)
        return {};
    QStringList options{QStringLiteral("他"), QStringLiteral("她"), QStringLiteral("they/them"),
                        QStringLiteral("he/they"), QStringLiteral("she/they"), QStringLiteral("它")};
    // A stored pronoun outside the fixed choices, such as 他们, is appended, so the picker can show
    // the current value instead of appearing unset.
    const QString pronoun = e->metadataValue(QStringLiteral("pronoun")).value_or(QString());
    if (!pronoun.isEmpty() && !options.contains(pronoun))
        options << pronoun;
    // The first choice has an empty value, which setPronoun() turns into no pronoun.
    QVariantList optionRows{QVariantMap{{QStringLiteral("value"), QString()}, {QStringLiteral("label"), tr(QStringLiteral("无"))}}};
    for (const QString &o : options)
        optionRows << QVariantMap{{QStringLiteral("value"), o}, {QStringLiteral("label"), localizedPronoun(o)}};
    QVariantList history;
    // Keeps the last ten corrections: with 13 records, from is 3 and rows 3 to 12 are listed,
    // while the heading still says 13. With 4 records the difference is -6, and the clamp to 0
    // keeps the index valid.
    const qsizetype from = std::max<qsizetype>(0, e->corrections.size() - 10);
    for (qsizetype i = from; i < e->corrections.size(); ++i) {
        const CorrectionRecord &r = e->corrections[i];
        history << QVariantMap{{QStringLiteral("asr"), r.asrOutput},
                               {QStringLiteral("app"), r.bundleID ? appName(*r.bundleID) : QString()}};
    }
    return {{QStringLiteral("id"), id},
            {QStringLiteral("term"), e->term},
            {QStringLiteral("pronoun"), pronoun},
            {QStringLiteral("pronounOptions"), optionRows},
            {QStringLiteral("history"), history},
            {QStringLiteral("historyHeading"), tr(QStringLiteral("误识历史（{0} 次纠正）"), {QString::number(e->corrections.size())})},
            {QStringLiteral("created"),
             tr(QStringLiteral("创建时间：{0}"), {QLocale().toString(e->createdAt.toLocalTime(), QLocale::ShortFormat)})}};
}

void VocabularyPageModel::addTerm(const QString &trimmed)
{
    // The text goes to the store as given; the length and duplicate rules are applied in
    // editorState(), so callers should consult canSave first.
    store().addManualTerm(trimmed);
    refresh();
}

void VocabularyPageModel::removeEntry(const QString &id)
{
    // As in the other actions that end in refresh(), changed() is emitted whether or not the store
    // found the id.
    store().removeEntry(idOf(id));
    refresh();
}

void VocabularyPageModel::deleteAndReject(const QString &id)
{
    store().deleteAndReject(idOf(id));
    refresh();
}

void VocabularyPageModel::clearAll()
{
    store().removeAllEntries();
    refresh();
}

void VocabularyPageModel::confirmCandidate(const QString &id)
{
    store().confirmCandidate(idOf(id));
    refresh();
}

void VocabularyPageModel::rejectCandidate(const QString &id)
{
    store().rejectCandidate(idOf(id));
    refresh();
}

void VocabularyPageModel::allowRelearning(const QString &id)
{
    store().allowRelearning(idOf(id));
    refresh();
}

// Emits nothing itself, like setPronoun(): the page updates when the store posts its change
// notification.
void VocabularyPageModel::renameEntry(const QString &id, const QString &text) { store().updateTerm(idOf(id), text); }

void VocabularyPageModel::setPronoun(const QString &id, const QString &pronoun)
{
    // An empty string clears the pronoun; the store receives no value rather than an empty one.
    store().updatePronoun(idOf(id), pronoun.isEmpty() ? std::nullopt : std::optional<QString>(pronoun));
}

void VocabularyPageModel::refresh() { Q_EMIT changed(); }

QString VocabularyPageModel::localizedPronoun(const QString &value)
{
    // These values serve as their own translation keys. The plural forms are not offered by
    // detail() but are translated when an entry already holds one.
    static const QStringList plain{QStringLiteral("他"), QStringLiteral("她"), QStringLiteral("它"),
                                   QStringLiteral("他们"), QStringLiteral("她们"), QStringLiteral("它们")};
    if (value == QLatin1String("they/them"))
        return L10n::translated(QStringLiteral("TA（they/them）"));
    if (value == QLatin1String("he/they"))
        return L10n::translated(QStringLiteral("他 / TA（he/they）"));
    if (value == QLatin1String("she/they"))
        return L10n::translated(QStringLiteral("她 / TA（she/they）"));
    if (plain.contains(value))
        return L10n::translated(value);
    // A value outside the known set is shown as stored, so unfamiliar data stays visible.
    return value;
}

QString VocabularyPageModel::formatCategoryLabel(const QString &category)
{
    if (category == QLatin1String("number"))
        return L10n::translated(QStringLiteral("数字"));
    if (category == QLatin1String("date"))
        return L10n::translated(QStringLiteral("日期"));
    if (category == QLatin1String("currency"))
        return L10n::translated(QStringLiteral("货币"));
    // An unrecognised category is shown by its raw name instead of being left blank.
    return category;
}

QString VocabularyPageModel::appName(const QString &bundleID)
{
    // The application identifier is a desktop-file ID or a WM_CLASS: an installed
    // desktop file names the application; otherwise the identifier's last part.
    const QString desktop = QStandardPaths::locate(QStandardPaths::ApplicationsLocation, bundleID + QStringLiteral(".desktop"));
    QFile file(desktop);
    // locate() returns an empty path when no such file is installed; that case, a file that cannot
    // be opened and one without a name all fall through to the identifier.
    if (!desktop.isEmpty() && file.open(QIODevice::ReadOnly)) {
        bool inEntry = false;
        while (!file.atEnd()) {
            const QString line = QString::fromUtf8(file.readLine()).trimmed();
            // Group headers switch the flag, so a Name= under another group, such as a desktop
            // action, is not taken for the application's name. Localised keys like Name[de]= do
            // not match the prefix below either.
            if (line.startsWith(QLatin1Char('[')))
                inEntry = line == QLatin1String("[Desktop Entry]");
            else if (inEntry && line.startsWith(QStringLiteral("Name=")))
                return line.mid(5);
        }
    }
    // "org.example.Editor" gives "Editor"; an identifier without a dot, as a WM_CLASS often is,
    // comes back whole.
    const qsizetype dot = bundleID.lastIndexOf(QLatin1Char('.'));
    return dot < 0 ? bundleID : bundleID.mid(dot + 1);
}

} // namespace brintovale
