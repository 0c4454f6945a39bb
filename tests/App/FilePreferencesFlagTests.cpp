// The file-transcription page's settings view and the main window's back button share
// one flag: a change on either side shows on the other.
#include "App/WireFileTranscriptionPage.h"
#include "Views/FileTranscription/FileTranscriptionViewModel.h"
#include "Views/MainWindow/MainWindowViewModel.h"
#include "Views/MainWindow/SidebarItem.h"

#include <gtest/gtest.h>

using namespace brintovale;

TEST(FilePreferencesFlag, thePageAndTheWindowFollowEachOther)
{
    MainWindowViewModel window({});
    window.select(SidebarItem::fileTranscription);
    FileTranscriptionViewModel page(nullptr, {});
    followFilePreferencesFlag(window, page);
    EXPECT_FALSE(window.backVisible());

    page.setSettingsTab(1);
    page.showModelSettings(); // "查看模型"
    EXPECT_TRUE(window.isShowingFilePreferences());
    EXPECT_TRUE(window.backVisible()) << "the back button leads out of the settings view";
    EXPECT_EQ(page.settingsTab(), 0);

    window.back();
    EXPECT_FALSE(page.showingSettings());

    page.setShowingSettings(true);
    window.select(SidebarItem::general);
    EXPECT_FALSE(page.showingSettings()) << "another page resets the flag";
}
