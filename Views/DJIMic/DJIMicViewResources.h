#pragma once

// Loads the DJI Mic page's QML and its English texts (once).
void initDJIMicViewResources();
