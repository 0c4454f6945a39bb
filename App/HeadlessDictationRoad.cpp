#include "App/AppDelegate.h"
#include "App/PermissionManager.h"
#include "Platform/Permissions/PermissionProbe.h"

namespace brintovale {

// A self-check that dictates a file runs without the launch that builds the services.
// It gets the road a dictation takes (recorder, rounds, the recovery list and history,
// the vocabulary) and nothing that listens, polls, registers keys or shows a window;
// the session, forwarder and projection are built on first use as in a normal run.
void AppDelegate::buildHeadlessDictationRoad()
{
    if (m_launched || m_recorder)
        return;
    m_permissions = std::make_unique<PermissionManager>(PermissionProbe::system(), false);
    buildRecorder();
    buildForegroundRounds();
    m_services.history = LaterServices::wireHistory(*this);
    m_services.vocabulary = LaterServices::wireVocabulary(*this);
}

} // namespace brintovale
