-- The old design for data.db at schema version 0: the statements of
-- limit-data.sql without a transaction, so that each one commits on its own,
-- and every row copied back by its own insert ... values, as the old tool
-- built them. The shell writes those inserts to old-rows.sql in the current
-- folder during the run and reads them back.
pragma legacy_alter_table=ON;

alter table patient add sampleType text;
alter table patient add hospitalNo text;

alter table department rename to department_bak;
create table department(
	id integer primary key,
	abbr text COLLATE NOCASE,
	name text);
create index if not exists department_index on department (abbr);
.output old-rows.sql
select 'insert into department (id, abbr, name) values (' || quote(id) || ', ' || quote(abbr) || ', ' || quote(name) || ');' from department_bak;
.output stdout
.read old-rows.sql
drop table department_bak;

alter table sex rename to sex_bak;
create table sex(
	id integer primary key,
	abbr text COLLATE NOCASE,
	name text);
create index if not exists sex_index on sex (abbr);
.output old-rows.sql
select 'insert into sex (id, abbr, name) values (' || quote(id) || ', ' || quote(abbr) || ', ' || quote(name) || ');' from sex_bak;
.output stdout
.read old-rows.sql
drop table sex_bak;

alter table treatmentRoom rename to treatmentRoom_bak;
create table treatmentRoom(
	id integer primary key,
	abbr text COLLATE NOCASE,
	name text);
create index if not exists treatmentRoom_index on treatmentRoom (abbr);
.output old-rows.sql
select 'insert into treatmentRoom (id, abbr, name) values (' || quote(id) || ', ' || quote(abbr) || ', ' || quote(name) || ');' from treatmentRoom_bak;
.output stdout
.read old-rows.sql
drop table treatmentRoom_bak;

alter table diagnosis rename to diagnosis_bak;
create table diagnosis(
	id integer primary key,
	abbr text COLLATE NOCASE,
	name text);
create index if not exists diagnosis_index on diagnosis (abbr);
.output old-rows.sql
select 'insert into diagnosis (id, abbr, name) values (' || quote(id) || ', ' || quote(abbr) || ', ' || quote(name) || ');' from diagnosis_bak;
.output stdout
.read old-rows.sql
drop table diagnosis_bak;

alter table doctor rename to doctor_bak;
create table doctor(
	id integer primary key,
	abbr text COLLATE NOCASE,
	name text);
create index if not exists doctor_index on doctor (abbr);
.output old-rows.sql
select 'insert into doctor (id, abbr, name) values (' || quote(id) || ', ' || quote(abbr) || ', ' || quote(name) || ');' from doctor_bak;
.output stdout
.read old-rows.sql
drop table doctor_bak;

alter table operator rename to operator_bak;
create table operator(
	id integer primary key,
	abbr text COLLATE NOCASE,
	name text);
create index if not exists operator_index on operator (abbr);
.output old-rows.sql
select 'insert into operator (id, abbr, name) values (' || quote(id) || ', ' || quote(abbr) || ', ' || quote(name) || ');' from operator_bak;
.output stdout
.read old-rows.sql
drop table operator_bak;

create table detail(
	id integer primary key,
	patientId integer references patient,
	item text,										-- 测量项目, 如PT
	info text,										-- 测试详细信息, 如测试通道等
	unique(patientId, item) on conflict replace);
create table version(version integer);

drop trigger on_delete_patient;
create trigger on_delete_patient after delete on patient
begin
	delete from exam where old.sampleNo = exam.sampleNo and old.date = exam.date;
	delete from result where old.id = result.patientId;
	delete from patientExtra where old.id = patientExtra.patientId;
	delete from curve where old.id = curve.patientId;
	delete from detail where old.id = detail.patientId;
end;

delete from version;
insert into version values(2);
