#pragma once
#include <QHash>
#include <QString>
#include <QStringList>

namespace brintovale {

// The interface-language lookup: Chinese source texts are the keys, an English
// table supplies the English forms. A language code beginning with "en" selects
// English; any other code the Chinese texts. Thread-safe.
class L10n {
public:
    static QString language();
    static void setLanguage(const QString &code);
    static bool isEnglish(const QString &code) { return code.startsWith(QLatin1String("en")); }

    // The text in the current language (the key itself when no entry exists).
    static QString translated(const QString &key);
    static QString translated(const QString &key, const QString &language);
    // translated(), then "{0}", "{1}", … replaced by the arguments in one pass:
    // argument texts are never scanned again, and a placeholder that is malformed
    // or out of range stays as written.
    static QString render(const QString &key, const QStringList &args);
    static QString render(const QString &key, const QStringList &args, const QString &language);
    // For texts whose English entry is filed under a dotted key ("sidebar.aiAgents"):
    // the English entry while the interface is English and the entry exists, else text.
    static QString text(const QString &text, const QString &key);
    // A text looked up earlier (its key, or its English entry) in the current language;
    // any other text as it is. For texts kept already looked up, shown again after a
    // switch; a text with arguments filled in is not recognised (keep its key for it).
    static QString retranslated(const QString &text);
    // The placeholder filling alone, on an already looked-up text.
    static QString fill(const QString &text, const QStringList &args);

    // Every key of the English tables. The tables are the "en.json" files beside
    // the code (see the build's English-table resource); there is no other way in.
    static QStringList englishKeys();
    // Tests only: entries of a test's own.
    static void addEnglishForTesting(const QHash<QString, QString> &entries);
};

} // namespace brintovale
