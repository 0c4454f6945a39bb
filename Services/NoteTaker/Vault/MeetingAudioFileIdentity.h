#pragma once
#include <QHash>
#include <QString>
#include <vector>

namespace brintovale {

// A stat fingerprint of one file or folder inside a vault together with every folder
// between a chosen root and that item: a later capture that differs means the item
// (or a folder on its way) was edited, replaced or moved behind our back.
class MeetingAudioFileIdentity {
public:
    struct Member {
        QString path;
        quint64 device = 0;
        quint64 inode = 0;
        qint64 size = 0;
        qint64 modifiedSeconds = 0;
        qint64 modifiedNanos = 0;
        qint64 changedSeconds = 0;
        qint64 changedNanos = 0;
        bool operator==(const Member &) const = default;
    };

    QString root;
    std::vector<Member> members;

    static MeetingAudioFileIdentity capture(const QString &url, const QString &root, bool directory);
    // Succeeds only when the folder holding url is the folder that held the captured
    // item and every folder from root down to it is still the same folder.
    void validateParents(const QString &url) const;

    bool operator==(const MeetingAudioFileIdentity &) const = default;
};

size_t qHash(const MeetingAudioFileIdentity::Member &m, size_t seed = 0);
size_t qHash(const MeetingAudioFileIdentity &identity, size_t seed = 0);

} // namespace brintovale
