-- The limit for data.db at schema version 0: the statements dbupdate runs, in
-- its order, as one script in one transaction, each table copied back with one
-- insert ... select and indexed after the copy. The backups hold no index at
-- version 0, so the search for the ones to drop is left out.
pragma legacy_alter_table=ON;
begin immediate;

alter table patient add sampleType text;
alter table patient add hospitalNo text;

alter table department rename to department_bak;
create table department(
	id integer primary key,
	abbr text COLLATE NOCASE,
	name text);
insert into department (id, abbr, name) select id, abbr, name from department_bak;
create index if not exists department_index on department (abbr);
drop table department_bak;

alter table sex rename to sex_bak;
create table sex(
	id integer primary key,
	abbr text COLLATE NOCASE,
	name text);
insert into sex (id, abbr, name) select id, abbr, name from sex_bak;
create index if not exists sex_index on sex (abbr);
drop table sex_bak;

alter table treatmentRoom rename to treatmentRoom_bak;
create table treatmentRoom(
	id integer primary key,
	abbr text COLLATE NOCASE,
	name text);
insert into treatmentRoom (id, abbr, name) select id, abbr, name from treatmentRoom_bak;
create index if not exists treatmentRoom_index on treatmentRoom (abbr);
drop table treatmentRoom_bak;

alter table diagnosis rename to diagnosis_bak;
create table diagnosis(
	id integer primary key,
	abbr text COLLATE NOCASE,
	name text);
insert into diagnosis (id, abbr, name) select id, abbr, name from diagnosis_bak;
create index if not exists diagnosis_index on diagnosis (abbr);
drop table diagnosis_bak;

alter table doctor rename to doctor_bak;
create table doctor(
	id integer primary key,
	abbr text COLLATE NOCASE,
	name text);
insert into doctor (id, abbr, name) select id, abbr, name from doctor_bak;
create index if not exists doctor_index on doctor (abbr);
drop table doctor_bak;

alter table operator rename to operator_bak;
create table operator(
	id integer primary key,
	abbr text COLLATE NOCASE,
	name text);
insert into operator (id, abbr, name) select id, abbr, name from operator_bak;
create index if not exists operator_index on operator (abbr);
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
commit;
