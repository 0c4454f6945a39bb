#pragma once

namespace brintovale {

// Why a request was refused without running: a run for the same recording is
// active (duplicate), or another recording's run is (busy).
enum class DictationIgnoredReason { duplicate, busy };

} // namespace brintovale
