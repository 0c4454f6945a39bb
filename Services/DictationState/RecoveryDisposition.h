#pragma once

namespace brintovale {

// How urgently a retained recovery is surfaced.
enum class RecoveryDisposition { background, attention };

} // namespace brintovale
