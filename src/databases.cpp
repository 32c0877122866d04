/*
 * Pairs each updater's description with a function that makes the updater, in one list built on
 * the first call and then shared by reference.
 */
#include "databases.h"

#include "updatedata.h"
#include "updateprofile.h"
#include "updateqc.h"

namespace {

template<typename Updater>
std::unique_ptr<UpdateBase> makeUpdater()
{
    return std::unique_ptr<UpdateBase>(new Updater(nullptr));
}

} // namespace

namespace Databases {

const QList<SiteDatabase> &inRunOrder()
{
    // The entries hold function pointers, so listing a database constructs no updater.
    static const QList<SiteDatabase> databases = {
        { &UpdateProfile::description, makeUpdater<UpdateProfile> },
        { &UpdateData::description, makeUpdater<UpdateData> },
        { &UpdateQc::description, makeUpdater<UpdateQc> },
    };
    return databases;
}

} // namespace Databases
