#pragma once
#include "Platform/Audio/PulseAudioConnection.h"
#include <pulse/pulseaudio.h>

namespace brintovale {

// Under the connection's lock: waits until `op` is done, then drops it. False when
// no operation could be started.
inline bool awaitPulseOperation(PulseAudioConnection &connection, pa_operation *op)
{
    if (!op) return false;
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) connection.wait();
    pa_operation_unref(op);
    return true;
}

} // namespace brintovale
