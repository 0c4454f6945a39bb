#pragma once

// Registers the health-check window's and contact page's QML and their English
// texts (once is enough; repeats are harmless).
void initDiagnosticsViewResources();
