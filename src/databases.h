#ifndef DATABASES_H
#define DATABASES_H

#include "databasedescription.h"

#include <QList>

#include <memory>

class UpdateBase;

// The databases of a site, in the order that a run upgrades them: each with
// the description that its updater declares, and the updater itself.
struct SiteDatabase
{
    const DatabaseDescription *description;
    std::unique_ptr<UpdateBase> (*makeUpdater)();
};

namespace Databases {

const QList<SiteDatabase> &inRunOrder();

} // namespace Databases

#endif // DATABASES_H
