#!/usr/bin/env python3
"""Layering check: every project library includes only its own headers and those
of the libraries it declares (directly or through them), and declares only
libraries it includes from directly.

Usage: check_layers.py <source root> <layers file written by CMake>

Each line of the layers file reads "<target> <folder> [<sub,folders>] : <deps...>".
A header belongs to the library whose folder (or listed sub-folder) is the
longest prefix of the header's own folder; headers of folders without a
library (tests, tools) are not checked. Exit status 1 lists every violation.
"""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)
SOURCE_EXT = ('.h', '.hpp', '.cpp', '.cc', '.inl')


def read_layers(path):
    libs = {}
    with open(path) as f:
        for line in f:
            line = line.strip()
            if not line:
                continue
            head, _, deps = line.partition(' : ')
            m = re.match(r'(\S+) (\S+) \[([^\]]*)\]', head)
            if not m:
                raise SystemExit(f'bad layers line: {line}')
            target, folder, subdirs = m.groups()
            folders = [folder] + [f'{folder}/{s}' for s in subdirs.split(',') if s]
            libs[target] = {'folders': folders, 'deps': deps.split()}
    return libs


def owner_map(libs):
    owners = {}
    for target, lib in libs.items():
        for folder in lib['folders']:
            owners[folder] = target
    return owners


def owner_of(path, owners):
    folder = os.path.dirname(path)
    while folder:
        if folder in owners:
            return owners[folder]
        folder = os.path.dirname(folder)
    return owners.get('')


def closure(libs, target, seen=None):
    seen = set() if seen is None else seen
    for dep in libs[target]['deps']:
        if dep not in seen and dep in libs:
            seen.add(dep)
            closure(libs, dep, seen)
    return seen


def main():
    root, layers_file = sys.argv[1], sys.argv[2]
    libs = read_layers(layers_file)
    owners = owner_map(libs)
    errors = []
    for target, lib in sorted(libs.items()):
        allowed = closure(libs, target)
        used = set()
        has_sources = False
        for folder in lib['folders']:
            full = os.path.join(root, folder)
            if not os.path.isdir(full):
                continue
            for name in sorted(os.listdir(full)):
                if not name.endswith(SOURCE_EXT):
                    continue
                rel = f'{folder}/{name}' if folder else name
                # A sub-folder that is a library of its own is checked as that library.
                if owner_of(rel, owners) != target:
                    continue
                has_sources = True
                with open(os.path.join(full, name), encoding='utf-8', errors='replace') as f:
                    text = f.read()
                for header in INCLUDE.findall(text):
                    if not os.path.exists(os.path.join(root, header)):
                        continue  # a system or generated header
                    dep = owner_of(header, owners)
                    if dep is None or dep == target:
                        continue
                    used.add(dep)
                    if dep not in allowed:
                        errors.append(f'{rel}: includes "{header}" of {dep}, which {target} does not depend on')
        for dep in lib['deps'] if has_sources else []:
            if dep in libs and dep not in used:
                errors.append(f'{target}: declares {dep} but includes none of its headers')
    for e in errors:
        print(e)
    if errors:
        print(f'{len(errors)} layering violation(s)')
        return 1
    print(f'layering ok: {len(libs)} libraries')
    return 0


if __name__ == '__main__':
    sys.exit(main())
