#pragma once
#include <QString>

class QJsonObject;
class QJsonValue;
#include <string>
#include <unordered_map>
#include <vector>

namespace brintovale::qwen3 {

// The byte-level BPE of the Qwen3 vocabulary: NFC, the Qwen2 pre-tokenizer
// pattern, GPT-2 byte-to-character mapping, merges by rank, plus the added
// tokens (split out before everything else when allowed).
class BpeTokenizer {
public:
    // Reads vocab.json + merges.txt (+ tokenizer_config.json when present), or a
    // single tokenizer.json, from dir. Added tokens the ASR prompt needs are
    // built in when the folder does not list them.
    bool load(const QString &dir, QString *error);
    bool loadFiles(const QString &vocabJson, const QString &mergesTxt, const QString &tokenizerConfig, QString *error);
    bool loadTokenizerJson(const QString &path, QString *error);

    // Encodes text. With addedTokens, literal added-token strings such as
    // "<|im_start|>" become their ids; without, they are ordinary text.
    std::vector<int> encode(const QString &text, bool addedTokens = false) const;
    // Decodes ids to text; special added tokens are dropped when skipSpecial.
    QString decode(const std::vector<int> &ids, bool skipSpecial = true) const;

    int tokenId(const QString &token) const; // -1 when unknown
    bool isSpecial(int id) const;
    int vocabSize() const { return int(m_idToToken.size()); }

private:
    void addToken(int id, const std::string &text, bool special, bool added);
    bool addVocabulary(const QJsonObject &vocab, const QString &file, QString *error);
    bool addMerge(const std::string &left, const std::string &right, const QString &where, QString *error);
    bool addAddedToken(const QJsonValue &id, const std::string &content, bool special, const QString &file,
                       QString *error);
    void finishLoad();
    void bpe(const std::string &piece, std::vector<int> &out) const;
    void encodeOrdinary(const QString &text, std::vector<int> &out) const;

    std::unordered_map<std::string, int> m_vocab;   // byte-mapped string -> id
    std::unordered_map<std::string, int> m_merges;  // "a b" -> rank
    std::vector<std::string> m_idToToken;           // id -> byte-mapped string (or added text)
    std::vector<unsigned char> m_flags;             // 1 = added, 2 = special
    std::vector<std::pair<std::string, int>> m_added; // longest first
    std::string m_byteToChar[256];
    std::unordered_map<uint32_t, unsigned char> m_charToByte;
};

} // namespace brintovale::qwen3
