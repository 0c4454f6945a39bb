#include "Models/CaptureFailure.h"
