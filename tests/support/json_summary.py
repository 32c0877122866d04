#!/usr/bin/env python3
"""Reads the tool's --json output on standard input with Python's own parser,
checks its schema strictly, and prints one line per database and per
translation, fields joined by " | " and null shown as "-":

    command | folder
    name | stored_version | target_version | state | reason | seconds | backup | failed_line
    translation | name | state | file

"seconds" shows as "s" when it is a number; failed_line as "tag line reason".
Any departure from the schema exits 1 with what is wrong."""

import json
import sys

STATUS_STATES = {"upgrade_pending", "up_to_date", "newer_than_tool", "read_only", "missing",
                 "not_a_database", "hot_journal", "unreadable"}
RUN_STATES = {"upgraded", "would_upgrade", "restamped", "would_restamp", "up_to_date", "failed",
              "would_fail", "not_found", "not_tried", "read_only"}
DATABASE_KEYS = {"name", "stored_version", "target_version", "state", "reason", "seconds", "backup",
                 "failed_line"}
TRANSLATION_STATES = {"loaded", "not_found", "not_a_translation"}


def fail(why):
    sys.stderr.write("json_summary: %s\n" % why)
    sys.exit(1)


def expect(condition, why):
    if not condition:
        fail(why)


def is_int(value):
    return isinstance(value, int) and not isinstance(value, bool)


def optional(value, check):
    return "-" if value is None else check(value)


def keys(obj, wanted, what):
    expect(isinstance(obj, dict), "%s is not an object" % what)
    expect(set(obj) == wanted, "%s has keys %s, not %s" % (what, sorted(obj), sorted(wanted)))


def text(value, what):
    expect(isinstance(value, str), "%s is not a string" % what)
    return value


def integer(value, what):
    expect(is_int(value), "%s is not an integer" % what)
    return str(value)


def database_line(db, states):
    keys(db, DATABASE_KEYS, "a database")
    name = text(db["name"], "name")
    expect(db["state"] in states, "%s: state %r is not in the vocabulary" % (name, db["state"]))

    def seconds(value):
        expect(isinstance(value, (int, float)) and not isinstance(value, bool) and value >= 0,
               "%s: seconds is not a number" % name)
        return "s"

    def failed_line(value):
        keys(value, {"tag", "line", "reason"}, name + ": failed_line")
        return "%s %s %s" % (text(value["tag"], "tag"), integer(value["line"], "line"),
                             text(value["reason"], "reason"))

    fields = [name,
              optional(db["stored_version"], lambda v: integer(v, name + ": stored_version")),
              optional(db["target_version"], lambda v: integer(v, name + ": target_version")),
              db["state"],
              optional(db["reason"], lambda v: text(v, name + ": reason")),
              optional(db["seconds"], seconds),
              optional(db["backup"], lambda v: text(v, name + ": backup")),
              optional(db["failed_line"], failed_line)]
    return " | ".join(fields)


def translation_line(translation):
    keys(translation, {"name", "state", "file"}, "a translation")
    expect(translation["state"] in TRANSLATION_STATES, "translation state %r" % translation["state"])
    return " | ".join(["translation", text(translation["name"], "translation name"), translation["state"],
                       optional(translation["file"], lambda v: text(v, "translation file"))])


def main():
    raw = sys.stdin.read()
    try:
        document = json.loads(raw)
    except ValueError as error:
        fail("not one JSON document: %s" % error)
    keys(document, {"command", "folder", "databases", "translations"}, "the document")
    command = document["command"]
    expect(command in ("run", "dry_run", "status"), "command %r" % command)
    expect(isinstance(document["databases"], list) and isinstance(document["translations"], list),
           "databases and translations are not lists")
    names = [db.get("name") for db in document["databases"]]
    expect(names == ["profile.db", "data.db", "qc.db"], "databases %r" % names)
    lines = [command + " | " + text(document["folder"], "folder")]
    states = STATUS_STATES if command == "status" else RUN_STATES
    lines += [database_line(db, states) for db in document["databases"]]
    lines += [translation_line(t) for t in document["translations"]]
    sys.stdout.write("\n".join(lines) + "\n")


main()
