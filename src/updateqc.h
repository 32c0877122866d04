#ifndef UPDATEQC_H
#define UPDATEQC_H

#include "updatebase.h"

// qc.db has no upgrade steps: it is opened and its version read.
class UpdateQc : public UpdateBase
{
    Q_OBJECT

public:
    static const Description description;

    explicit UpdateQc(QObject *parent = nullptr);

    bool update() override;
};

#endif // UPDATEQC_H
