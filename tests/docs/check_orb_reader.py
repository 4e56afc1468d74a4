#!/usr/bin/env python3
"""Converts the bundled example and corpus modules of four formats with the built
converter, and requires orb_reader.py to print each ORB file exactly as orbdump does.

    check_orb_reader.py RUZIZI ORBDUMP SOURCE_ROOT
"""
import difflib
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import orb_reader  # noqa: E402

# One module of every format the converter reads apart from MOD, which the example is:
# their ORB files carry the S3M opcodes, shared MTM tracks, FAR's short patterns and
# the 669 tracks that open with speed and tempo.
MODULES = [
    "examples/example.mod",
    "tests/corpus/p-data_jack.s3m",
    "tests/corpus/m-fall1.mtm",
    "tests/corpus/m-thunddrm.far",
    "tests/corpus/m-sonic_boom.669",
]


def check(ruzizi, orbdump, source, work):
    name = os.path.basename(source)
    if not os.path.isfile(source):
        return f"{name}: missing, looked for {source}"
    orb = os.path.join(work, name + ".orb")
    run = subprocess.run([ruzizi, source, orb], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if run.returncode != 0:
        return f"{name}: the converter failed:\n{run.stdout.decode(errors='replace')}"
    want = subprocess.run([orbdump, orb], stdout=subprocess.PIPE).stdout.decode("latin-1")
    with open(orb, "rb") as f:
        data = f.read()
    try:
        got = orb_reader.dump(orb_reader.read_orb(data))
    except orb_reader.OrbError as e:
        return f"{name}: the reader refused the file: {e}"
    if got == want:
        return None
    diff = difflib.unified_diff(want.splitlines(), got.splitlines(), "orbdump", "orb_reader", lineterm="", n=1)
    return f"{name}: the reader differs from orbdump:\n" + "\n".join(list(diff)[:40])


def main(argv):
    if len(argv) != 4:
        print("Usage: check_orb_reader.py RUZIZI ORBDUMP SOURCE_ROOT")
        return 2
    ruzizi, orbdump, root = argv[1:]
    modules = MODULES
    corpus = os.path.join(root, "tests", "corpus")
    if not os.path.isdir(corpus):
        # A packager may strip the corpus; the example still shows the reader at work.
        print(f"corpus folder missing: {corpus}; checking the example alone")
        modules = [m for m in MODULES if not m.startswith("tests/corpus/")]
    failures = []
    with tempfile.TemporaryDirectory() as work:
        for module in modules:
            problem = check(ruzizi, orbdump, os.path.join(root, module), work)
            if problem:
                failures.append(problem)
    for problem in failures:
        print(problem)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
