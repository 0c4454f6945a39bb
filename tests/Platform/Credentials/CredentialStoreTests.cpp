#include <gtest/gtest.h>

#include "Platform/Credentials/InMemoryCredentialStore.h"
#include "Platform/Credentials/SecretServiceCredentialStore.h"
#include "Platform/LoginItem/XdgAutostartLoginItem.h"
#include "tests/Support/TestSupport.h"

#include <QFile>
#include <QUuid>

using namespace brintovale;

// The real Secret Service on the session bus (an unlocked gnome-keyring in CI).
TEST(SecretServiceCredentialStore, StoresReadsAndRemovesForReal)
{
    SecretServiceCredentialStore store(QStringLiteral("com.brintovale.test"));
    BRINTOVALE_REQUIRE_SERVICE("Secret Service keyring", store.isReachable());
    const QString item = QStringLiteral("test-") + QUuid::createUuid().toString(QUuid::WithoutBraces);
    EXPECT_EQ(store.read(item).status, CredentialStatus::notFound);
    ASSERT_TRUE(store.write(item, QStringLiteral("sk-测试-1")).ok());
    EXPECT_EQ(store.read(item).value, QStringLiteral("sk-测试-1"));
    ASSERT_TRUE(store.write(item, QStringLiteral("sk-2")).ok()); // replaces, no duplicate item
    EXPECT_EQ(store.read(item).value, QStringLiteral("sk-2"));
    // Another schema does not see the item.
    EXPECT_EQ(SecretServiceCredentialStore(QStringLiteral("com.brintovale.other")).read(item).status,
              CredentialStatus::notFound);
    ASSERT_TRUE(store.remove(item).ok());
    EXPECT_EQ(store.read(item).status, CredentialStatus::notFound);
    EXPECT_TRUE(store.remove(item).ok());
}

TEST(InMemoryCredentialStore, FailureInjection)
{
    InMemoryCredentialStore store;
    store.failWrites(QStringLiteral("a"));
    EXPECT_EQ(store.write(QStringLiteral("a"), QStringLiteral("v")).status, CredentialStatus::failed);
    EXPECT_TRUE(store.write(QStringLiteral("b"), QStringLiteral("v")).ok());
    store.setUnavailable(true);
    EXPECT_FALSE(store.read(QStringLiteral("b")).answered());
    store.clearFailures();
    EXPECT_TRUE(store.read(QStringLiteral("b")).present());
}

TEST(XdgAutostartLoginItem, DesktopFileAppearsAndDisappears)
{
    XdgAutostartLoginItem item(QStringLiteral("/opt/Brint ovale/bin/Brintovale"));
    const QString path = XdgAutostartLoginItem::desktopFilePath();
    ASSERT_TRUE(path.startsWith(qEnvironmentVariable("XDG_CONFIG_HOME")));
    EXPECT_EQ(item.status(), LoginItemStatus::notRegistered);
    QString error;
    ASSERT_TRUE(item.registerItem(&error)) << error.toStdString();
    EXPECT_EQ(item.status(), LoginItemStatus::enabled);
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QString content = QString::fromUtf8(f.readAll());
    f.close();
    EXPECT_TRUE(content.contains(QStringLiteral("Exec=\"/opt/Brint ovale/bin/Brintovale\"\n")));
    EXPECT_EQ(XdgAutostartLoginItem::execLine(QStringLiteral("/a/$b%c")), QStringLiteral("\"/a/\\$b%%c\""));
    // A user who hid the entry in the desktop's settings has it disabled.
    ASSERT_TRUE(f.open(QIODevice::Append));
    f.write("Hidden=true\n");
    f.close();
    EXPECT_EQ(item.status(), LoginItemStatus::notRegistered);
    ASSERT_TRUE(item.unregisterItem(&error));
    EXPECT_FALSE(QFile::exists(path));
    EXPECT_TRUE(item.unregisterItem(&error));
}
