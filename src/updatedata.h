#ifndef UPDATEDATA_H
#define UPDATEDATA_H

#include "updatebase.h"

// data.db, the patient database, to schema version 2.
class UpdateData : public UpdateBase
{
    Q_OBJECT

public:
    explicit UpdateData(QObject *parent = nullptr);

    bool update() override;

private:
    bool upgradeToVersion1();
};

#endif // UPDATEDATA_H
