-- The back-fill written as the old loop's lookup: one update whose correlated
-- subqueries run the lookup for each variable, only while no variable has a
-- value. scripts/bench puts it in the place of dbupdate's own back-fill in
-- the limit of the back-fill site.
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
