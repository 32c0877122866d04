/*
 * Describes qc.db as read-only to the base class and reports success without running a statement.
 */
#include "updateqc.h"

const UpdateBase::Description UpdateQc::description = { "qc.db", ".\\updateqc", 0, {}, UpdateBase::Access::ReadOnly };

UpdateQc::UpdateQc(QObject *parent)
    : UpdateBase(description, parent)
{
}

bool UpdateQc::update()
{
    return true;
}
