"""Packs a built extension module and the Python package into a wheel.

    python3 scripts/make_wheel.py MODULE.so OUT_DIR

The wheel holds the module `_tovik` at the top level, the package `tovik` (with its stubs and
py.typed marker) and the stub-only package `_tovik-stubs`, which is how type checkers find the types
of a top-level extension module. The metadata comes from pyproject.toml. The wheel is tagged for the
interpreter the module was built for and the plain linux platform; scripts/build-wheel.sh then has it
checked and retagged for manylinux. The same files are what `pip install .` installs.
"""

import base64
import csv
import hashlib
import io
import os
import sys
import sysconfig
import tomllib
import zipfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PACKAGES = ("tovik", "_tovik-stubs")  # directories under python/


def record_hash(data):
    digest = hashlib.sha256(data).digest()
    return "sha256=" + base64.urlsafe_b64encode(digest).rstrip(b"=").decode()


def metadata(project):
    lines = [
        "Metadata-Version: 2.1",
        f"Name: {project['name']}",
        f"Version: {project['version']}",
        f"Summary: {project['description']}",
        f"Requires-Python: {project['requires-python']}",
        "Description-Content-Type: text/markdown",
        "",
    ]
    with open(os.path.join(ROOT, project["readme"]), encoding="utf-8") as f:
        return "\n".join(lines) + "\n" + f.read()


def package_files():
    for pkg in PACKAGES:
        base = os.path.join(ROOT, "python", pkg)
        for dirpath, dirnames, filenames in os.walk(base):
            dirnames[:] = sorted(d for d in dirnames if d != "__pycache__")
            for name in sorted(filenames):
                if name.endswith((".pyc", ".so")):
                    continue
                full = os.path.join(dirpath, name)
                yield os.path.relpath(full, os.path.join(ROOT, "python")).replace(os.sep, "/"), full


def main(module, out_dir):
    with open(os.path.join(ROOT, "pyproject.toml"), "rb") as f:
        project = tomllib.load(f)["project"]
    name, version = project["name"], project["version"]
    # The interpreter tag comes from the module's own suffix (_tovik.cpython-311-x86_64-linux-gnu.so).
    soabi = os.path.basename(module).split(".")[1]
    if not soabi.startswith("cpython-"):
        sys.exit(f"make_wheel: {module} has no CPython suffix")
    py = "cp" + soabi.split("-")[1]
    plat = sysconfig.get_platform().replace("-", "_").replace(".", "_")
    tag = f"{py}-{py}-{plat}"
    dist_info = f"{name}-{version}.dist-info"

    entries = [(os.path.basename(module), open(module, "rb").read())]
    for arc, full in package_files():
        with open(full, "rb") as f:
            entries.append((arc, f.read()))
    entries.append((f"{dist_info}/METADATA", metadata(project).encode()))
    wheel_text = ("Wheel-Version: 1.0\nGenerator: tovik scripts/make_wheel.py\n"
                  f"Root-Is-Purelib: false\nTag: {tag}\n")
    entries.append((f"{dist_info}/WHEEL", wheel_text.encode()))
    entries.append((f"{dist_info}/top_level.txt", b"_tovik\ntovik\n"))

    record = io.StringIO()
    writer = csv.writer(record, lineterminator="\n")
    for arc, data in entries:
        writer.writerow([arc, record_hash(data), len(data)])
    writer.writerow([f"{dist_info}/RECORD", "", ""])
    entries.append((f"{dist_info}/RECORD", record.getvalue().encode()))

    os.makedirs(out_dir, exist_ok=True)
    path = os.path.join(out_dir, f"{name}-{version}-{tag}.whl")
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as zf:
        for arc, data in entries:
            info = zipfile.ZipInfo(arc, date_time=(2020, 1, 1, 0, 0, 0))
            info.compress_type = zipfile.ZIP_DEFLATED
            info.external_attr = (0o755 if arc.endswith(".so") else 0o644) << 16
            zf.writestr(info, data)
    print(path)


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    main(sys.argv[1], sys.argv[2])
