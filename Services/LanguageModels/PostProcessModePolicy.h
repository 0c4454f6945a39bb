#pragma once
#include <optional>

namespace brintovale {

struct PostProcessModePolicy {
    bool enabled = true;
    std::optional<double> skipShortAudioBelow;
    std::optional<int> skipShortTextBelow;
    bool operator==(const PostProcessModePolicy &) const = default;
};

} // namespace brintovale
