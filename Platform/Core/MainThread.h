#pragma once
#include <functional>

namespace brintovale {

// Posts fn to the Qt main thread's event loop. Never runs it inline, so callers
// on the main thread see it run after they return. Without an application
// object (early start-up, some tools) fn runs at once on the calling thread.
void runOnMain(std::function<void()> fn);

// Runs fn on the main thread and waits for it; inline when already there.
void runOnMainBlocking(const std::function<void()> &fn);

bool isMainThread();

// Debug builds abort when called off the main thread.
void assertMainThread();

} // namespace brintovale
