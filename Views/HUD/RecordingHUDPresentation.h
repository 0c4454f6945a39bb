#pragma once
#include "Models/DictationMode.h"
#include "Models/HUDPosition.h"
#include "Models/LoadingStyle.h"
#include "Views/HUD/HUDState.h"

#include <QLocale>
#include <QRectF>
#include <QSizeF>
#include <QString>
#include <functional>
#include <optional>
#include <vector>

namespace brintovale {

class RecordingHUDModel;

enum class HUDTextWeight { medium, semibold };

// The side island's mode glyph: a line icon, a named image, or the languages glyph.
struct RecordingHUDSideModeIndicator {
    enum class Kind { system, asset, languages };
    Kind kind = Kind::system;
    QString name;

    static RecordingHUDSideModeIndicator system(QString name) { return {Kind::system, std::move(name)}; }
    static RecordingHUDSideModeIndicator asset(QString name) { return {Kind::asset, std::move(name)}; }
    static RecordingHUDSideModeIndicator languages() { return {Kind::languages, {}}; }
    static RecordingHUDSideModeIndicator agent(const QString &identifier);
    friend bool operator==(const RecordingHUDSideModeIndicator &, const RecordingHUDSideModeIndicator &) = default;
};

enum class RecordingHUDDurationUrgency { normal, warning, ending };
RecordingHUDDurationUrgency durationUrgency(int remainingSeconds, std::optional<int> countdownSeconds);

namespace RecordingHUDSideIslandGeometry {
enum class RoundedEdge { leading, trailing };
std::optional<RoundedEdge> roundedEdgeFromRaw(const QString &raw);
// How far the side island's panel reaches past its screen edge: -2 unless another
// screen continues beyond that edge (over a strip of positive area), 0 then.
double screenEdgeInset(const QRectF &screenFrame, const std::vector<QRectF> &otherScreenFrames, HUDPosition position);
} // namespace RecordingHUDSideIslandGeometry

namespace HUDLayoutPolicy {
// The side island slides out before its panel may go.
inline bool defersOrderOut(HUDPosition position) { return position == HUDPosition::left || position == HUDPosition::right; }
} // namespace HUDLayoutPolicy

// The pure rules of the HUD's texts, glyphs and shell sizes.
namespace RecordingHUDPresentation {

using TextMeasurer = std::function<double(const QString &text, double size, HUDTextWeight weight)>;

struct Input {
    HUDState state;
    DictationMode mode = DictationMode::dictate;
    HUDPosition position = HUDPosition::bottom;
    std::optional<int> countdownSeconds;
    bool hasRetryAction = false;
    bool isRetrying = false;
    LoadingStyle loadingStyle = LoadingStyle::pixelScan;
    bool agentModeEnabled = false;
    QString defaultAgentIdentifier = QStringLiteral("auto");
    QString aiProvider;
    std::optional<QString> preferredLanguage;
    std::optional<QString> temporaryLanguage;
    std::optional<QString> targetLanguage;
    QLocale currentLocale;
    double recordingElapsedSeconds = 0;
    double recordingDurationLimitSeconds = 600;
    QString preparingText;
    QString cancelledText;
    QString emptyResultText;
    QString retryText;
    QString assistantTitle;
    std::function<QString(const QString &caption, int count)> successCaption;
    std::function<QString(int seconds)> countdownCaption;
    TextMeasurer measureTextWidth;
};

// The preferences an Input is built from (the application's shared groups, or a
// test's values).
struct InputSources {
    LoadingStyle loadingStyle = LoadingStyle::pixelScan;
    bool agentModeEnabled = false;
    QString defaultAgentIdentifier = QStringLiteral("auto");
    QString aiProvider;
    QString appLanguage = QStringLiteral("zh");
    QLocale locale;
    TextMeasurer measure;
};

Input makeInput(const RecordingHUDModel &model, bool isRetrying, const std::optional<QString> &temporaryLanguage,
                const InputSources &sources);

// The localised texts in the given interface language.
QString render(const QString &key, const QStringList &args, const QString &language);
QString successCaption(const QString &caption, int count, const QString &language);
QString countdownCaption(int seconds, const QString &language);

QString countdownText(int seconds, const std::optional<QString> &preferredLanguage);
QString languageDisplayName(const QString &code, const QLocale &locale);
QString agentDisplayName(const QString &identifier);
std::optional<RecordingHUDSideModeIndicator> sideRecordingModeIndicator(const Input &input);
std::optional<QString> modeTooltipLabel(const Input &input);
double loadingWidth(LoadingStyle style);
QSizeF initialCapsuleSize(const Input &input);
QSizeF defaultCapsuleSize(const Input &input);
QString streamingSubtitleLine(const QString &text);

// measuredHUDTextWidth: one line in the system font, rounded up to a whole point.
double measuredHUDTextWidth(const QString &text, double size, HUDTextWeight weight);

} // namespace RecordingHUDPresentation

} // namespace brintovale
