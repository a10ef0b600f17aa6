"""What the benchmarks that pair builds in turns share (hot_pairs.py, open_close_pairs.py,
copy_pairs.py, row_copy_bench.py): a child process per build that says "ready" once it can take
turns and then answers each line written to it with one line, the name of the processor, and the
commit a build was made from."""

import os
import subprocess
import sys


class TurnChild:
    """A Python child running `code` with `args`, its stdin and stdout the turns' lines. `ready()`
    waits for its "ready" line (the constructor does unless `wait_ready` is false, for callers that
    let several children set up at once); an empty line ends it."""

    def __init__(self, code, args, env, wait_ready=True):
        self.proc = subprocess.Popen([sys.executable, "-c", code, *map(str, args)], env=env,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        if wait_ready:
            self.ready()

    def ready(self):
        """The words of the child's "ready" line after the first."""
        line = self.proc.stdout.readline().split()
        if not line or line[0] != "ready":
            raise RuntimeError(f"child failed before its turns (exit {self.proc.wait()})")
        return line[1:]

    def ask(self, line):
        """The child's answer to `line`."""
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        answer = self.proc.stdout.readline()
        if not answer:
            raise RuntimeError(f"child ended (exit {self.proc.wait()})")
        return answer

    def close(self):
        self.proc.stdin.write("\n")
        self.proc.stdin.close()
        if self.proc.wait() != 0:
            raise RuntimeError(f"child exited with {self.proc.returncode}")


def module_env(module_dir, **extra):
    """The environment of a child that imports the module built in `module_dir` (and the package
    beside this directory)."""
    python_dir = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python")
    return dict(os.environ, PYTHONPATH=os.pathsep.join([module_dir, python_dir]), **extra)


def processor():
    """"model name (vendor, family F model M), N processors" of /proc/cpuinfo's first processor."""
    fields = {}
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if not line.strip():
                    break
                key, _, value = line.partition(":")
                fields[key.strip()] = value.strip()
    except OSError:
        return "unknown (no /proc/cpuinfo)"
    return (f"{fields.get('model name', '?')} ({fields.get('vendor_id', '?')}, family {fields.get('cpu family', '?')} "
            f"model {fields.get('model', '?')}), {os.cpu_count()} processors")


def build_name(module_dir):
    """The commit a module was built from (its checkout's), "+" where the checkout has changes."""
    try:
        out = subprocess.run(["git", "-C", module_dir, "describe", "--always", "--dirty=+"], capture_output=True,
                             text=True, check=True)
        return out.stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        return module_dir
