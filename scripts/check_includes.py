#!/usr/bin/env python3
"""Fails when an #include in src/ points against the component order.

A file's component is its top-level directory under src/; inside src/server the sub-directory
(http, core, api, ...) is the component, and files directly in src/server form "server".
Between top-level components the order is CORVANE_COMPONENTS in the top CMakeLists.txt, lowest
first: a component may include itself and any component listed before it. Inside the server
the allowed includes are listed in SERVER_DEPS below, and NOT_INCLUDED takes a few lower
components out of reach.
"""
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
SRC = ROOT / "src"

# What each server sub-component may include besides itself; components below the server are
# open to all of them except http, which is transport: it sees only core and base. The answers'
# records, their JSON and the streaming tasks are api's; api builds on http's framing, never the
# reverse.
SERVER_DEPS = {
    "core": set(),
    "http": {"core"},
    "api": {"core", "http"},
    "driver": {"core"},
    "hosting": {"core", "http", "api", "driver"},
    "routes": {"core", "http", "api", "driver", "hosting"},
    "server": {"core", "http", "api", "driver", "hosting", "routes"},
}
HTTP_BELOW_SERVER = {"base"}
# Lower components a component may not include although they come before it: the server reaches
# the decode paths only through the engine.
NOT_INCLUDED = {"server": {"decode"}}

# src/engine holds two targets: the core (requests, processors, sampling, the decode loop, KV bridge),
# which speculative decoding builds on, and the Engine itself, whose entry points hand requests to
# speculative decoding. These files are the Engine's; the rest of src/engine is "engine_core", which
# ranks just below "speculative".
ENGINE_ENTRY = {
    "engine.hpp", "engine_load.cpp", "engine_generate.cpp", "engine_speculation.cpp",
    "continuous_batcher.hpp", "continuous_batcher.cpp", "fim.hpp", "fim.cpp",
}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
SOURCE_SUFFIXES = {".h", ".hpp", ".ipp", ".inl", ".c", ".cc", ".cpp"}


def declared_order():
    text = (ROOT / "CMakeLists.txt").read_text()
    match = re.search(r"set\(\s*CORVANE_COMPONENTS\s+([^)]*)\)", text)
    if not match:
        sys.exit("check_includes: CORVANE_COMPONENTS not found in CMakeLists.txt")
    return match.group(1).split()


def component_of(parts):
    """(top, server sub-component or None) of a path relative to src/."""
    top = parts[0]
    if top == "engine" and parts[-1] not in ENGINE_ENTRY:
        return "engine_core", None
    if top != "server":
        return top, None
    if len(parts) > 2 and parts[1] in SERVER_DEPS:
        return top, parts[1]
    return top, "server"


def name(component):
    top, sub = component
    return top if sub is None or sub == "server" else f"{top}/{sub}"


def allowed(rank, source, target):
    (src_top, src_sub), (dst_top, dst_sub) = source, target
    if src_top == "server" and dst_top == "server":
        return dst_sub == src_sub or dst_sub in SERVER_DEPS[src_sub]
    if src_sub == "http":
        return dst_top in HTTP_BELOW_SERVER
    return rank[dst_top] <= rank[src_top] and dst_top not in NOT_INCLUDED.get(src_top, set())


def main():
    order = declared_order()
    rank = {c: i for i, c in enumerate(order)}
    if "engine" in rank and "speculative" in rank:
        rank["engine_core"] = rank["speculative"] - 0.5
    problems = []
    for path in sorted(SRC.rglob("*")):
        if path.suffix not in SOURCE_SUFFIXES or not path.is_file():
            continue
        rel = path.relative_to(SRC)
        if rel.parts[0] not in rank:
            problems.append(f"src/{rel}: directory '{rel.parts[0]}' is not in CORVANE_COMPONENTS")
            continue
        source = component_of(rel.parts)
        for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
            match = INCLUDE.match(line)
            if not match:
                continue
            included = pathlib.PurePosixPath(match.group(1)).parts
            # Headers outside src/ (generated protobuf code) and same-directory names are not components.
            if len(included) < 2 or not (SRC / match.group(1)).exists():
                continue
            target = component_of(included)
            if not allowed(rank, source, target):
                problems.append(f"src/{rel}:{number}: {name(source)} includes {name(target)} ({match.group(1)})")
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
