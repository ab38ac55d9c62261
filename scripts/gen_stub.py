"""Writes python/korvalis/_core.pyi, the type stub of the extension module, from the text
signatures and docstrings of the installed korvalis._core (nanobind's stub generator).

usage: python scripts/gen_stub.py           # rewrite the stub
       python scripts/gen_stub.py --check   # exit 1 (with a diff) when the stub is stale

Run it after changing a binding's signature and commit the stub with the change.
"""

import argparse
import difflib
import pathlib
import re
import sys

STUB = pathlib.Path(__file__).resolve().parent.parent / "python" / "korvalis" / "_core.pyi"

# Names the signatures use that nanobind does not import by itself.
_IMPORTS = {
    "collections.abc": ("Callable", "Iterable", "Iterator", "Mapping", "Sequence"),
    "os": ("PathLike",),
    "typing": ("Any", "Optional", "Union"),
}


def render() -> str:
    import korvalis._core as core
    from nanobind.stubgen import StubGen

    gen = StubGen(core, include_docstrings=True, quiet=True)
    gen.put(core)
    text = gen.get()
    lines = text.splitlines()
    imported = set()
    for line in lines:
        m = re.match(r"from (\S+) import (.+)", line)
        if m:
            imported.update(n.strip() for n in m.group(2).split(","))
    code = re.sub(r'"""(?:.|\n)*?"""', "", text)  # names in docstrings need no import
    extra = []
    for module, names in _IMPORTS.items():
        used = [n for n in names if n not in imported and re.search(rf"\b{n}\b", code)]
        if used:
            extra.append(f"from {module} import {', '.join(used)}")
    if extra:
        # After the module docstring (first line) and its blank line.
        lines[2:2] = extra
    return "\n".join(lines).rstrip("\n") + "\n"


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--check", action="store_true", help="compare with the checked-in stub instead of writing it")
    args = ap.parse_args()
    text = render()
    if args.check:
        old = STUB.read_text() if STUB.exists() else ""
        if old == text:
            return 0
        sys.stdout.writelines(
            difflib.unified_diff(old.splitlines(True), text.splitlines(True), str(STUB), "korvalis._core")
        )
        print("\nthe stub is stale: run python scripts/gen_stub.py", file=sys.stderr)
        return 1
    STUB.write_text(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
