#!/usr/bin/env python3
"""Fails when a target includes a header from src/ whose library it does not link, or when a file
of src/ breaks the layers.

A target of src/ sees the folders its layer may use (cmake/pelorin.cmake), and every target
sees the headers of all the libraries there, so the compiler cannot tell a declared dependency
from an undeclared one; this check can. It reads the targets that CMake wrote (name,
folder, sources, direct links, interface links) and, for each #include "..." in a target's
sources and in the headers beside them, finds the library that owns the header: the target that
compiles the source of the same name beside it (or lists the header itself), otherwise the target
whose sources in that folder (or below it, for the platform interfaces) include it. The owner
must be the target itself, one it links, or one that those pass on through their interface links.

The layers come from cmake/layers.txt (or the file given third): every file of src/ may include
headers of its own folder and of lower layers only, and only the folders marked ":os" may
include OS or toolkit headers or test which OS they are built for.
"""

import json
import os
import re
import sys

SRC_ROOT = ""
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
SOURCE_SUFFIXES = (".cpp", ".cc", ".c")
HEADER_SUFFIXES = (".h", ".hpp")
ANGLE_INCLUDE = re.compile(r'^\s*#\s*include\s+<([^>]+)>', re.M)
# The C++ standard library (lower-case names without a dot or a slash), and the portable
# libraries that the core may use.
STANDARD_HEADER = re.compile(r"[a-z_0-9]+")
PORTABLE_HEADERS = ("nlohmann/", "CLI/", "cxxabi.h")
OS_TEST = re.compile(
    r"^\s*#\s*(?:if|ifdef|ifndef|elif)\b.*?\b(_WIN32|_WIN64|__linux__|__linux|__gnu_linux__|"
    r"__APPLE__|__MACH__|__unix__|__unix|__MINGW32__|__MINGW64__|__CYGWIN__|__FreeBSD__)\b",
    re.M)


def read_layers(path):
    """Folder -> (rank, may use the OS), from a file of one layer a line, lowest first."""
    layers, rank = {}, 0
    with open(path, encoding="utf-8") as f:
        for line in f:
            words = line.split("#", 1)[0].split()
            if not words:
                continue
            for word in words:
                folder, _, mark = word.partition(":")
                layers[folder.strip("/")] = (rank, mark == "os")
            rank += 1
    return layers


def folder_of(rel, layers):
    """The listed folder a file of src/ belongs to; "" for the files at the top, None if none."""
    parts = rel.split("/")[:-1]
    if not parts:
        return ""
    for end in range(len(parts), 0, -1):
        folder = "/".join(parts[:end])
        if folder in layers:
            return folder
    return None


def file_layer_failures(path, where, folder, layers, shown):
    rank, may_use_os = layers.get(folder, (-1, False))
    with open(path, encoding="utf-8", errors="replace") as f:
        text = f.read()
    failures = []
    for include in INCLUDE.findall(text):
        beside = os.path.join(os.path.dirname(path), include)
        header = beside if os.path.exists(beside) else os.path.join(SRC_ROOT, include)
        header = os.path.realpath(header)
        if not os.path.exists(header) or not header.startswith(SRC_ROOT + os.sep):
            continue
        other = folder_of(os.path.relpath(header, SRC_ROOT).replace(os.sep, "/"), layers)
        if other in (None, "", folder) or layers[other][0] < rank:
            continue
        place = "beside" if layers[other][0] == rank else "above"
        failures.append(f'{where}: {folder or "src"} includes "{include}" of {other}, a layer '
                        f"{place} it in {shown}")
    if may_use_os:
        return failures
    for include in ANGLE_INCLUDE.findall(text):
        if not (STANDARD_HEADER.fullmatch(include) or include.startswith(PORTABLE_HEADERS)):
            failures.append(f"{where}: includes the OS or toolkit header <{include}>; only the"
                            f' folders marked ":os" in {shown} may')
    for macro in OS_TEST.findall(text):
        failures.append(f'{where}: tests {macro}; only the folders marked ":os" in {shown} may'
                        " ask which OS they are built for")
    return failures


def layer_failures(layers_path):
    layers = read_layers(layers_path)
    project = os.path.dirname(SRC_ROOT)
    full = os.path.realpath(layers_path)
    shown = os.path.relpath(full, project) if full.startswith(project + os.sep) else layers_path
    failures = []
    for top, _, names in os.walk(SRC_ROOT):
        for name in sorted(names):
            if not name.endswith(SOURCE_SUFFIXES + HEADER_SUFFIXES):
                continue
            path = os.path.join(top, name)
            rel = os.path.relpath(path, SRC_ROOT).replace(os.sep, "/")
            folder = folder_of(rel, layers)
            if folder is None:
                failures.append(f"src/{rel}: its folder is in no layer of {shown}")
                continue
            failures += file_layer_failures(path, "src/" + rel, folder, layers, shown)
    return failures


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
    layers_path = sys.argv[3] if len(sys.argv) > 3 else os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "layers.txt")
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
            for include in read_includes(path):
                header = os.path.realpath(os.path.join(src_root, include))
                if not os.path.exists(header) or not under_src(header):
                    continue
                owned_by = owners(header)
                if owned_by and not owned_by & allowed:
                    failures.append(
                        f"{os.path.relpath(path, os.path.dirname(src_root))}: {t['name']} includes "
                        f'"{include}" of {" or ".join(sorted(owned_by))}, which it does not link')
    failures += layer_failures(layers_path)
    for line in sorted(set(failures)):
        print(line)
    if failures:
        print("undeclared dependencies or broken layers: link what is used with"
              " target_link_libraries; reach a layer above through an interface below it; OS calls"
              " belong in src/platform")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
