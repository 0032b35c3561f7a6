#!/usr/bin/env python3
"""Fails when an #include in src/ points against the component order.

Components are directories, nothing finer: each top-level directory under src/, each sub-directory
that CORVANE_COMPONENTS lists on its own (engine/entry) and each server sub-directory named in
SERVER_DEPS (http, core, api, ...). A file belongs to the deepest of these holding it, so files
directly in src/engine form "engine" and files directly in src/server form "server".
Between the components of CORVANE_COMPONENTS in the top CMakeLists.txt the order is the list's,
lowest first: a component may include itself and any component listed before it. Inside the
server the allowed includes are listed in SERVER_DEPS below; BELOW_SERVER narrows what a few server
sub-components see below the server, and NOT_INCLUDED takes a few lower components out of reach.
"""
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
SRC = ROOT / "src"

# What each server sub-component may include besides itself; components below the server are
# open to all of them except those in BELOW_SERVER. The answers' records, their JSON and the
# streaming tasks are api's; api and http share only core (the bytes of a stream, the error body)
# and base (the JSON reader and writer), so neither includes the other.
SERVER_DEPS = {
    "core": set(),
    "http": {"core"},
    "api": {"core"},
    "driver": {"core"},
    "hosting": {"core", "http", "api", "driver"},
    "routes": {"core", "http", "api", "driver", "hosting"},
    "server": {"core", "http", "api", "driver", "hosting", "routes"},
}
# http is transport and core carries plain records of its own: what either includes, everything
# above it sees, so neither reaches the engine or the KV cache.
BELOW_SERVER = {"http": {"base"}, "core": {"base"}}
# Lower components a component may not include although they come before it: the server reaches
# the decode paths only through the engine.
NOT_INCLUDED = {"server": {"decode"}}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
SOURCE_SUFFIXES = {".h", ".hpp", ".ipp", ".inl", ".c", ".cc", ".cpp"}


def declared_order():
    text = (ROOT / "CMakeLists.txt").read_text()
    match = re.search(r"set\(\s*CORVANE_COMPONENTS\s+([^)]*)\)", text)
    if not match:
        sys.exit("check_includes: CORVANE_COMPONENTS not found in CMakeLists.txt")
    return match.group(1).split()


def component_of(parts, order):
    """The component of a path relative to src/, or None when no component holds it."""
    folders = parts[:-1]
    if folders and folders[0] == "server":
        return f"server/{folders[1]}" if len(folders) > 1 and folders[1] in SERVER_DEPS else "server"
    for depth in range(len(folders), 0, -1):
        candidate = "/".join(folders[:depth])
        if candidate in order:
            return candidate
    return None


def server_part(component):
    """The server sub-component ("core", "http", ..., or "server" itself), or None below the server."""
    top, _, sub = component.partition("/")
    return (sub or "server") if top == "server" else None


def allowed(rank, source, target):
    src_server, dst_server = server_part(source), server_part(target)
    if src_server and dst_server:
        return dst_server == src_server or dst_server in SERVER_DEPS[src_server]
    if src_server in BELOW_SERVER:
        return target in BELOW_SERVER[src_server]
    src_top = source.split("/")[0]
    return rank[target] <= rank[src_top if src_server else source] and target not in NOT_INCLUDED.get(src_top, set())


def main():
    order = declared_order()
    rank = {c: i for i, c in enumerate(order)}
    problems = []
    for path in sorted(SRC.rglob("*")):
        if path.suffix not in SOURCE_SUFFIXES or not path.is_file():
            continue
        rel = path.relative_to(SRC)
        source = component_of(rel.parts, rank)
        if source is None:
            problems.append(f"src/{rel}: directory '{rel.parts[0]}' is not in CORVANE_COMPONENTS")
            continue
        for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
            match = INCLUDE.match(line)
            if not match:
                continue
            included = pathlib.PurePosixPath(match.group(1)).parts
            # Headers outside src/ (generated protobuf code) and same-directory names are not components.
            if len(included) < 2 or not (SRC / match.group(1)).exists():
                continue
            target = component_of(included, rank)
            if target is not None and not allowed(rank, source, target):
                problems.append(f"src/{rel}:{number}: {source} includes {target} ({match.group(1)})")
    for component in order:
        if not (SRC / component).is_dir():
            problems.append(f"CMakeLists.txt: CORVANE_COMPONENTS lists '{component}', which has no directory under src/")
    for problem in problems:
        print(problem)
    if problems:
        print(f"check_includes: {len(problems)} include(s) against the component order", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
