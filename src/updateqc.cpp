#include "updateqc.h"

UpdateQc::UpdateQc(QObject *parent)
    : UpdateBase(QStringLiteral("qc.db"), parent, Access::ReadsOnly)
{
}

bool UpdateQc::update()
{
    return true;
}
