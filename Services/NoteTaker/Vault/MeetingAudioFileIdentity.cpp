#include "Services/NoteTaker/Vault/MeetingAudioFileIdentity.h"

#include "Services/NoteTaker/Vault/NoteTakerLegacyEvidenceReader.h"
#include "Services/NoteTaker/Vault/NoteTakerPathText.h"
#include "Services/NoteTaker/Vault/NoteTakerVaultFailure.h"

#include <QHashFunctions>
#include <sys/stat.h>

namespace brintovale {

using namespace notetaker;

MeetingAudioFileIdentity MeetingAudioFileIdentity::capture(const QString &url, const QString &root, bool directory)
{
    NoteTakerLegacyEvidenceReader::validatePath(url, root, directory);
    QStringList chain{trimmedPath(root)};
    QString current = trimmedPath(root);
    for (const QString &piece : trimmedPath(url).mid(trimmedPath(root).size()).split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        current = joined(current, piece);
        chain.append(current);
    }
    MeetingAudioFileIdentity identity;
    identity.root = root;
    for (const QString &level : chain) {
        struct stat st {};
        if (::lstat(nativePath(level).constData(), &st) != 0)
            NoteTakerVaultFailure::throwErrno();
        Member m;
        m.path = level;
        m.device = quint64(st.st_dev);
        m.inode = quint64(st.st_ino);
        if (S_ISREG(st.st_mode)) {
            m.size = st.st_size;
            m.modifiedSeconds = st.st_mtim.tv_sec;
            m.modifiedNanos = st.st_mtim.tv_nsec;
            m.changedSeconds = st.st_ctim.tv_sec;
            m.changedNanos = st.st_ctim.tv_nsec;
        }
        identity.members.push_back(m);
    }
    return identity;
}

void MeetingAudioFileIdentity::validateParents(const QString &url) const
{
    if (members.size() < 2)
        throw NoteTakerVaultFailure::externalChange();
    const QString folder = parentPath(url);
    const Member &lastParent = members[members.size() - 2];
    if (folder != lastParent.path)
        throw NoteTakerVaultFailure::externalChange();
    const MeetingAudioFileIdentity fresh = capture(folder, root, true);
    if (fresh.members.size() != members.size() - 1
        || !std::equal(fresh.members.begin(), fresh.members.end(), members.begin()))
        throw NoteTakerVaultFailure::externalChange();
}

size_t qHash(const MeetingAudioFileIdentity::Member &m, size_t seed)
{
    return qHashMulti(seed, m.path, m.device, m.inode, m.size, m.modifiedSeconds, m.modifiedNanos, m.changedSeconds,
                      m.changedNanos);
}

size_t qHash(const MeetingAudioFileIdentity &identity, size_t seed)
{
    seed = qHashMulti(seed, identity.root, identity.members.size());
    for (const auto &m : identity.members)
        seed = qHash(m, seed);
    return seed;
}

} // namespace brintovale
