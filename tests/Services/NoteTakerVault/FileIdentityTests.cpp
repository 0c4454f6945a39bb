#include "VaultFixtures.h"

#include "Services/NoteTaker/Vault/MeetingAudioFileIdentity.h"
#include "Services/NoteTaker/Vault/NoteTakerVaultFailure.h"

#include <QThread>

using namespace brintovale;
using namespace brintovale::test;
using Identity = MeetingAudioFileIdentity;

TEST(MeetingAudioFileIdentity, CapturesTheChainAndNoticesReplacement)
{
    const QString vault = physicalTempDir(QStringLiteral("identity"));
    const QString file = writeVaultFile(vault + "/meeting/audio/microphone/0001.caf", "audio");
    const Identity identity = Identity::capture(file, vault, false);
    ASSERT_EQ(identity.members.size(), 5u);
    EXPECT_EQ(identity.members.back().size, 5);
    for (size_t i = 0; i + 1 < identity.members.size(); ++i)
        EXPECT_EQ(identity.members[i].size, 0) << i;
    EXPECT_EQ(Identity::capture(vault, vault, true).members.size(), 1u);

    // Rewritten in place, replaced by rename, or touched: never equal again.
    QThread::msleep(10);
    writeVaultFile(file, "AUDIO");
    EXPECT_FALSE(Identity::capture(file, vault, false) == identity);
    const Identity before = Identity::capture(file, vault, false);
    writeVaultFile(vault + "/other.caf", "AUDIO");
    ASSERT_EQ(::rename(QFile::encodeName(vault + "/other.caf").constData(), QFile::encodeName(file).constData()), 0);
    EXPECT_NE(Identity::capture(file, vault, false).members.back().inode, before.members.back().inode);
}

TEST(MeetingAudioFileIdentity, ParentsMustStayTheSameFolders)
{
    const QString vault = physicalTempDir(QStringLiteral("identity-parents"));
    const QString transcript = writeVaultFile(vault + "/meeting/transcript.md", "t");
    writeVaultFile(vault + "/meeting/audio/x.caf", "x");
    const Identity identity = Identity::capture(transcript, vault, false);
    EXPECT_NO_THROW(identity.validateParents(vault + "/meeting/note.md"));
    writeVaultFile(vault + "/meeting/new-file", "n"); // other files come and go freely
    EXPECT_NO_THROW(identity.validateParents(vault + "/meeting/note.md"));
    EXPECT_VAULT_FAILURE(identity.validateParents(vault + "/meeting/audio/x.caf"), externalChange);
    EXPECT_VAULT_FAILURE(Identity::capture(vault, vault, true).validateParents(vault + "/x"), externalChange);

    // The meeting folder moved away and another put in its place.
    QDir().rename(vault + "/meeting", vault + "/moved");
    QDir().mkpath(vault + "/meeting");
    EXPECT_VAULT_FAILURE(identity.validateParents(vault + "/meeting/note.md"), externalChange);
    // ... or a link to the moved one: the path check speaks first.
    QDir(vault + "/meeting").removeRecursively();
    makeLink(vault + "/moved", vault + "/meeting");
    EXPECT_VAULT_FAILURE(identity.validateParents(vault + "/meeting/note.md"), symbolicLink);
}
