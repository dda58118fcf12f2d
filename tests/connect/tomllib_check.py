#!/usr/bin/env python3
"""Checks the configuration documents' TOML cases against python3's tomllib.

    tomllib_check.py CONFIG_DOC_EDIT CASES

For every TOML case of the table: the input gets the same verdict from tomllib as from our reader
(valid, or refused with exit code 3), and for a valid input, and for the expected output of each
case that has one, tomllib reads the same value as `config-doc-edit --value` gives. Exits 77 (a
skip for ctest) with a message when tomllib is missing."""

import datetime
import json
import math
import os
import re
import subprocess
import sys
import tempfile

try:
    import tomllib
except ImportError:
    print("python3 has no tomllib (it needs Python 3.11): the tomllib cross-check was skipped")
    sys.exit(77)

MARKERS = {"<CR>": "\r", "<BOM>": "\ufeff", "<TAB>": "\t", "<NBSP>": "\u00a0", "<DEL>": "\x7f"}
# The white space that the documents trim at both ends (Unicode White_Space).
SPACE = "\t\n\v\f\r \x85\xa0\u1680\u2000\u2001\u2002\u2003\u2004\u2005\u2006\u2007\u2008\u2009\u200a\u2028\u2029\u202f\u205f\u3000"


def decode(text):
    for marker, char in MARKERS.items():
        text = text.replace(marker, char)
    return text


def load(path):
    with open(path, encoding="utf-8", newline="") as f:
        lines = f.read().split("\n")
    cases, block, body = [], None, []

    def close():
        nonlocal block, body
        if cases and block:
            c = cases[-1]
            if block == "input":
                c["input"] = decode("\n".join(body))
            elif block == "edits":
                c["edits"] = "\n".join(body).strip()
            elif block == "expect":
                while body and body[-1] == "":
                    body.pop()
                c["expect"] = decode("\n".join(body))
        block, body = None, []

    for number, line in enumerate(lines, 1):
        if line.startswith("#### "):
            continue
        if line.startswith("=== "):
            close()
            cases.append({"name": line[4:], "line": number, "file": "config.toml", "input": None,
                          "edits": "[]", "expect": None, "code": 0, "lax": False})
        elif line.startswith("--- ") and cases:
            close()
            words = line[4:].split()
            c = cases[-1]
            if words[0] in ("input", "missing"):
                c["file"] = words[1]
                block = "input" if words[0] == "input" else None
            elif words[0] == "same":
                c["expect"] = trim(c["input"])
            elif words[0] == "invalid":
                c["code"] = 3
            elif words[0] == "fails":
                c["code"] = int(words[1])
            elif words[0] == "lax":
                c["lax"] = True
            else:
                block = words[0]
        elif block:
            body.append(line)
    close()
    return cases


def trim(text):
    text = text.strip(SPACE)
    if text.startswith("\ufeff"):
        text = text[1:].strip(SPACE)
    return text


def same(ours, theirs):
    """Whether our JSON value stands for tomllib's value (dates and times are our strings of their
    text; non-finite floats are null in our JSON)."""
    if isinstance(theirs, bool):
        return ours is theirs
    if isinstance(theirs, int):
        return type(ours) is int and ours == theirs
    if isinstance(theirs, float):
        if math.isnan(theirs) or math.isinf(theirs):
            return ours is None
        return type(ours) is float and ours == theirs and math.copysign(1, ours) == math.copysign(1, theirs)
    if isinstance(theirs, str):
        return ours == theirs
    if isinstance(theirs, (datetime.datetime, datetime.date, datetime.time)):
        if not isinstance(ours, str):
            return False
        text = re.sub(r"\.(\d{6})\d+", r".\1", ours.upper().replace(" ", "T"))
        kind = type(theirs)
        try:
            return kind.fromisoformat(text) == theirs
        except ValueError:
            return False
    if isinstance(theirs, list):
        return isinstance(ours, list) and len(ours) == len(theirs) and all(map(same, ours, theirs))
    if isinstance(theirs, dict):
        return (isinstance(ours, dict) and list(ours) == list(theirs)
                and all(same(ours[k], theirs[k]) for k in theirs))
    return False


def our_value(driver, folder, case, edits):
    path = os.path.join(folder, case["file"])
    if os.path.exists(path):
        os.remove(path)
    if case["input"] is not None:
        with open(path, "w", encoding="utf-8", newline="") as f:
            f.write(case["input"])
    edits_path = os.path.join(folder, "edits.json")
    with open(edits_path, "w", encoding="utf-8") as f:
        f.write(edits)
    r = subprocess.run([driver, "--value", path, edits_path], capture_output=True, timeout=60)
    if r.returncode != 0:
        return r.returncode, None
    return 0, json.loads(r.stdout.decode("utf-8"))


def tomllib_value(text):
    # tomllib takes no byte order mark; our reader keeps one in front of the document.
    text = text.removeprefix("\ufeff")
    try:
        return True, tomllib.loads(text)
    except tomllib.TOMLDecodeError as e:
        return False, str(e)


def main():
    driver, cases_path = sys.argv[1], sys.argv[2]
    faults, checked, lax = [], 0, 0
    with tempfile.TemporaryDirectory() as folder:
        for case in load(cases_path):
            if not case["file"].endswith(".toml") or case["file"] == ".toml":
                continue
            where = f'case "{case["name"]}" (line {case["line"]})'
            if case["input"] is not None:
                ok, theirs = tomllib_value(trim(case["input"]))
                ours_ok = case["code"] != 3
                if case["lax"]:
                    lax += 1
                elif ok != ours_ok:
                    faults.append(f"{where}: tomllib says {'valid' if ok else 'invalid: ' + theirs}, we say "
                                  f"{'valid' if ours_ok else 'invalid'}")
                elif ok:
                    code, ours = our_value(driver, folder, case, "[]")
                    if code != 0 or not same(ours, theirs):
                        faults.append(f"{where}: the input reads as {theirs!r} in tomllib, as {ours!r} here")
                checked += 1
            if case["expect"] is not None and case["code"] == 0:
                ok, theirs = tomllib_value(case["expect"])
                if not ok:
                    faults.append(f"{where}: tomllib refuses the expected output: {theirs}")
                else:
                    code, ours = our_value(driver, folder, case, case["edits"])
                    if code != 0 or not same(ours, theirs):
                        faults.append(f"{where}: the output reads as {theirs!r} in tomllib, as {ours!r} here")
                checked += 1
    for f in faults:
        print(f)
    print(f"{checked} TOML texts checked against tomllib, {len(faults)} differ"
          + (f"; {lax} verdicts left out where tomllib is laxer than TOML 1.0" if lax else ""))
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
