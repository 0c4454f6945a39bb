#pragma once
#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>
#include <gtest/gtest.h>
#include <unistd.h>

#include "tests/Support/TestSupport.h"

namespace brintovale::test {

inline QString writeVaultFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    f.write(bytes);
    return path;
}

inline QByteArray readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

inline void makeLink(const QString &target, const QString &link)
{
    ASSERT_EQ(::symlink(QFile::encodeName(target).constData(), QFile::encodeName(link).constData()), 0);
}

inline void makeHardLink(const QString &target, const QString &link)
{
    ASSERT_EQ(::link(QFile::encodeName(target).constData(), QFile::encodeName(link).constData()), 0);
}

// A fresh folder given by its physical path (the temp folder may lie behind a link).
inline QString physicalTempDir(const QString &name)
{
    return QFileInfo(makeTempDir(name)).canonicalFilePath();
}

inline QString childProgram()
{
    return binaryDir() + QStringLiteral("/tests/Services/NoteTakerChildren/notetaker_test_child");
}

} // namespace brintovale::test

// Runs statement and expects it to throw a vault failure of the given kind.
#define EXPECT_VAULT_FAILURE(statement, expectedKind)                                                                  \
    do {                                                                                                               \
        try {                                                                                                          \
            statement;                                                                                                 \
            ADD_FAILURE() << "no failure from " #statement;                                                            \
        } catch (const ::brintovale::NoteTakerVaultFailure &f) {                                                       \
            EXPECT_EQ(int(f.kind()), int(::brintovale::NoteTakerVaultFailure::Kind::expectedKind))                    \
                << #statement << ": " << f.what();                                                                     \
        } catch (const std::exception &e) {                                                                            \
            ADD_FAILURE() << #statement << " threw " << e.what();                                                      \
        }                                                                                                              \
    } while (0)
