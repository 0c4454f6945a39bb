#include <gtest/gtest.h>

#include "Platform/Portal/DesktopKeyRepeat.h"
#include "tests/Support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

using namespace brintovale;

// What the user set in GNOME's keyboard settings is what a held key is known by:
// the delay before the first repeat, their interval, and whether keys repeat at
// all. A value no keyboard uses (0 ms) leaves GNOME's default in its place.
TEST(DesktopKeyRepeat, ReadsTheRepeatGnomesKeyboardSettingsHold)
{
    ASSERT_TRUE(QFileInfo::exists(QStringLiteral("/usr/share/glib-2.0/schemas/org.gnome.desktop.peripherals.gschema.xml")))
        << "GNOME's settings schemas (gsettings-desktop-schemas) are missing";
    const QString config = test::makeTempDir(QStringLiteral("config"));
    QDir().mkpath(config + QStringLiteral("/glib-2.0/settings"));
    QFile keyfile(config + QStringLiteral("/glib-2.0/settings/keyfile"));
    ASSERT_TRUE(keyfile.open(QIODevice::WriteOnly));
    keyfile.write("[org/gnome/desktop/peripherals/keyboard]\n"
                  "delay=uint32 250\n"
                  "repeat-interval=uint32 0\n"
                  "repeat=false\n");
    keyfile.close();
    qputenv("XDG_CONFIG_HOME", config.toUtf8());
    qputenv("GSETTINGS_BACKEND", "keyfile");
    qunsetenv("GSETTINGS_SCHEMA_DIR");

    const DesktopKeyRepeat repeat = DesktopKeyRepeat::fromDesktopSettings();
    EXPECT_FALSE(repeat.repeats);
    EXPECT_EQ(repeat.delayMs, 250);
    EXPECT_EQ(repeat.intervalMs, DesktopKeyRepeat{}.intervalMs);
}
