# Turns a limit script into the statement-by-statement pattern of the old
# design: the same statements without a transaction, so that each commits on
# its own; each rebuilt table indexed before its rows, which are copied back by
# one insert ... values each, as the old tool built them; and the back-fill as
# the old loop ran it (oldBackfill, a file). The shell writes the per-row
# statements to old-rows.sql in the current folder and reads them back.

function copyRowByRow(copy,    table, columns, source, quoted, n, names, i) {
    table = copy
    sub(/^insert into /, "", table)
    sub(/ .*/, "", table)
    columns = copy
    sub(/^[^(]*\(/, "", columns)
    sub(/\).*/, "", columns)
    source = copy
    sub(/.* from /, "", source)
    sub(/;$/, "", source)
    n = split(columns, names, /, /)
    quoted = ""
    for (i = 1; i <= n; ++i)
        quoted = quoted (i > 1 ? " || ', ' || " : "") "quote(" names[i] ")"
    print ".output old-rows.sql"
    print "select 'insert into " table " (" columns ") values (' || " quoted " || ');' from " source ";"
    print ".output stdout"
    print ".read old-rows.sql"
}

/^begin immediate;$/ || /^commit;$/ { next }
/^-- backfill:/ {
    while ((getline line < oldBackfill) > 0)
        print line
    skipping = 1
}
skipping { next }
/^insert into .* select .* from [A-Za-z]+_bak;$/ { pending = $0; next }
/^create index / && pending != "" { print; copyRowByRow(pending); pending = ""; next }
pending != "" { copyRowByRow(pending); pending = "" }
{ print }
