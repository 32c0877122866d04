-- Adds a site's volume to profile.db, read after tests/fixtures/profile-v0.sql
-- (or profile-v3.sql: every insert names its columns). Parameters: $seed,
-- $users, $templates (assay templates added, one calibration each), $curves,
-- $curveVariables, $variables.
--
-- Every value comes from Park-Miller sequences (x' = 48271 x mod 2^31-1)
-- started from the seed, so a site is the same on every run and machine.
--
-- Curves accumulate over the years: each calibration of an assay adds one
-- under the assay's name. Each template's variables are named V00, V01, ...;
-- a curve holds $curveVariables / $curves of these names, spread so that one
-- name in every stride (stride = names per template / variables per curve)
-- never occurs on a curve: those variables find no value and keep theirs.

insert into user(id, name, password, level)
with recursive r(n, x) as (
    select 0, $seed
    union all
    select n + 1, x * 48271 % 2147483647 from r where n + 1 < $users)
select 1000 + n, printf('user%05d', n), printf('%06d', x % 1000000), x / 1000000 % 3 from r;

insert into assayCalibration(id, name, assayTemplateId, funX, funY)
with recursive t(n) as (select 0 union all select n + 1 from t where n + 1 < $templates)
select 1000 + n, printf('Assay %02d', n), 1000 + n, 'Linear', 'Linear' from t;

create temp table calibration as
select row_number() over (order by id) - 1 as k, name from assayCalibration;
create temp table template as
select row_number() over (order by assayTemplateId) - 1 as k, assayTemplateId as id
from (select distinct assayTemplateId from assayCalibration);

insert into curve(id, name, a, b, createTime)
with recursive r(n, x) as (
    select 0, $seed + 1
    union all
    select n + 1, x * 48271 % 2147483647 from r where n + 1 < $curves)
select 1000 + n,
       (select name from calibration where k = x % (select count(*) from calibration)),
       (x % 20000 - 10000) / 4000.0, (x / 20000 % 20000) / 4000.0,
       datetime(1325376000 + n * 7200 + x % 3600, 'unixepoch')
from r;

create temp table shape as
select $curveVariables / $curves as perCurve,
       ($variables + (select count(*) from template) - 1) / (select count(*) from template) as names;

insert into curveVariable(curveId, name, value)
with recursive r(n, x) as (
    select 0, $seed + 2
    union all
    select n + 1, x * 48271 % 2147483647 from r where n + 1 < $curves * (select perCurve from shape))
select 1000 + n / perCurve,
       printf('V%02d', n % perCurve * (names / perCurve) + x % max(names / perCurve - 1, 1)),
       (x / 1000 % 100000) / 1000.0
from r, shape;

insert into curvePoint(curveId, x, y)
with recursive r(n, x) as (
    select 0, $seed + 3
    union all
    select n + 1, x * 48271 % 2147483647 from r where n + 1 < $curves * 5)
select 1000 + n / 5, 100.0 / (1 << (n % 5)), 10 + (x % 30000) / 1000.0 from r;

insert into curveReagent(curveId, reagent, lot)
with recursive r(n, x) as (
    select 0, $seed + 4
    union all
    select n + 1, x * 48271 % 2147483647 from r where n + 1 < $curves)
select 1000 + n, (select name from calibration where k = x % (select count(*) from calibration)) || ' reagent',
       printf('L%06d', x % 1000000)
from r;

insert into variable(id, assayTemplateId, name, value)
with recursive r(n) as (select 0 union all select n + 1 from r where n + 1 < $variables)
select 1000 + n, (select id from template where k = n % (select count(*) from template)),
       printf('V%02d', n / (select count(*) from template)), null
from r;

create index if not exists curveVariable_index on curveVariable(curveId);
