#include "App/WireFileTranscriptionPage.h"

#include "Views/FileTranscription/FileTranscriptionViewModel.h"
#include "Views/MainWindow/MainWindowViewModel.h"

namespace brintovale {

void followFilePreferencesFlag(MainWindowViewModel &window, FileTranscriptionViewModel &page)
{
    page.setShowingSettings(window.isShowingFilePreferences());
    // Both setters ignore an unchanged value, so the echo of each change stops at once.
    QObject::connect(&page, &FileTranscriptionViewModel::settingsChanged, &window,
                     [&window, &page] { window.setShowingFilePreferences(page.showingSettings()); });
    QObject::connect(&window, &MainWindowViewModel::backChanged, &page,
                     [&window, &page] { page.setShowingSettings(window.isShowingFilePreferences()); });
}

} // namespace brintovale
