/*
 * Turns text into token ids and back with a byte-level BPE vocabulary read from a model folder.
 * Loading fills the vocabulary first, then the merges that are checked against it, then the added
 * tokens, and ends in finishLoad, which builds the byte tables and orders the added tokens for
 * matching. Encoding cuts out added tokens, normalises and splits the text between them, maps each
 * byte to a printable character and joins those by merge rank. Decoding maps the characters back
 * to bytes and copies added tokens unchanged. Both rely on a load that returned true, since a
 * failed one can leave the tables partly filled.
 */
#include "Platform/SpeechModels/Qwen3/BpeTokenizer.h"
#include "Platform/Core/JsonInteger.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>
#include <climits>
#include <cmath>

namespace brintovale::qwen3 {

namespace {

// special becomes bit 2 of the token's flags, which isSpecial tests and decode can skip on.
struct BuiltIn {
    int id;
    const char *text;
    bool special;
};
// The added tokens the prompt, the stop rule and the parser rely on, used when
// the model folder carries no tokenizer_config.json.
const BuiltIn kBuiltIns[] = {
    {151643, "<|endoftext|>", true}, {151644, "<|im_start|>", true}, {151645, "<|im_end|>", true},
    {151667, "<think>", false},      {151668, "</think>", false},   {151669, "<|audio_start|>", true},
    {151670, "<|audio_end|>", true}, {151676, "<|audio_pad|>", true}, {151704, "<asr_text>", false},
    {151705, "<timestamp>", false},
};

// Appends code point c as one to four UTF-8 bytes. 0x120 takes the two-byte branch: 0xC0 | 4 and
// 0x80 | 0x20 give C4 A0.
void appendUtf8(std::string &s, uint32_t c)
{
    if (c < 0x80) {
        s += char(c);
    } else if (c < 0x800) {
        s += char(0xC0 | (c >> 6));
        s += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        s += char(0xE0 | (c >> 12));
        s += char(0x80 | ((c >> 6) & 0x3F));
        s += char(0x80 | (c & 0x3F));
    } else {
        s += char(0xF0 | (c >> 18));
        s += char(0x80 | ((c >> 12) & 0x3F));
        s += char(0x80 | ((c >> 6) & 0x3F));
        s += char(0x80 | (c & 0x3F));
    }
}

// Splits a UTF-8 string into its characters (each as a byte string).
std::vector<std::string> utf8Chars(const std::string &s)
{
    std::vector<std::string> out;
    for (size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        // The top bits of the lead byte give the length: 110 means 2 bytes, 1110 means 3, and what
        // is left counts as 4.
        size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : 4;
        // Keeps i within s when the last character is cut short.
        n = std::min(n, s.size() - i);
        out.emplace_back(s.substr(i, n));
        i += n;
    }
    return out;
}

// Unicode classes from QChar take the place of \p{L}, \p{N} and \s in the pattern below.
bool isL(char32_t c) { return QChar::isLetter(c); }
bool isN(char32_t c) { return QChar::isNumber(c); }
bool isS(char32_t c) { return QChar::isSpace(c); }
bool isNl(char32_t c) { return c == '\r' || c == '\n'; }

// The Qwen2 pre-tokenizer pattern, by hand:
// (?i:'s|'t|'re|'ve|'m|'ll|'d) | [^\r\n\p{L}\p{N}]?\p{L}+ | \p{N} | ?[^\s\p{L}\p{N}]+[\r\n]*
// | \s*[\r\n]+ | \s+(?!\S) | \s+
std::vector<std::pair<int, int>> preTokenize(const std::u32string &s)
{
    // Holds (start, length) pairs counted in code points. The pieces lie end to end and cover s,
    // because each branch emits from i and then moves i to the end of what it emitted. The
    // branches are tried in the pattern's order, and the first that fits wins.
    std::vector<std::pair<int, int>> out;
    const int n = int(s.size());
    int i = 0;
    // Only ASCII is folded: std::tolower is not defined for arbitrary code points.
    auto lower = [](char32_t c) { return c < 128 ? char32_t(std::tolower(int(c))) : c; };
    while (i < n) {
        const char32_t c = s[size_t(i)];
        // contractions
        if (c == '\'' && i + 1 < n) {
            // This runs before the letter branch, which would take the apostrophe together with
            // all the letters after it: "'save" gives "'s" and then "ave".
            const char32_t a = lower(s[size_t(i) + 1]);
            // Zero at the end of the text matches no two-letter ending.
            const char32_t b = i + 2 < n ? lower(s[size_t(i) + 2]) : 0;
            int len = 0;
            if (a == 's' || a == 't' || a == 'm' || a == 'd')
                len = 2;
            else if ((a == 'r' && b == 'e') || (a == 'v' && b == 'e') || (a == 'l' && b == 'l'))
                len = 3;
            if (len) {
                out.emplace_back(i, len);
                i += len;
                continue;
            }
        }
        // letters, optionally led by one non-letter non-digit (not a newline)
        if (isL(c) || (!isNl(c) && !isN(c) && i + 1 < n && isL(s[size_t(i) + 1]))) {
            // j skips the one leading character, so "Hello world" gives "Hello" and " world", with
            // the space kept on the second word.
            int j = isL(c) ? i : i + 1;
            while (j < n && isL(s[size_t(j)]))
                ++j;
            out.emplace_back(i, j - i);
            i = j;
            continue;
        }
        if (isN(c)) {
            // Digits are not grouped: "2024" gives four pieces.
            out.emplace_back(i, 1);
            ++i;
            continue;
        }
        // punctuation run, optionally led by a space, with trailing newlines
        {
            int j = i;
            // The space is taken only when punctuation follows; before a letter the branch above
            // has already had it, and before a digit it stays separate.
            if (c == ' ' && j + 1 < n) {
                const char32_t d = s[size_t(j) + 1];
                if (!isS(d) && !isL(d) && !isN(d))
                    ++j;
            }
            // Set past the leading space, so j > start means at least one punctuation character
            // was found. Without one, nothing is emitted and the whitespace branch gets its turn.
            const int start = j;
            while (j < n && !isS(s[size_t(j)]) && !isL(s[size_t(j)]) && !isN(s[size_t(j)]))
                ++j;
            if (j > start) {
                while (j < n && isNl(s[size_t(j)]))
                    ++j;
                out.emplace_back(i, j - i);
                i = j;
                continue;
            }
        }
        if (isS(c)) {
            int j = i;
            while (j < n && isS(s[size_t(j)]))
                ++j;
            // \s*[\r\n]+ : up to the last newline of the run
            int lastNl = -1;
            // The pattern is greedy but must end in a newline, so the run is cut after its last
            // one. In "a  \n  b" the run of five gives "  \n" here, and the two spaces left are
            // handled on the next turn.
            for (int k = i; k < j; ++k)
                if (isNl(s[size_t(k)]))
                    lastNl = k;
            if (lastNl >= 0) {
                out.emplace_back(i, lastNl - i + 1);
                i = lastNl + 1;
                continue;
            }
            // \s+(?!\S) : leave the last space to lead the next word
            if (j == n || j - i == 1) {
                // A run that ends the text goes whole. A lone blank is emitted as it is, as in "
                // 5", where a digit takes no leading space.
                out.emplace_back(i, j - i);
                i = j;
            } else {
                // Of three spaces before a word, two are emitted here and the third is left at i,
                // where the letter branch joins it to the word.
                out.emplace_back(i, j - i - 1);
                i = j - 1;
            }
            continue;
        }
        out.emplace_back(i, 1); // unreachable in practice; never loop forever
        ++i;
    }
    return out;
}

// An id read from a file: a whole number in [0, limit).
bool readId(const QJsonValue &v, int64_t limit, int *out)
{
    // Capping the bound at the largest int keeps the narrowing below lossless. On failure *out is
    // left as it was.
    const auto n = jsonInteger(v, 0, std::min<int64_t>(limit - 1, std::numeric_limits<int>::max()));
    if (!n)
        return false;
    *out = int(*n);
    return true;
}

// Added tokens sit just past the vocabulary (151643 entries, added ids up to
// about 151705 in the Qwen3 files); this bounds the id table a file can ask for.
int64_t addedIdLimit(size_t vocabEntries) { return std::max<int64_t>(int64_t(vocabEntries) + 65536, 1 << 18); }

} // namespace

bool BpeTokenizer::addVocabulary(const QJsonObject &vocab, const QString &file, QString *error)
{
    // A byte-level BPE vocabulary numbers its entries 0..n-1, each id once; an
    // id beyond that would only size the id table from a hostile number.
    const int64_t n = vocab.size();
    m_idToToken.assign(size_t(n), std::string());
    m_flags.assign(size_t(n), 0);
    std::vector<bool> seen(size_t(n), false);
    for (auto it = vocab.begin(); it != vocab.end(); ++it) {
        int id = -1;
        // The id indexes seen only after readId has accepted it. Since n entries take n different
        // ids below n, a complete pass leaves no gap in the table.
        if (!readId(it.value(), n, &id) || seen[size_t(id)]) {
            if (error)
                *error = QStringLiteral("%1: token \"%2\" has id %3, but a vocabulary of %4 entries numbers them "
                                        "0 to %5, each once")
                             .arg(file, it.key(), QString::number(it.value().toDouble(-1), 'g', 12))
                             .arg(n)
                             .arg(n - 1);
            return false;
        }
        seen[size_t(id)] = true;
        addToken(id, it.key().toStdString(), false, false);
    }
    return true;
}

bool BpeTokenizer::addMerge(const std::string &left, const std::string &right, const QString &where, QString *error)
{
    // Every part and every result must be a token: a merge leading outside the
    // vocabulary would make text vanish when encoded.
    const std::string result = left + right;
    for (const std::string *t : {&left, &right, &result})
        if (!m_vocab.count(*t)) {
            if (error)
                *error = QStringLiteral("%1: merge \"%2 %3\" uses \"%4\", which is not in the vocabulary")
                             .arg(where, QString::fromStdString(left), QString::fromStdString(right),
                                  QString::fromStdString(*t));
            return false;
        }
    // The rank is the number of merges stored before this one, so earlier lines win in bpe. A
    // repeated pair keeps its first rank. A space can separate the two parts because the byte
    // alphabet has none: the space byte is written as another character.
    m_merges.emplace(left + ' ' + right, int(m_merges.size()));
    return true;
}

bool BpeTokenizer::addAddedToken(const QJsonValue &idValue, const std::string &content, bool special,
                                 const QString &file, QString *error)
{
    int id = -1;
    // For 151643 entries the limit is the larger of 217179 and 262144, so ids up to 262143 pass.
    // The limit stays the same through the load, as added tokens do not enter m_vocab.
    if (!readId(idValue, addedIdLimit(m_vocab.size()), &id)) {
        if (error)
            *error = QStringLiteral("%1: added token \"%2\" has the unusable id %3")
                         .arg(file, QString::fromStdString(content), QString::number(idValue.toDouble(-1), 'g', 12));
        return false;
    }
    addToken(id, content, special, true);
    // tokenId and encode find added tokens through this list.
    m_added.emplace_back(content, id);
    return true;
}

void BpeTokenizer::addToken(int id, const std::string &text, bool special, bool added)
{
    // Both tables grow together, so an id valid for one is valid for the other. Ids skipped by the
    // growth keep an empty text and zero flags, which finishLoad reads as free.
    if (size_t(id) >= m_idToToken.size()) {
        m_idToToken.resize(size_t(id) + 1);
        m_flags.resize(size_t(id) + 1, 0);
    }
    m_idToToken[size_t(id)] = text;
    // Bit 1 marks text that decode copies literally, bit 2 a special token.
    m_flags[size_t(id)] = (added ? 1 : 0) | (special ? 2 : 0);
    // Added tokens stay out of m_vocab, the table bpe looks pieces up in; only encode's own
    // matching turns their text into an id.
    if (!added)
        m_vocab[text] = id;
}

void BpeTokenizer::finishLoad()
{
    // Byte to printable character, as GPT-2 does.
    std::vector<int> bs;
    // These three ranges keep their own code points. Control characters, the space and byte 173
    // are among those left out.
    for (int b = 33; b <= 126; ++b)
        bs.push_back(b);
    for (int b = 161; b <= 172; ++b)
        bs.push_back(b);
    for (int b = 174; b <= 255; ++b)
        bs.push_back(b);
    int extra = 0;
    for (int b = 0; b < 256; ++b) {
        const bool direct = std::find(bs.begin(), bs.end(), b) != bs.end();
        // The 68 remaining bytes take 256 to 323 in ascending order: the newline, byte 10, becomes
        // 266, and the space, byte 32, becomes 288. The order must match the one the vocabulary
        // was written with, or the mapped text finds no tokens.
        const uint32_t ch = direct ? uint32_t(b) : uint32_t(256 + extra++);
        m_byteToChar[b].clear();
        appendUtf8(m_byteToChar[b], ch);
        m_charToByte[ch] = static_cast<unsigned char>(b);
    }
    // Marks the built-ins that the files supplied already, compared by text and not by id.
    bool have[sizeof kBuiltIns / sizeof kBuiltIns[0]] = {};
    for (size_t i = 0; i < m_added.size(); ++i)
        for (size_t b = 0; b < sizeof kBuiltIns / sizeof kBuiltIns[0]; ++b)
            if (m_added[i].first == kBuiltIns[b].text)
                have[b] = true;
    for (size_t b = 0; b < sizeof kBuiltIns / sizeof kBuiltIns[0]; ++b)
        if (!have[b] && (size_t(kBuiltIns[b].id) >= m_idToToken.size() || m_idToToken[size_t(kBuiltIns[b].id)].empty())) {
            // A built-in fills only a free id, so an entry from the files is not overwritten.
            addToken(kBuiltIns[b].id, kBuiltIns[b].text, kBuiltIns[b].special, true);
            m_added.emplace_back(kBuiltIns[b].text, kBuiltIns[b].id);
        }
    // Longest first, because encode takes the first text that matches; a token that is a prefix of
    // another would otherwise hide the longer one. This follows the built-ins so that they are
    // sorted too.
    std::sort(m_added.begin(), m_added.end(),
              [](const auto &a, const auto &b) { return a.first.size() > b.first.size(); });
}

bool BpeTokenizer::load(const QString &dirPath, QString *error)
{
    const QDir dir(dirPath);
    const QString vocab = dir.filePath(QStringLiteral("vocab.json"));
    const QString merges = dir.filePath(QStringLiteral("merges.txt"));
    // The separate files win over tokenizer.json when both are there. The config may be absent:
    // loadFiles skips it if it does not open.
    if (QFile::exists(vocab) && QFile::exists(merges))
        return loadFiles(vocab, merges, dir.filePath(QStringLiteral("tokenizer_config.json")), error);
    const QString tj = dir.filePath(QStringLiteral("tokenizer.json"));
    if (QFile::exists(tj))
        return loadTokenizerJson(tj, error);
    if (error)
        *error = QStringLiteral("%1: no vocab.json and merges.txt").arg(dirPath);
    return false;
}

bool BpeTokenizer::loadFiles(const QString &vocabJson, const QString &mergesTxt, const QString &tokenizerConfig,
                             QString *error)
{
    auto fail = [&](const QString &why) {
        if (error)
            *error = why;
        return false;
    };
    *this = BpeTokenizer();
    QFile vf(vocabJson);
    if (!vf.open(QIODevice::ReadOnly))
        return fail(QStringLiteral("%1: cannot read").arg(vocabJson));
    const auto vdoc = QJsonDocument::fromJson(vf.readAll());
    if (!vdoc.isObject() || vdoc.object().isEmpty())
        return fail(QStringLiteral("%1: not a vocabulary object").arg(vocabJson));
    // The vocabulary has to come before the merges and the added tokens: addMerge looks its parts
    // up in it, and the id limit depends on its size.
    if (!addVocabulary(vdoc.object(), vocabJson, error))
        return false;
    QFile mf(mergesTxt);
    if (!mf.open(QIODevice::ReadOnly))
        return fail(QStringLiteral("%1: cannot read").arg(mergesTxt));
    const QList<QByteArray> lines = mf.readAll().split('\n');
    for (qsizetype n = 0; n < lines.size(); ++n) {
        QByteArray line = lines[n];
        if (line.endsWith('\r'))
            line.chop(1);
        // Only the version header is skipped, not every line starting with '#', since a merge may
        // begin with that character.
        if (line.isEmpty() || line.startsWith("#version"))
            continue;
        const int sp = line.indexOf(' ');
        // Lines without two non-empty parts are passed over, while a well-formed merge with an
        // unknown part fails the load.
        if (sp <= 0 || sp == line.size() - 1)
            continue;
        if (!addMerge(line.left(sp).toStdString(), line.mid(sp + 1).toStdString(),
                      QStringLiteral("%1 line %2").arg(mergesTxt).arg(n + 1), error))
            return false;
    }
    if (m_merges.empty())
        return fail(QStringLiteral("%1: no merges").arg(mergesTxt));
    QFile cf(tokenizerConfig);
    if (cf.open(QIODevice::ReadOnly)) {
        // A config that does not parse gives an empty object here, so the loop adds nothing and
        // the built-ins fill in.
        const QJsonObject dec =
            QJsonDocument::fromJson(cf.readAll()).object().value(QLatin1String("added_tokens_decoder")).toObject();
        for (auto it = dec.begin(); it != dec.end(); ++it) {
            bool ok = false;
            // The ids are the object's keys, hence text. A key that is not a number is skipped,
            // but a number out of range fails the load in addAddedToken.
            const qlonglong id = it.key().toLongLong(&ok);
            const QJsonObject t = it.value().toObject();
            const std::string content = t.value(QLatin1String("content")).toString().toStdString();
            if (!ok || content.empty())
                continue;
            if (!addAddedToken(QJsonValue(double(id)), content, t.value(QLatin1String("special")).toBool(),
                               tokenizerConfig, error))
                return false;
        }
    }
    // Comes last, because it needs to see which added tokens and ids the files have taken.
    finishLoad();
    return true;
}

bool BpeTokenizer::loadTokenizerJson(const QString &path, QString *error)
{
    *this = BpeTokenizer();
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        if (error)
            *error = QStringLiteral("%1: cannot read").arg(path);
        return false;
    }
    const QJsonObject root = QJsonDocument::fromJson(f.readAll()).object();
    const QJsonObject model = root.value(QLatin1String("model")).toObject();
    const QJsonObject vocab = model.value(QLatin1String("vocab")).toObject();
    const QJsonArray merges = model.value(QLatin1String("merges")).toArray();
    // Unreadable JSON also ends up here, since each missing level yields an empty object or array.
    if (vocab.isEmpty() || merges.isEmpty()) {
        if (error)
            *error = QStringLiteral("%1: no BPE model").arg(path);
        return false;
    }
    if (!addVocabulary(vocab, path, error))
        return false;
    for (const auto &m : merges) {
        std::string left, right;
        // Merges come either as one "left right" string, split at the first space, or as an array
        // of the two parts.
        if (m.isString()) {
            const std::string key = m.toString().toStdString();
            const size_t sp = key.find(' ');
            if (sp == std::string::npos || sp == 0 || sp + 1 == key.size())
                continue;
            left = key.substr(0, sp);
            right = key.substr(sp + 1);
        } else {
            const QJsonArray pair = m.toArray();
            left = pair.at(0).toString().toStdString();
            right = pair.at(1).toString().toStdString();
        }
        if (!addMerge(left, right, path, error))
            return false;
    }
    for (const auto &v : root.value(QLatin1String("added_tokens")).toArray()) {
        const QJsonObject t = v.toObject();
        const std::string content = t.value(QLatin1String("content")).toString().toStdString();
        if (content.empty())
            continue;
        if (!addAddedToken(t.value(QLatin1String("id")), content, t.value(QLatin1String("special")).toBool(), path,
                           error))
            return false;
    }
    finishLoad();
    return true;
}

int BpeTokenizer::tokenId(const QString &token) const
{
    const std::string s = token.toStdString();
    // Added tokens are searched first, so on equal text they win over a vocabulary entry, as they
    // do in encode.
    for (const auto &[text, id] : m_added)
        if (text == s)
            return id;
    auto it = m_vocab.find(s);
    return it == m_vocab.end() ? -1 : it->second;
}

bool BpeTokenizer::isSpecial(int id) const
{
    return id >= 0 && size_t(id) < m_flags.size() && (m_flags[size_t(id)] & 2);
}

void BpeTokenizer::bpe(const std::string &piece, std::vector<int> &out) const
{
    // A piece that is itself a token needs no merging. The piece must already be in the mapped
    // byte alphabet.
    auto whole = m_vocab.find(piece);
    if (whole != m_vocab.end()) {
        out.push_back(whole->second);
        return;
    }
    std::vector<std::string> sym = utf8Chars(piece);
    std::string key;
    // Each round joins the pair of lowest rank. With the ranks "l l" 0, "h e" 1 and "he ll" 2, the
    // piece "hells" goes h e l l s, h e ll s, he ll s, hell s, and stops there if no merge takes
    // the final s.
    while (sym.size() > 1) {
        int best = INT_MAX;
        size_t at = 0;
        for (size_t i = 0; i + 1 < sym.size(); ++i) {
            key.assign(sym[i]).append(1, ' ').append(sym[i + 1]);
            auto it = m_merges.find(key);
            if (it != m_merges.end() && it->second < best) {
                best = it->second;
                at = i;
            }
        }
        // No neighbouring pair has a merge, so the symbols are final.
        if (best == INT_MAX)
            break;
        const std::string a = sym[at], b = sym[at + 1];
        std::vector<std::string> next;
        next.reserve(sym.size());
        for (size_t i = 0; i < sym.size(); ++i) {
            // Every occurrence of the pair is joined in one pass, left to right. The extra step
            // over the right half keeps joins from overlapping: a a a with the pair "a a" becomes
            // aa a.
            if (i + 1 < sym.size() && sym[i] == a && sym[i + 1] == b) {
                next.push_back(a + b);
                ++i;
            } else {
                next.push_back(sym[i]);
            }
        }
        sym.swap(next);
    }
    for (const auto &s : sym) {
        auto it = m_vocab.find(s);
        if (it != m_vocab.end())
            out.push_back(it->second);
        // A symbol outside the vocabulary cannot occur with a complete byte-level
        // vocabulary; it is dropped rather than guessed.
    }
}

void BpeTokenizer::encodeOrdinary(const QString &text, std::vector<int> &out) const
{
    // Composed and decomposed spellings must give the same ids. An e followed by U+0301 becomes
    // the single letter U+00E9; left apart, the mark is no letter and would split the word.
    const QString nfc = text.normalized(QString::NormalizationForm_C);
    // UTF-32 gives one element per code point, so a piece cannot cut a surrogate pair.
    const std::u32string s = nfc.toStdU32String();
    for (const auto &[start, len] : preTokenize(s)) {
        const QByteArray utf8 = QString::fromUcs4(s.data() + start, len).toUtf8();
        std::string mapped;
        // Every byte becomes one character, so a two-byte letter enters bpe as two symbols.
        for (unsigned char b : utf8)
            mapped += m_byteToChar[b];
        bpe(mapped, out);
    }
}

std::vector<int> BpeTokenizer::encode(const QString &text, bool addedTokens) const
{
    std::vector<int> out;
    // Without added tokens, a marker spelled out in the text is encoded like any other characters.
    if (!addedTokens) {
        encodeOrdinary(text, out);
        return out;
    }
    const std::string s = text.toStdString();
    // segment is where the text not yet encoded begins, pos is where a token is being looked for.
    // In "a<think>b" the match at 1 first encodes "a", then adds the id and moves both to 8,
    // leaving "b" for the end.
    size_t pos = 0, segment = 0;
    while (pos < s.size()) {
        bool matched = false;
        for (const auto &[tok, id] : m_added)
            if (s.compare(pos, tok.size(), tok) == 0) {
                // The pending text goes out before the token's id to keep the ids in text order.
                if (pos > segment)
                    encodeOrdinary(QString::fromUtf8(s.data() + segment, qsizetype(pos - segment)), out);
                out.push_back(id);
                // Both loaders skip empty contents, so a match moves pos forward.
                pos += tok.size();
                segment = pos;
                matched = true;
                break;
            }
        // Steps by bytes. A match cannot begin inside a character, because token texts start with
        // a lead byte, so the slices hold whole characters.
        if (!matched)
            ++pos;
    }
    if (segment < s.size())
        encodeOrdinary(QString::fromUtf8(s.data() + segment, qsizetype(s.size() - segment)), out);
    return out;
}

QString BpeTokenizer::decode(const std::vector<int> &ids, bool skipSpecial) const
{
    QByteArray bytes;
    for (int id : ids) {
        // Unknown ids add nothing to the text and raise no error.
        if (id < 0 || size_t(id) >= m_idToToken.size())
            continue;
        const unsigned char flags = m_flags[size_t(id)];
        if ((flags & 2) && skipSpecial)
            continue;
        const std::string &t = m_idToToken[size_t(id)];
        // An added token's text is plain UTF-8, not the mapped alphabet, so it skips the table.
        if (flags & 1) {
            bytes.append(t.data(), qsizetype(t.size()));
            continue;
        }
        const QString chars = QString::fromStdString(t);
        // Undoes the mapping of encodeOrdinary: 288 becomes the space byte again. Characters
        // outside the alphabet are dropped.
        for (char32_t c : chars.toStdU32String()) {
            auto it = m_charToByte.find(uint32_t(c));
            if (it != m_charToByte.end())
                bytes.append(char(it->second));
        }
    }
    // Converted once at the end, as the bytes of one character can be spread over several tokens.
    return QString::fromUtf8(bytes);
}

} // namespace brintovale::qwen3
