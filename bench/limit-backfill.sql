-- The limit for a profile.db already at schema version 3, whose upgrade is
-- the version stamp, the OD precision and the back-fill of the variables,
-- as in limit-profile.sql.
pragma legacy_alter_table=ON;
begin immediate;
delete from version;
insert into version values(3);
update assayItem set precision=-1 where name='OD';

-- backfill: only while no variable has a value, each variable takes the value
-- of the first stored curve variable of its name on a curve of its template's
-- calibration, which is the lookup's first row where its plan scans
-- curveVariable, as on these sites; one pass finds every first one.
with first(assayTemplateId, name, curveVariableId) as (
	select assayCalibration.assayTemplateId, curveVariable.name, min(curveVariable.rowid)
	from curveVariable, curve, assayCalibration
	where curveId=curve.id and curve.name=assayCalibration.name
	group by 1, 2)
update variable set value = (select value from curveVariable where rowid = first.curveVariableId)
from first
where first.assayTemplateId = +variable.assayTemplateId and first.name = +variable.name
	and not exists (select 1 from variable where value notnull);
commit;
