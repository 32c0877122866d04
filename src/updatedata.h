#ifndef UPDATEDATA_H
#define UPDATEDATA_H

#include "updatebase.h"

// data.db, the patient database, to its schema version.
class UpdateData : public UpdateBase
{
    Q_OBJECT

public:
    static const int targetVersion = 2;
    static const Description description;

    explicit UpdateData(QObject *parent = nullptr);

    bool update() override;

private:
    bool upgradeToVersion1();
};

#endif // UPDATEDATA_H
