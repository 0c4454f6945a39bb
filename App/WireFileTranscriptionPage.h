#pragma once

namespace brintovale {

class FileTranscriptionViewModel;
class MainWindowViewModel;

// Which of the file-transcription page's two views shows is the main window's flag (its
// back button leaves the settings view); the page's own flag and the window's follow
// each other from the moment the page is made.
void followFilePreferencesFlag(MainWindowViewModel &window, FileTranscriptionViewModel &page);

} // namespace brintovale
