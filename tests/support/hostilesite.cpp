/*
 * Builds a folder of legacy databases from fixtures and checks that a run left it as it was. m_dir
 * must hold a folder before the site is created; a test then takes folderContent before the run
 * and hands that snapshot to expectFolderUnchanged afterwards.
 */
#include "hostilesite.h"

#include <QDir>
#include <QTest>

using namespace TestSupport;

QByteArray emptyProfileLine()
{
    return TestSupport::failedLogLine(TestSupport::baseTag, 40, QStringLiteral("no such table: user Unable to execute statement"),
                                      QStringLiteral("alter table user rename to user_bak"));
}

void HostileSite::createSite()
{
    m_fixtures.copy(QStringLiteral("profile-v1"), path(QStringLiteral("profile.db")));
    m_fixtures.copy(QStringLiteral("data-v0"), path(QStringLiteral("data.db")));
    m_fixtures.copy(QStringLiteral("minimal-qc"), path(QStringLiteral("qc.db")));
}

void HostileSite::createWalSite()
{
    createSite();
    // The journal mode is stored in the database file, so it outlasts the connection that sets it.
    // qc.db keeps the mode of its fixture.
    for (const char *name : { "profile.db", "data.db" })
        execScript(path(QLatin1String(name)), "pragma journal_mode=wal;");
}

// Every entry of the site's folder with its bytes.
QHash<QString, QByteArray> HostileSite::folderContent() const
{
    const QDir dir(m_dir->path());
    QHash<QString, QByteArray> content;
    for (const QString &entry : dir.entryList(QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot))
        content.insert(entry, readFile(dir.filePath(entry)));
    return content;
}

void HostileSite::expectFolderUnchanged(const QHash<QString, QByteArray> &before) const
{
    const QHash<QString, QByteArray> now = folderContent();
    QStringList names = now.keys();
    QStringList expected = before.keys();
    // Both lists come from hashes, whose order is arbitrary, so they are sorted before the
    // comparison.
    names.sort();
    expected.sort();
    QCOMPARE(names, expected);
    for (const QString &name : expected)
        QVERIFY2(now.value(name) == before.value(name), qPrintable(name + QStringLiteral(" changed")));
}
