#!/usr/bin/env python3
"""Fails when a target includes a header from src/ whose library it does not link.

Every target sees all of src/ on its include path, so the compiler cannot tell a declared
dependency from an undeclared one; this check can. It reads the targets that CMake wrote (name,
folder, sources, direct links, interface links) and, for each #include "..." in a target's
sources and in the headers beside them, finds the library that owns the header: the target that
compiles the source of the same name beside it, otherwise the target whose sources in that folder
(or below it, for the platform interfaces) include it. The owner must be the target itself, one it
links, or one that those pass on through their interface links. Sources of the platform layer
include no headers of the layers above it.
"""

import json
import os
import re
import sys

SRC_ROOT = ""
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
SOURCE_SUFFIXES = (".cpp", ".cc", ".c")
# The platform layer sits below the core: it may use its own interfaces and the common helpers.
PLATFORM_MAY_INCLUDE = ("platform/", "common/")


def read_includes(path, cache={}):
    if path not in cache:
        try:
            with open(path, encoding="utf-8", errors="replace") as f:
                cache[path] = INCLUDE.findall(f.read())
        except OSError:
            cache[path] = []
    return cache[path]


def includes_within(path, folder):
    """The includes of a file and of the headers beside it that it includes, in turn."""
    found, pending = set(), [path]
    while pending:
        for include in read_includes(pending.pop()):
            if include in found:
                continue
            found.add(include)
            header = os.path.join(SRC_ROOT, include)
            if os.path.dirname(os.path.realpath(header)) == folder:
                pending.append(header)
    return found


def main():
    global SRC_ROOT
    description, src_root = sys.argv[1], os.path.realpath(sys.argv[2])
    SRC_ROOT = src_root
    with open(description, encoding="utf-8") as f:
        targets = {t["name"]: t for t in (json.loads(line) for line in f if line.strip())}

    for t in targets.values():
        t["files"] = [
            os.path.realpath(s if os.path.isabs(s) else os.path.join(t["dir"], s))
            for s in t["sources"]
        ]

    def under_src(path):
        return path.startswith(src_root + os.sep)

    # Which targets compile each source file.
    compiled_by = {}
    for t in targets.values():
        for path in t["files"]:
            compiled_by.setdefault(path, set()).add(t["name"])

    def owners(header):
        stem, folder = os.path.splitext(header)[0], os.path.dirname(header)
        found = set(compiled_by.get(header, set()))
        if found:
            return found
        for suffix in SOURCE_SUFFIXES:
            found |= compiled_by.get(stem + suffix, set())
        if found:
            return found
        rel = os.path.relpath(header, src_root)
        for t in targets.values():
            for path in t["files"]:
                inside = os.path.dirname(path) == folder or (
                    rel.startswith("platform" + os.sep) and path.startswith(folder + os.sep))
                if inside and rel in includes_within(path, os.path.dirname(path)):
                    found.add(t["name"])
        if found:
            return found
        for t in targets.values():
            if folder in (os.path.realpath(d) for d in t["include_dirs"]) and not t["files"]:
                found.add(t["name"])
        return found

    def interface_closure(name, seen):
        if name in seen or name not in targets:
            return
        seen.add(name)
        for dep in targets[name]["interface_links"]:
            interface_closure(dep, seen)

    failures = []
    for t in sorted(targets.values(), key=lambda t: t["name"]):
        allowed = {t["name"]}
        for dep in t["links"]:
            interface_closure(dep, allowed)
        scanned = set(t["files"])
        for path in t["files"]:
            stem = os.path.splitext(path)[0]
            if os.path.exists(stem + ".h"):
                scanned.add(stem + ".h")
        for path in sorted(scanned):
            in_platform = path.startswith(os.path.join(src_root, "platform") + os.sep)
            for include in read_includes(path):
                header = os.path.realpath(os.path.join(src_root, include))
                if not os.path.exists(header) or not under_src(header):
                    continue
                if in_platform and not include.startswith(PLATFORM_MAY_INCLUDE):
                    failures.append(
                        f"{os.path.relpath(path, os.path.dirname(src_root))}: the platform layer "
                        f'includes "{include}"; it may use only platform/ and common/ headers')
                    continue
                owned_by = owners(header)
                if owned_by and not owned_by & allowed:
                    failures.append(
                        f"{os.path.relpath(path, os.path.dirname(src_root))}: {t['name']} includes "
                        f'"{include}" of {" or ".join(sorted(owned_by))}, which it does not link')
    for line in sorted(set(failures)):
        print(line)
    if failures:
        print("undeclared dependencies: link what is used with target_link_libraries; the platform"
              " layer gets what it needs through its own interfaces")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
