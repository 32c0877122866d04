#!/usr/bin/env python3
"""Every location that the tool logs at has its row in the README's table of
the log, marked fatal or logged as the code treats it.

The locations come from tests/expected/step-failures.txt, which tst_steps keeps
in step with every statement the tool prepares, and from the frame's own
`const int ...Line = N;` constants. Usage: readme_locations.py SOURCE_DIR"""
import re
import sys
from pathlib import Path

FRAME_SOURCES = {"src/updatebase.cpp": r".\updatebase", "src/backfill.cpp": r".\updateprofile"}
# "refused at" another location: this step's failure was only logged.
LOCATION = re.compile(r"^(\.\\\w+) \( (\d+) \) \| (refused \||refused at|goes on)")


def code_locations(top):
    """{(tag, line): 'fatal' or 'logged' or None when the code does not say}"""
    found = {}
    for row in (top / "tests/expected/step-failures.txt").read_text().splitlines():
        match = LOCATION.match(row)
        if match:
            found[(match[1], int(match[2]))] = "fatal" if match[3] == "refused |" else "logged"
    for source, tag in FRAME_SOURCES.items():
        for line in re.findall(r"const int \w+Line = (\d+);", (top / source).read_text()):
            found.setdefault((tag, int(line)), None)
    return found


def expand(lines):
    for item in lines.split(","):
        first, _, last = item.strip().partition("–")
        yield from range(int(first), int(last or first) + 1)


def readme_rows(top):
    """{(tag, line): 'fatal' or 'logged'} from the table headed 'Source tag'"""
    rows, tag, inside = {}, None, False
    for row in (top / "README.md").read_text().splitlines():
        if row.startswith("| Source tag |"):
            inside = True
            continue
        if not inside or row.startswith("|---"):
            continue
        if not row.startswith("|"):
            break
        cells = [cell.strip() for cell in row.strip("|").split("|")]
        tag = cells[0].strip("`") or tag
        kind = cells[2].split()[0]
        for line in expand(cells[1]):
            rows[(tag, line)] = kind
    return rows


def main():
    top = Path(sys.argv[1])
    rows = readme_rows(top)
    faults = []
    for (tag, line), kind in sorted(code_locations(top).items()):
        if (tag, line) not in rows:
            faults.append(f"{tag} ( {line} ) is not in the README's table of the log")
        elif kind and rows[(tag, line)] != kind:
            faults.append(f"{tag} ( {line} ) is {kind} in the code, {rows[(tag, line)]} in the README")
    print("\n".join(faults) or f"{len(rows)} locations in the README's table")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
