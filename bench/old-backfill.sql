-- The back-fill as the old loop ran it: for each variable the lookup, and
-- an update of its own where the lookup finds a value. scripts/bench puts it
-- in the place of dbupdate's own back-fill in the old design.
.output old-rows.sql
select 'update variable set value = (' || lookup || ') where id = ' || id || ' and exists (' || lookup || ');'
from (select id, 'select curveVariable.value from curveVariable, curve, assayCalibration '
                 || 'where curveVariable.name=' || quote(name) || ' and curveId=curve.id '
                 || 'and curve.name=assayCalibration.name '
                 || 'and assayCalibration.assayTemplateId=' || quote(assayTemplateId) as lookup
      from variable)
where not exists (select 1 from variable where value notnull);
.output stdout
.read old-rows.sql
