#pragma once
#include <QString>

namespace brintovale {

// A hidden folder beside a model's place that a download or a move fills before its
// content goes into place. The process holds a lock inside it that the kernel drops
// when the process ends, so a folder left by a crash, a kill or a power cut is told
// from one still being filled (by this process or another) and can be removed.
class ModelStagingFolder {
public:
    ModelStagingFolder() = default;
    // Creates <parent>/<prefix><UUID>.staging and holds it; throws std::runtime_error.
    ModelStagingFolder(const QString &parent, const QString &prefix);
    ~ModelStagingFolder(); // removes the folder with everything in it
    ModelStagingFolder(const ModelStagingFolder &) = delete;
    ModelStagingFolder &operator=(const ModelStagingFolder &) = delete;

    const QString &path() const { return m_path; }

    // Removes the staging folders below root that no live process holds; answers how many.
    static int removeStale(const QString &root);
    static bool isStagingName(const QString &name);

private:
    QString m_path;
    int m_lockFD = -1;
};

} // namespace brintovale
