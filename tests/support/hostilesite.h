#ifndef HOSTILESITE_H
#define HOSTILESITE_H

#include "testsupport.h"

#include <QByteArray>
#include <QHash>
#include <QScopedPointer>
#include <QString>
#include <QTemporaryDir>

// What the suites of hostile input share: a site in a folder of its own for
// each test, and the check that not one of its files changed.
class HostileSite
{
protected:
    QString path(const QString &name) const { return m_dir->filePath(name); }
    // profile.db (version 1), data.db (version 0) and qc.db.
    void createSite();
    // The same in WAL mode, at rest.
    void createWalSite();
    QHash<QString, QByteArray> folderContent() const;
    void expectFolderUnchanged(const QHash<QString, QByteArray> &before) const;

    TestSupport::FixtureDatabases m_fixtures;
    QScopedPointer<QTemporaryDir> m_dir;
};

// The one line of an empty profile.db's log: the user table it rebuilds
// first is missing.
QByteArray emptyProfileLine();

template<typename List>
List repeated(const List &list, int times)
{
    List all;
    for (int i = 0; i < times; ++i)
        all += list;
    return all;
}

#endif // HOSTILESITE_H
