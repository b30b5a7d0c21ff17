"""Child processes under a memory limit of their own: a child cgroup of this
process's memory cgroup (v2 memory.max, or v1 memory.limit_in_bytes), made
for one run and removed after it. Where none can be made (no writable
cgroup file system, or a v2 parent that cannot hand the memory controller
down), the test is skipped with the reason."""

import contextlib
import errno
import itertools
import os
import pathlib
import subprocess
import time

import pytest

_names = itertools.count()


def _own_memory_cgroup():
    """(version, directory) of this process's memory cgroup, or (None, why not)."""
    try:
        lines = pathlib.Path("/proc/self/cgroup").read_text().splitlines()
    except OSError as e:
        return None, f"cannot read /proc/self/cgroup: {e}"
    for line in lines:
        hierarchy, controllers, path = line.split(":", 2)
        if hierarchy != "0" and "memory" in controllers.split(","):
            directory = pathlib.Path("/sys/fs/cgroup/memory") / path.lstrip("/")
            if (directory / "memory.limit_in_bytes").exists():
                return 1, directory
    for line in lines:
        hierarchy, controllers, path = line.split(":", 2)
        if hierarchy == "0" and controllers == "":
            for mount in ("/sys/fs/cgroup", "/sys/fs/cgroup/unified"):
                directory = pathlib.Path(mount) / path.lstrip("/")
                try:
                    if "memory" in (directory / "cgroup.controllers").read_text().split():
                        return 2, directory
                except OSError:
                    continue
    return None, "no memory cgroup controller for this process"


def _make(limit):
    """The directory of a new child cgroup limited to limit bytes (swap
    included where the kernel counts it), or skips the test."""
    version, parent = _own_memory_cgroup()
    if version is None:
        pytest.skip(f"no cgroup memory limit can be made here: {parent}")
    if version == 2:
        # A v2 parent hands the controller down only when it holds no
        # processes itself (or is the root); this one may already.
        try:
            enabled = (parent / "cgroup.subtree_control").read_text().split()
            if "memory" not in enabled:
                (parent / "cgroup.subtree_control").write_text("+memory")
        except OSError as e:
            pytest.skip(f"no cgroup memory limit can be made here: cannot enable memory below {parent}: {e}")
    child = parent / f"corvanet-test-{os.getpid()}-{next(_names)}"
    try:
        child.mkdir()
    except OSError as e:
        pytest.skip(f"no cgroup memory limit can be made here: cannot create {child}: {e}")
    try:
        if version == 2:
            (child / "memory.max").write_text(str(limit))
            if (child / "memory.swap.max").exists():
                (child / "memory.swap.max").write_text("0")
        else:
            (child / "memory.limit_in_bytes").write_text(str(limit))
            if (child / "memory.memsw.limit_in_bytes").exists():
                (child / "memory.memsw.limit_in_bytes").write_text(str(limit))
    except OSError as e:
        _remove(child)
        pytest.skip(f"no cgroup memory limit can be made here: cannot set the limit of {child}: {e}")
    return child


def _remove(child):
    # The last task may take a moment to leave after it has been reaped.
    for _ in range(100):
        try:
            child.rmdir()
            return
        except OSError as e:
            if e.errno == errno.ENOENT:
                return
            if e.errno != errno.EBUSY:
                raise
            time.sleep(0.05)
    child.rmdir()


@contextlib.contextmanager
def memory_limited(limit):
    """Yields a preexec_fn for subprocess that moves the new process into a
    fresh cgroup of limit bytes; the cgroup is removed afterwards."""
    child = _make(limit)
    procs = str(child / "cgroup.procs")

    def enter():
        with open(procs, "w") as f:
            f.write(str(os.getpid()))

    try:
        yield enter
    finally:
        _remove(child)


def run_limited(args, limit, **kwargs):
    """subprocess.run(args, **kwargs) in a cgroup of limit bytes."""
    with memory_limited(limit) as enter:
        return subprocess.run(args, preexec_fn=enter, **kwargs)
