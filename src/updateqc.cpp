/*
 * Asks UpdateBase for read-only access to qc.db; update() writes nothing and always succeeds.
 */
#include "updateqc.h"

UpdateQc::UpdateQc(QObject *parent)
    : UpdateBase(QStringLiteral("qc.db"), parent, Access::ReadOnly)
{
}

bool UpdateQc::update()
{
    return true;
}
