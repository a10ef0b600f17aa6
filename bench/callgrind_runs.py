"""Instruction counts of a Python child under callgrind, shared by the benchmarks that compare two
builds by what a call costs in instructions (vector_set_instructions.py, call_instructions.py).

Every process draws its hash seed at random (the engine's hashed maps are seeded against collision
floods), and the probes of those maps in a fold or a commit move with it: counts of the same work
spread by up to a hundred instructions a call. With a C compiler at hand (`cc`), the children run
with a preloaded shim (LD_PRELOAD) that makes std::random_device return one fixed stream, so that
they draw the same seed every time and the counts of one build repeat to a few instructions.
"""

import argparse
import contextlib
import os
import re
import shutil
import subprocess
import sys
import tempfile

# std::random_device::_M_getval(), through which libstdc++'s random_device draws every value.
SHIM_SOURCE = r"""
unsigned int _ZNSt13random_device9_M_getvalEv(void* self) { (void)self; return 0x9e3779b9u; }
"""


@contextlib.contextmanager
def fixed_seed(where):
    """The shim built in a directory of its own under `where` (None without a C compiler)."""
    shim_dir = tempfile.mkdtemp(prefix="tovik-seed-", dir=where)
    try:
        cc = shutil.which("cc")
        lib = os.path.join(shim_dir, "fixed_seed.so")
        src = os.path.join(shim_dir, "fixed_seed.c")
        with open(src, "w") as f:
            f.write(SHIM_SOURCE)
        built = cc is not None and subprocess.run([cc, "-shared", "-fPIC", "-O2", "-o", lib, src]).returncode == 0
        if not built:
            print("(no C compiler: hash seeds drawn at random, counts spread by up to 1 %)\n")
        yield lib if built else None
    finally:
        shutil.rmtree(shim_dir, ignore_errors=True)


def instructions(module_dir, child, argv, where, shim, prefix="tovik-callgrind-"):
    """Instructions of the whole process running `child` (Python source) with `argv`, the first
    argument being a path in a fresh directory under `where`, against the module in `module_dir`."""
    work = tempfile.mkdtemp(prefix=prefix, dir=where)
    try:
        out = os.path.join(work, "callgrind.out")
        python_dir = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python")
        env = dict(os.environ, PYTHONPATH=os.pathsep.join([module_dir, python_dir]), PYTHONHASHSEED="0")
        if shim:
            env["LD_PRELOAD"] = shim
        cmd = ["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out, sys.executable, "-c", child,
               os.path.join(work, "db"), *[str(a) for a in argv]]
        subprocess.run(cmd, env=env, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        with open(out) as f:
            text = f.read()
        m = re.search(r"^totals:\s+(\d+)", text, re.M) or re.search(r"^summary:\s+(\d+)", text, re.M)
        return int(m.group(1))
    finally:
        shutil.rmtree(work, ignore_errors=True)


def arguments(doc, name, kinds, counts=None):
    """The command line both benchmarks take (two module directories, the kinds among `kinds`, the
    dimensions, layouts, node count, parallel children and the files' directory), with an integer
    option for each of `counts` (name: default): the parsed arguments with `kinds` a list, or None
    (said) where valgrind is missing."""
    ap = argparse.ArgumentParser(description=doc, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("before")
    ap.add_argument("after")
    ap.add_argument("--kinds", default=",".join(kinds))
    ap.add_argument("--dims", default="16,128")
    ap.add_argument("--layouts", default="file,dir,mvcc")
    ap.add_argument("--nodes", type=int, default=10_000)
    for option, default in (counts or {}).items():
        ap.add_argument("--" + option, type=int, default=default)
    ap.add_argument("--jobs", type=int, default=4)
    default_dir = os.environ.get("TOVIK_BENCH_DIR") or ("/dev/shm" if os.path.isdir("/dev/shm") else None)
    ap.add_argument("--dir", default=default_dir)
    args = ap.parse_args()
    if not shutil.which("valgrind"):
        print(f"{name}: skipped, no valgrind")
        return None
    args.kinds = args.kinds.split(",")
    for kind in args.kinds:
        if kind not in kinds:
            ap.error(f"unknown kind {kind!r}")
    return args
