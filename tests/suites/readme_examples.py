#!/usr/bin/env python3
"""Every command of the README's examples runs as written on the sample site.

A fenced block whose info string is `sh sample-site` runs on a fresh copy of
the sample site that scripts/demo builds, with the built tool first on PATH:
each line is one command, which must exit 0, or N when it ends in
`# exit status N`. A block marked `sh sample-site script` runs whole and must
exit 0. Usage: readme_examples.py SOURCE_DIR TOOL QM_FILE SQLITE3 SCRATCH"""
import re
import shutil
import subprocess
import sys
from pathlib import Path

SITE = {"profile.db": "profile-v1", "data.db": "data-v0", "qc.db": "minimal-qc"}
EXPECTED_STATUS = re.compile(r"#\s*exit status (\d+)\s*$")


def blocks(readme):
    """(info string, text) of each fenced block marked sample-site, in order"""
    for match in re.finditer(r"^```(sh sample-site[^\n]*)\n(.*?)^```$", readme, re.M | re.S):
        yield match[1].split(), match[2]


def make_site(folder, fixtures, sqlite3, qm):
    shutil.rmtree(folder, ignore_errors=True)
    folder.mkdir(parents=True)
    for database, fixture in SITE.items():
        with open(fixtures / f"{fixture}.sql", "rb") as sql:
            subprocess.run([sqlite3, "-bail", str(folder / database)], stdin=sql, cwd=fixtures, check=True,
                           stdout=subprocess.DEVNULL)
    shutil.copy(qm, folder)


def run(command, folder, env):
    done = subprocess.run(["sh", "-c", command], cwd=folder, env=env, capture_output=True, text=True)
    return done.returncode, done.stderr


def main():
    top, tool, qm, sqlite3, scratch = (Path(argument).resolve() for argument in sys.argv[1:6])
    env = {"PATH": f"{tool.parent}:/usr/bin:/bin", "LANG": "C.UTF-8", "TMPDIR": str(scratch)}
    faults, ran = [], 0
    for number, (marks, text) in enumerate(blocks((top / "README.md").read_text())):
        folder = scratch / f"block-{number}"
        make_site(folder, top / "tests/fixtures", str(sqlite3), qm)
        if "script" in marks:
            commands = [(text, 0)]
        else:
            commands = []
            for line in text.splitlines():
                if line.strip() and not line.lstrip().startswith("#"):
                    expected = EXPECTED_STATUS.search(line)
                    commands.append((line, int(expected[1]) if expected else 0))
        for command, expected in commands:
            status, error = run(command, folder, env)
            ran += 1
            if status != expected:
                faults.append(f"block {number}: {command.strip()}\n  exited {status}, not {expected}\n{error}")
    if ran == 0:
        faults.append("the README has no block marked sh sample-site")
    print("\n".join(faults) or f"{ran} commands of the README ran as written")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
