#!/usr/bin/env python3
"""Fails when a file of src/ or manifest/ includes a header of a layer it may not use.

Each layer names the layers right below it that it uses; it may include its own headers and
those of every layer it reaches that way, nothing else. A path belongs to the layer of the
longest prefix that names it; a file that no prefix names fails too, so a new folder has to
be placed here before it can hold code.
"""
import re
import sys
from pathlib import Path

# name, path prefixes, the layers it uses: one row per folder of src/ (and manifest/), the
# executable's entry a row of its own
LAYERS = [
    ("base", ["src/base/"], []),
    ("origin", ["src/origin/"], ["base"]),
    ("shell", ["src/shell/"], ["origin"]),
    ("permissions", ["src/permissions/"], ["origin"]),
    ("manifest", ["manifest/"], ["shell", "permissions"]),
    ("bridge", ["src/bridge/"], ["shell", "permissions"]),
    ("command_interface", ["src/command_interface/"], ["shell"]),
    ("local_runner", ["src/local_runner/"], ["command_interface", "permissions"]),
    ("lifecycle", ["src/lifecycle/"], ["local_runner"]),
    ("local_tray", ["src/local_tray/"], ["lifecycle"]),
    ("notifications", ["src/notifications/"], ["lifecycle"]),
    ("updates", ["src/updates/"], ["lifecycle"]),
    ("commands", ["src/commands/"], ["manifest", "local_tray", "notifications", "updates"]),
    ("app", ["src/app/"], ["commands", "bridge"]),
    ("install_helper", ["src/install_helper/"], ["manifest", "updates"]),
    ("executable", ["src/main.cpp"], ["shell"]),
]


def reachable():
    uses = {name: below for name, _, below in LAYERS}
    out = {}
    for name in uses:
        seen, todo = {name}, list(uses[name])
        while todo:
            layer = todo.pop()
            if layer not in seen:
                seen.add(layer)
                todo.extend(uses[layer])
        out[name] = seen
    return out


CHECKED = ("src", "manifest")
SUFFIXES = {".cpp", ".hpp", ".h", ".in"}
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
# Where a quoted include is looked for after the including file's own folder.
INCLUDE_ROOTS = ("src", ".")


def layer_of(relative):
    best = None
    for name, prefixes, _ in LAYERS:
        for prefix in prefixes:
            if relative.startswith(prefix) and (best is None or len(prefix) > best[0]):
                best = (len(prefix), name)
    return None if best is None else best[1]


def resolve(root, including, target):
    for folder in [including.parent] + [root / r for r in INCLUDE_ROOTS]:
        # A header that configure makes from a template of the tree is that template's.
        for name in (target, target + ".in"):
            candidate = (folder / name).resolve()
            if candidate.is_file():
                return candidate
    return None


def violations(root):
    root = Path(root).resolve()
    allowed = reachable()
    found = []
    for top in CHECKED:
        for path in sorted((root / top).rglob("*")):
            if not path.is_file() or path.suffix not in SUFFIXES:
                continue
            relative = path.relative_to(root).as_posix()
            own = layer_of(relative)
            if own is None:
                found.append(f"{relative}: in no layer")
                continue
            for number, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
                match = INCLUDE.match(line)
                if not match:
                    continue
                where = f"{relative}:{number}"
                target = resolve(root, path, match.group(1))
                if target is None:
                    found.append(f'{where}: "{match.group(1)}" is not a file of the tree')
                    continue
                try:
                    target_relative = target.relative_to(root).as_posix()
                except ValueError:
                    found.append(f'{where}: "{match.group(1)}" lies outside the tree')
                    continue
                theirs = layer_of(target_relative)
                if theirs is None:
                    found.append(f'{where}: "{match.group(1)}" is in no layer')
                elif theirs not in allowed[own]:
                    found.append(f'{where}: {own} includes "{match.group(1)}" of {theirs}, which it may not use')
    return found


def main(argv):
    root = argv[1] if len(argv) > 1 else Path(__file__).resolve().parents[2]
    found = violations(root)
    for line in found:
        print(line)
    if found:
        print(f"{len(found)} include(s) against the layers")
        return 1
    print("every include points to a layer its includer may use")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
