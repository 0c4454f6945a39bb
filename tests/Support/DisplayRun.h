#pragma once
#include <QProcessEnvironment>
#include <gtest/gtest.h>

namespace brintovale::test {

// Live X tests re-run themselves on the test X server, since the test main
// picks the Qt platform (offscreen) before any test starts. The outer run
// checks the display and calls rerunOnTestDisplay(); the inner run, started
// with DISPLAY, QT_QPA_PLATFORM=xcb and a marker set, does the real work.
bool isDisplayRun();

// The display from scripts/test-services.d (empty when there is none).
QString testDisplay();

// Runs the current test alone on the test display and reports whether it
// passed; its output goes to this process's output. extraEnv is added on top.
::testing::AssertionResult rerunOnTestDisplay(int timeoutMs, const QProcessEnvironment &extraEnv = {});

} // namespace brintovale::test
