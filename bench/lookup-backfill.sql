-- limit-backfill.sql with the back-fill written as the old loop's lookup:
-- one update whose correlated subqueries run the lookup for each variable.
pragma legacy_alter_table=ON;
begin immediate;
delete from version;
insert into version values(3);
update assayItem set precision=-1 where name='OD';

update variable set value = (
	select curveVariable.value from curveVariable, curve, assayCalibration
	where curveVariable.name=variable.name and curveId=curve.id
	and curve.name=assayCalibration.name
	and assayCalibration.assayTemplateId=variable.assayTemplateId)
where exists (
	select curveVariable.value from curveVariable, curve, assayCalibration
	where curveVariable.name=variable.name and curveId=curve.id
	and curve.name=assayCalibration.name
	and assayCalibration.assayTemplateId=variable.assayTemplateId)
	and not exists (select 1 from variable where value notnull);
commit;
