#!/usr/bin/env python3
"""Checks that test programs linked into one binary keep their own links.

Several test programs with the same support objects and link options are
linked into one binary. A program's strong definition of a symbol that the
kernel, the support objects or another program of the binary define weakly
would replace that weak definition for every program of the binary, two
programs defining one symbol would clash, and a program's entries in one of
the kernel's linker sets (start-up routines, sysctl nodes, consoles) would
be found by the kernels of every program of the binary; each means the
program must be linked alone. The script fails the link and names them.

Usage:
  test_link_check.py --nm NM --list-weak OUT OBJECT...   (the kernel's weak list, once)
  test_link_check.py --nm NM --weak KERNEL_WEAK_LIST --binary NAME
      [--shared OBJECT...] --program NAME OBJECT... [--program NAME OBJECT...]
"""

import subprocess
import sys


def symbols(nm, objects):
    """(strong, weak) sets of the global symbols the objects define."""
    strong, weak = set(), set()
    if not objects:
        return strong, weak
    out = subprocess.run([nm, "-P", "--defined-only", "-g", *objects], check=True, capture_output=True,
                         text=True).stdout
    for line in out.splitlines():
        parts = line.split()
        if len(parts) < 2 or parts[0].endswith(":"):
            continue
        name, kind = parts[0], parts[1]
        if kind in "WV":
            weak.add(name)
        elif kind in "TDBRG":
            strong.add(name)
    return strong, weak


def linker_sets(objects):
    """Names of the kernel linker sets ("set_<name>" sections) the objects add to."""
    if not objects:
        return set()
    out = subprocess.run(["readelf", "-S", "-W", *objects], check=True, capture_output=True, text=True).stdout
    return {word for line in out.splitlines() for word in line.split() if word.startswith("set_")}


def parse(argv):
    opts = {"nm": "nm", "weak": None, "binary": "?", "shared": [], "programs": []}
    i, target = 0, None
    while i < len(argv):
        a = argv[i]
        if a in ("--nm", "--weak", "--binary"):
            opts[a[2:]] = argv[i + 1]
            i += 2
            continue
        if a == "--shared":
            target = opts["shared"]
        elif a == "--program":
            opts["programs"].append((argv[i + 1], []))
            target = opts["programs"][-1][1]
            i += 1
        elif target is None:
            sys.exit(f"test_link_check: unexpected argument {a}")
        else:
            target.append(a)
        i += 1
    return opts


def main():
    if len(sys.argv) > 4 and sys.argv[1] == "--nm" and sys.argv[3] == "--list-weak":
        _, weak = symbols(sys.argv[2], sys.argv[5:])
        with open(sys.argv[4], "w") as f:
            f.write("".join(s + "\n" for s in sorted(weak)))
        return
    opts = parse(sys.argv[1:])
    programs = opts["programs"]
    if len(programs) < 2:
        return
    kernel_weak = set()
    if opts["weak"]:
        with open(opts["weak"]) as f:
            kernel_weak = {line.strip() for line in f if line.strip()}
    _, shared_weak = symbols(opts["nm"], opts["shared"])
    defs = {name: symbols(opts["nm"], objects) for name, objects in programs}
    faults = []
    for name, (strong, _) in defs.items():
        for other, (other_strong, other_weak) in defs.items():
            if other == name:
                continue
            for s in sorted(strong & other_weak):
                faults.append(f"{name} replaces {other}'s weak definition of {s}")
            if name < other:
                for s in sorted(strong & other_strong):
                    faults.append(f"{name} and {other} both define {s}")
        for s in sorted(strong & (kernel_weak | shared_weak)):
            faults.append(f"{name} replaces the weak definition of {s} for every program of the binary")
    for name, objects in programs:
        for s in sorted(linker_sets(objects)):
            faults.append(f"{name} adds to the linker set {s[4:]} of every program of the binary")
    if faults:
        print(f"test_link_check: the programs of {opts['binary']} cannot share one link:", file=sys.stderr)
        for f in faults:
            print(f"  {f}", file=sys.stderr)
        print("  give such a program a link of its own: set_property(TARGET <program> PROPERTY HALVERN_ALONE ON)",
              file=sys.stderr)
        sys.exit(1)


if __name__ == "__main__":
    main()
