#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
# Rules of the sources that the target's compilers need and that compilers on Linux do not enforce:
# - every header has a plain include guard (Developer Studio does not document #pragma once);
# - a compiler-specific attribute is spelled only in the one macro definition that names it;
# - every function handed to sigaction or pthread_once is defined with C linkage, a type distinct
#   from a C++ function's to some compilers;
# - a nested make of the make build gets its macros before its targets, as a strict POSIX make
#   wants them (make [option...] [macro=value...] [target...]).
#   source_rules_test.py SOURCE_DIR
import pathlib
import re
import sys

src = pathlib.Path(sys.argv[1]) / "src"
failures = []
files = sorted(p for p in src.rglob("*") if p.suffix in (".h", ".cpp"))
if not files:
    sys.exit(f"no sources under {src}")


def fail(path, line, what):
    failures.append(f"{path.relative_to(src.parent)}:{line}: {what}")


attribute_macros = {}
for path in files:
    lines = path.read_text().split("\n")
    directives = [(i + 1, l.strip()) for i, l in enumerate(lines) if l.lstrip().startswith("#")]
    for n, l in directives:
        if re.match(r"#\s*pragma\s+once\b", l):
            fail(path, n, "#pragma once: use an include guard")
    if path.suffix == ".h":
        guard = re.match(r"#\s*ifndef\s+(\w+)$", directives[0][1]) if directives else None
        if not guard or len(directives) < 2 or directives[1][1].split() != ["#define", guard.group(1)]:
            fail(path, directives[0][0] if directives else 1, "does not open with #ifndef GUARD / #define GUARD")
        else:
            last = max(i for i, l in enumerate(lines) if l.strip())
            if not re.match(r"#\s*endif\b", lines[last].strip()):
                fail(path, last + 1, "the include guard's #endif is not the last line")

    for i, l in enumerate(lines):
        code = l.split("//")[0]
        if "__attribute__" in code or "[[gnu::" in code:
            m = re.match(r"\s*#\s*define\s+(\w+)", code)
            if not m:
                fail(path, i + 1, "a compiler-specific attribute outside a macro definition")
            elif m.group(1) in attribute_macros:
                fail(path, i + 1, f"{m.group(1)} is also spelled with an attribute at {attribute_macros[m.group(1)]}")
            else:
                attribute_macros[m.group(1)] = f"{path.relative_to(src.parent)}:{i + 1}"

    text = "\n".join(lines)
    callbacks = set(re.findall(r"\.sa_(?:handler|sigaction)\s*=\s*(\w+)", text))
    callbacks |= set(re.findall(r"pthread_once\s*\([^,]+,\s*(\w+)\s*\)", text))
    for name in sorted(callbacks - {"SIG_DFL", "SIG_IGN"}):
        definition = re.compile(rf"^(?:static\s+)?void\s+{name}\s*\(")
        found = [i for i, l in enumerate(lines) if definition.match(l)]
        if not found:
            fail(path, 1, f"{name}, handed to the C library, is not defined in this file")
            continue
        i = found[0]
        before = [l.strip() for l in lines[:i] if l.strip() and not l.strip().startswith("//")]
        if not before or before[-1] != 'extern "C" {':
            fail(path, i + 1, f'{name}, handed to the C library, is not defined in an extern "C" block')

for path in (src.parent / "Makefile", src.parent / "mk" / "vmangle.mk"):
    for i, l in enumerate(path.read_text().split("\n")):
        words = l.split("$(MAKE)", 1)[1].split() if "$(MAKE)" in l else []
        target = None
        while words:
            word = words.pop(0)
            if word == "-f":
                words = words[1:]
            elif "=" in word and target:
                fail(path, i + 1, f"{word} comes after the target {target}")
            elif not word.startswith("-") and "=" not in word:
                target = word

print("\n".join(failures) if failures else f"{len(files)} sources follow the rules")
sys.exit(1 if failures else 0)
