-- Adds a site's volume to data.db at schema version 0, read after
-- tests/fixtures/data-v0.sql. Parameters: $seed, $codeRows (rows added to each
-- of the six code tables), $patients.
--
-- Every value comes from Park-Miller sequences (x' = 48271 x mod 2^31-1)
-- started from the seed, so a site is the same on every run and machine.

-- Abbreviations of two to four letters, one in eight in lower case (the code
-- tables compare them case-blind after the upgrade), one in a hundred missing.
create temp table codeRow as
with recursive r(n, x) as (
    select 0, $seed
    union all
    select n + 1, x * 48271 % 2147483647 from r where n + 1 < $codeRows)
select 1000 + n as id,
       case when x % 100 = 0 then null
            when x / 100 % 8 = 0 then lower(letters)
            else letters end as abbr,
       n as n
from (select n, x, substr('ABCDEFGHIJKLMNOPQRSTUVWXYZ', x / 800 % 26 + 1, 1)
                    || substr('ABCDEFGHIJKLMNOPQRSTUVWXYZ', x / 20800 % 26 + 1, 1)
                    || substr('ABCDEFGHIJKLMNOPQRSTUVWXYZ', 1 + x / 540800 % 26, x / 14060800 % 3)
                    as letters
      from r);

insert into department(id, abbr, name) select id, abbr, '科室' || n from codeRow;
insert into sex(id, abbr, name) select id, abbr, '性别' || n from codeRow;
insert into treatmentRoom(id, abbr, name) select id, abbr, '诊室' || n from codeRow;
insert into diagnosis(id, abbr, name) select id, abbr, '诊断' || n from codeRow;
insert into doctor(id, abbr, name) select id, abbr, '医生' || n from codeRow;
insert into operator(id, abbr, name) select id, abbr, '操作员' || n from codeRow;

-- Five hundred samples a day, numbered from 1 each day.
insert into patient(id, sampleNo, date, name, sexId, age, departmentId)
with recursive r(n, x) as (
    select 0, $seed + 7
    union all
    select n + 1, x * 48271 % 2147483647 from r where n + 1 < $patients)
select 1000 + n, n % 500 + 1, date('2012-01-01', '+' || (n / 500) || ' days'),
       '患者' || n, 1 + x % 3, x / 3 % 100, 1000 + x / 300 % $codeRows
from r;
