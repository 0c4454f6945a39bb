/*
 * Finds when each word of a known text is spoken in a clip. The text is cut into units, and one
 * prompt is built holding the audio's rows followed by each unit's tokens and two timestamp
 * tokens. A single decoder pass runs over it, and a classifier picks a time class at each
 * timestamp token. Those times may run backwards, so they are repaired into a non-decreasing
 * sequence before being paired up as start and end. An aligner comes from load(), which fixes the
 * class count and time step that the later calls rely on.
 */
#include "Platform/SpeechModels/Qwen3/Qwen3ForcedAligner.h"

#include "Platform/SpeechModels/Qwen3/LoadGuard.h"
#include "Platform/SpeechModels/Qwen3/Qwen3AsrModel.h"
#include "Platform/SpeechModels/Compute/ThreadPool.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace brintovale::qwen3 {

namespace {

bool isCjkIdeograph(char32_t c)
{
    return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x20000 && c <= 0x2A6DF)
           || (c >= 0x2A700 && c <= 0x2B73F) || (c >= 0x2B740 && c <= 0x2B81F) || (c >= 0x2B820 && c <= 0x2CEAF)
           || (c >= 0xF900 && c <= 0xFAFF);
}

// Kana and Hangul are split per character only for Japanese and Korean; under another language
// keepsInWord() accepts them as letters and they join the current word.
bool isKana(char32_t c) { return (c >= 0x3040 && c <= 0x30FF) || (c >= 0x31F0 && c <= 0x31FF) || (c >= 0xFF66 && c <= 0xFF9F); }

bool isHangul(char32_t c) { return (c >= 0xAC00 && c <= 0xD7AF) || (c >= 0x1100 && c <= 0x11FF) || (c >= 0x3130 && c <= 0x318F); }

bool keepsInWord(char32_t c)
{
    // Apostrophes are punctuation by category, so without this test "don't" would become "dont".
    if (c == U'\'' || c == U'\u2019')
        return true;
    switch (QChar::category(c)) {
    case QChar::Letter_Uppercase:
    case QChar::Letter_Lowercase:
    case QChar::Letter_Titlecase:
    case QChar::Letter_Modifier:
    case QChar::Letter_Other:
    case QChar::Number_DecimalDigit:
    case QChar::Number_Letter:
    case QChar::Number_Other:
    case QChar::Mark_NonSpacing:
    case QChar::Mark_SpacingCombining:
    case QChar::Mark_Enclosing: return true;
    default: return false;
    }
}

} // namespace

Qwen3ForcedAligner::Qwen3ForcedAligner() : m_pool(&compute::ThreadPool::shared()) {}
Qwen3ForcedAligner::~Qwen3ForcedAligner() = default;

std::unique_ptr<Qwen3ForcedAligner> Qwen3ForcedAligner::load(const QString &dir, QString *error,
                                                            const std::function<void(double, const QString &)> &progress)
{
    return guardedLoad<Qwen3ForcedAligner>(dir, error, [&]() -> std::unique_ptr<Qwen3ForcedAligner> {
        std::unique_ptr<Qwen3ForcedAligner> a(new Qwen3ForcedAligner);
        if (progress)
            progress(0.0, QStringLiteral("Loading tokenizer..."));
        // error is handed on, so a failure here or in the model load leaves its own message; the
        // messages set below are for models that load but cannot align.
        if (!a->m_tokenizer.load(dir, error))
            return nullptr;
        a->m_model = Qwen3AsrModel::load(dir, error, progress);
        if (!a->m_model)
            return nullptr;
        const auto &c = a->m_model->config();
        if (!c.forcedAligner) {
            if (error)
                *error = QStringLiteral("%1 holds a recognition model, not a forced aligner").arg(dir);
            return nullptr;
        }
        // Bounded by the head's rows because rawTimestamps() searches this many logits in a row of
        // that length; a larger count would read past it. A count of zero or less means the whole
        // row.
        a->m_classes = c.classifyNum > 0 ? std::min(c.classifyNum, a->m_model->headRows()) : a->m_model->headRows();
        // Class indices are multiplied by this step, so zero would put every time at 0 and make
        // maxSeconds() 0.
        if (c.timestampSegmentTimeMs <= 0) {
            if (error)
                *error = QStringLiteral("%1: timestamp_segment_time must be positive").arg(dir);
            return nullptr;
        }
        a->m_mel = LogMelSpectrogram(c.audio.melBins);
        if (progress)
            progress(1.0, QStringLiteral("Ready"));
        return a;
    });
}

double Qwen3ForcedAligner::maxSeconds() const
{
    // Classes count from 0, so the last one marks the longest time that can be expressed: 1000
    // classes of 80 ms reach 999 * 80 / 1000 = 79.92 s.
    return double(m_classes - 1) * m_model->config().timestampSegmentTimeMs / 1000.0;
}

// Splits at whitespace and around each ideograph. "a-b c" gives "ab" and "c", and text of
// punctuation alone gives an empty list.
QStringList Qwen3ForcedAligner::wordUnits(const QString &text, const QString &language)
{
    const QString lang = language.trimmed().toLower();
    const bool characterUnits = lang == QLatin1String("japanese") || lang == QLatin1String("korean");
    QStringList units;
    QString current;
    auto flush = [&] {
        if (!current.isEmpty())
            units << current;
        current.clear();
    };
    // NFC joins a letter and its combining mark where a composed form exists, and conjoining jamo
    // into one syllable, which then counts as one Korean unit. UCS-4 keeps characters beyond
    // 0xFFFF whole for the range tests.
    for (char32_t c : text.normalized(QString::NormalizationForm_C).toUcs4()) {
        if (QChar::isSpace(c)) {
            flush();
        } else if (isCjkIdeograph(c) || (characterUnits && (isKana(c) || isHangul(c)))) {
            flush();
            units << QString::fromUcs4(&c, 1);
        } else if (keepsInWord(c)) {
            current += QString::fromUcs4(&c, 1);
        }
        // Anything else (punctuation, symbols) is dropped without splitting the word.
    }
    flush();
    return units;
}

// Keeps the longest non-decreasing subsequence and refills the rest from its kept neighbours; the
// length never changes. {100, 900, 200, 300} keeps 100, 200 and 300, and the 900 becomes 100.
std::vector<double> Qwen3ForcedAligner::repairTimestamps(const std::vector<double> &v)
{
    const int n = int(v.size());
    if (n < 2)
        return v;
    // Longest non-decreasing subsequence (patience method with predecessor links);
    // ties keep the earliest-ending choice so the first values stay when equal.
    std::vector<int> tailIndex, prev(size_t(n), -1);
    for (int i = 0; i < n; ++i) {
        // tailIndex[k] is the index of the smallest value ending a subsequence of length k + 1, so
        // the values it points to are sorted and can be searched. The upper bound lets an equal
        // value extend a run instead of replacing its tail.
        auto it = std::upper_bound(tailIndex.begin(), tailIndex.end(), v[size_t(i)],
                                   [&](double x, int idx) { return x < v[size_t(idx)]; });
        const int pos = int(it - tailIndex.begin());
        if (pos > 0)
            prev[size_t(i)] = tailIndex[size_t(pos - 1)];
        if (it == tailIndex.end())
            tailIndex.push_back(i);
        else
            *it = i;
    }
    std::vector<bool> kept(size_t(n), false);
    // The first element of the subsequence has predecessor -1, which ends the walk.
    for (int i = tailIndex.back(); i >= 0; i = prev[size_t(i)])
        kept[size_t(i)] = true;

    std::vector<double> out = v;
    for (int i = 0; i < n;) {
        if (kept[size_t(i)]) {
            ++i;
            continue;
        }
        int j = i;
        while (j + 1 < n && !kept[size_t(j + 1)])
            ++j;
        const int left = i - 1, right = j + 1; // kept neighbours, when in range
        // The run is maximal and at least one value is kept, so at least one neighbour exists.
        const bool hasLeft = left >= 0, hasRight = right < n;
        // A run at either end copies its only neighbour. One or two values snap to the nearer
        // side, a tie going left. Longer runs are spaced evenly: three values between 100 and 500
        // become 200, 300 and 400.
        for (int k = i; k <= j; ++k) {
            if (!hasLeft)
                out[size_t(k)] = v[size_t(right)];
            else if (!hasRight)
                out[size_t(k)] = v[size_t(left)];
            else if (j - i + 1 <= 2)
                out[size_t(k)] = (k - left <= right - k) ? v[size_t(left)] : v[size_t(right)];
            else
                out[size_t(k)] = v[size_t(left)]
                                 + (v[size_t(right)] - v[size_t(left)]) * double(k - left) / double(right - left);
        }
        i = j + 1;
    }
    return out;
}

// Two audio rows and one unit give: start, audio, audio, end, the unit's tokens, timestamp,
// timestamp. rawTimestamps() depends on this order to find its rows.
std::vector<int> Qwen3ForcedAligner::buildInput(int audioTokens, const QStringList &units) const
{
    const auto &c = m_model->config();
    std::vector<int> ids = {c.audioStartTokenId};
    ids.insert(ids.end(), size_t(std::max(0, audioTokens)), c.audioTokenId);
    ids.push_back(c.audioEndTokenId);
    for (const QString &u : units) {
        // Units are user text: an added-token string in it stays plain text.
        const auto t = m_tokenizer.encode(u, false);
        ids.insert(ids.end(), t.begin(), t.end());
        ids.push_back(c.timestampTokenId);
        ids.push_back(c.timestampTokenId);
    }
    return ids;
}

// Returns two times in milliseconds per unit, in unit order and not yet repaired, or nothing when
// there is no input or no full frame. The lock is held for the whole pass.
std::vector<int> Qwen3ForcedAligner::rawTimestamps(const float *samples, int count, const QStringList &units)
{
    std::lock_guard lock(m_mutex);
    if (!samples || count <= 0 || units.isEmpty())
        return {};
    const auto &c = m_model->config();
    const int H = c.text.hidden;
    std::vector<float> audio(samples, samples + count);
    float peak = 0;
    for (float s : audio)
        peak = std::max(peak, std::abs(s));
    // Only a clip that peaks above full scale is rescaled, and as a whole: with a peak of 2.0
    // every sample is halved.
    if (peak > 1.0f)
        for (float &s : audio)
            s = std::clamp(s / peak, -1.0f, 1.0f);
    const int frames = LogMelSpectrogram::frameCount(count);
    if (frames <= 0)
        return {};
    const auto mel = m_mel.compute(audio.data(), count, m_pool);
    const auto encoded = m_model->encodeAudio(*m_pool, mel.data(), frames);
    const int audioRows = m_model->audioTokenCount(frames);
    const auto ids = buildInput(audioRows, units);
    const int T = int(ids.size());

    std::vector<float> x(size_t(T) * H);
    size_t row = 0;
    for (int i = 0; i < T; ++i) {
        // Audio placeholders take the encoder's rows in order, and other tokens their embedding.
        // The row bound keeps the copy inside the encoder's output.
        if (ids[size_t(i)] == c.audioTokenId && row < size_t(audioRows))
            std::memcpy(x.data() + size_t(i) * H, encoded.data() + row++ * size_t(H), size_t(H) * 4);
        else
            m_model->embedToken(ids[size_t(i)], x.data() + size_t(i) * H);
    }
    // Nothing is generated after the prompt, so the cache needs exactly T positions.
    auto cache = m_model->newCache(T);
    std::vector<float> hidden(size_t(T) * H);
    m_model->decode(*m_pool, cache, x.data(), T, hidden.data());

    // Only the <timestamp> rows go through the classifier.
    std::vector<int> positions;
    // Skips the start token, the audio and the end token: with 3 audio rows the text begins at
    // index 5.
    for (int i = 1 + audioRows + 1; i < T; ++i)
        if (ids[size_t(i)] == c.timestampTokenId)
            positions.push_back(i);
    std::vector<float> picked(positions.size() * size_t(H));
    for (size_t p = 0; p < positions.size(); ++p)
        std::memcpy(picked.data() + p * H, hidden.data() + size_t(positions[p]) * H, size_t(H) * 4);
    const int rows = m_model->headRows();
    std::vector<float> logits(positions.size() * size_t(rows));
    m_model->head(*m_pool, picked.data(), int(positions.size()), logits.data());
    std::vector<int> out;
    out.reserve(positions.size());
    for (size_t p = 0; p < positions.size(); ++p) {
        const float *l = logits.data() + p * size_t(rows);
        // The search stops at m_classes even if the head's row is longer. The first of equal
        // scores wins; class 12 with an 80 ms step gives 960 ms.
        out.push_back(int(std::max_element(l, l + m_classes) - l) * c.timestampSegmentTimeMs);
    }
    return out;
}

std::vector<TimedUnit> Qwen3ForcedAligner::align(const float *samples, int count, const QString &text,
                                                 const QString &language)
{
    const QStringList units = wordUnits(text, language);
    if (units.isEmpty() || count <= 0)
        return {};
    const double duration = double(count) / LogMelSpectrogram::kSampleRate;
    // A longer clip could hold words later than the last class can express, so it gets no result
    // at all.
    if (duration > maxSeconds())
        return {};
    const auto raw = rawTimestamps(samples, count, units);
    // An empty or short result would make the 2 * i + 1 lookups below run out of range.
    if (raw.size() != size_t(units.size()) * 2)
        return {};
    std::vector<double> ms(raw.begin(), raw.end());
    // Starts and ends are repaired as one sequence, so no unit ends before it starts or starts
    // before the previous one ends. The clamp and rounding below preserve that order.
    ms = repairTimestamps(ms);
    std::vector<TimedUnit> out;
    out.reserve(size_t(units.size()));
    auto seconds = [duration](double v) {
        // A class beyond the audio cannot be right; keep every time inside it.
        return std::round(std::clamp(v / 1000.0, 0.0, duration) * 1000.0) / 1000.0;
    };
    for (qsizetype i = 0; i < units.size(); ++i)
        out.push_back({units[i], seconds(ms[size_t(2 * i)]), seconds(ms[size_t(2 * i + 1)])});
    return out;
}

} // namespace brintovale::qwen3
