#pragma once
#include <QString>

namespace brintovale {

// Shows files and folders in the desktop's file manager.
class FileReveal {
public:
    // Selects the file in a file-manager window (org.freedesktop.FileManager1
    // ShowItems), else opens the folder that holds it. False when neither worked.
    static bool revealFile(const QString &pathOrURL);
    // Opens a folder, creating it first when it is missing.
    static bool openFolder(const QString &path);
};

} // namespace brintovale
