"""vyr_gmem against multiprocessing.shared_memory + numpy, on float64 arrays of
1 MiB, 64 MiB and 512 MiB.

Cases (each times one call):
  write        vyr_gmem.write(name, array) into the existing segment
  peer_write   SharedMemory(name) attached, array copied into it, closed
  read_copy    vyr_gmem.read(name)
  peer_copy    SharedMemory(name) attached, numpy copy of it, closed
  read_view    vyr_gmem.read(name, copy=False)
  peer_view    SharedMemory(name) attached, numpy view of it
  np_copy      array.copy(): numpy's own copy of the same array into new
               memory, the baseline (our copying read also fills a new array)
  floor_read   os.preadv of the same bytes from the shared_memory segment's
               file into a new numpy array: the kernel's copy out of shared
               memory that a copying read is made of, with nothing around it
  floor_write  os.pwritev of the array into that file: the same for a write
  kept_copy    numpy copy out of the shared_memory segment attached once and
               kept attached: the least a copying read from a mapping kept
               between calls can cost (our copying read of a segment it read
               before copies from its kept mapping so)
  scalar_read  vyr_gmem.read of a one-number segment: what every call costs
               besides its data (name, open, map, checks, unmap)

Warm: one process runs, size after size, every case ROUNDS times (at sizes
below 64 MiB, ROUNDS times 64 MiB / size: calls of microseconds vary more,
and more rounds cost little), the cases of a round in shuffled order; each
call's result is dropped before the next call.
Cold: a fresh process per call (the first call of a session), rounds and
cases shuffled likewise. A ratio is ours divided by its baseline in the same
round and state (warm against warm, cold against cold); the table gives the
median and, in brackets, the least and greatest over the rounds.

glibc's malloc runs with its defaults on both sides (memory of large arrays
comes from fresh mappings and goes back on free).

usage: bench_python.py [ROUNDS] [COLD_ROUNDS]   (PYTHONPATH at the built module)
"""
import json
import os
import random
import statistics
import subprocess
import sys
import time
from multiprocessing import resource_tracker, shared_memory

import numpy as np

import vyr_gmem

SIZES = {"1 MiB": 1 << 20, "64 MiB": 64 << 20, "512 MiB": 512 << 20}
CASES = ["write", "peer_write", "read_copy", "peer_copy", "read_view", "peer_view", "np_copy",
         "floor_read", "floor_write", "scalar_read", "kept_copy"]
TAG = f"BENCHPY{os.getpid()}"


def names(label):
    key = label.replace(" ", "")
    return f"{TAG}_{key}", f"{TAG.lower()}_peer_{key}"


def attach(peer):
    shm = shared_memory.SharedMemory(name=peer)
    # Attaching must not make this process the segment's owner at exit.
    resource_tracker.unregister(shm._name, "shared_memory")
    return shm


def call(case, label, array):
    """Runs one call of `case`; returns its time in seconds."""
    ours, peer = names(label)
    n = array.size
    t0 = time.perf_counter()
    if case == "write":
        vyr_gmem.write(ours, array)
    elif case == "peer_write":
        shm = attach(peer)
        np.ndarray(n, np.float64, buffer=shm.buf)[:] = array
        shm.close()
    elif case == "read_copy":
        result = vyr_gmem.read(ours)
    elif case == "peer_copy":
        shm = attach(peer)
        result = np.ndarray(n, np.float64, buffer=shm.buf).copy()
        shm.close()
    elif case == "read_view":
        result = vyr_gmem.read(ours, copy=False)
        result[0]  # the view is usable
    elif case == "peer_view":
        shm = attach(peer)
        result = np.ndarray(n, np.float64, buffer=shm.buf)
        result[0]
    elif case == "np_copy":
        result = array.copy()
    elif case == "floor_read":
        fd = os.open(f"/dev/shm/{peer}", os.O_RDONLY)
        result = np.empty(n, np.float64)
        os.preadv(fd, [memoryview(result).cast("B")], 0)
        os.close(fd)
    elif case == "floor_write":
        fd = os.open(f"/dev/shm/{peer}", os.O_WRONLY)
        os.pwritev(fd, [memoryview(array).cast("B")], 0)
        os.close(fd)
    elif case == "kept_copy":
        result = KEPT[label].copy()
    elif case == "scalar_read":
        result = vyr_gmem.read(f"{ours}_scalar")
    elapsed = time.perf_counter() - t0
    if case == "peer_view":
        del result
        shm.close()
    return elapsed


def source(label):
    return np.arange(SIZES[label] // 8, dtype=np.float64) * 0.5


def setup():
    for label in SIZES:
        ours, peer = names(label)
        array = source(label)
        vyr_gmem.write(ours, array)
        vyr_gmem.write(f"{ours}_scalar", 1.5)
        shm = shared_memory.SharedMemory(name=peer, create=True, size=array.nbytes)
        np.ndarray(array.size, np.float64, buffer=shm.buf)[:] = array
        resource_tracker.unregister(shm._name, "shared_memory")
        shm.close()


def teardown():
    for label in SIZES:
        ours, peer = names(label)
        vyr_gmem.destroy(ours)
        vyr_gmem.destroy(f"{ours}_scalar")
        shm = shared_memory.SharedMemory(name=peer)  # unlink() unregisters it again
        shm.close()
        shm.unlink()


# The shared_memory segments attached once, as numpy arrays (kept_copy).
KEPT = {}


def keep_attached(label):
    _, peer = names(label)
    shm = attach(peer)
    KEPT[label] = np.ndarray(SIZES[label] // 8, np.float64, buffer=shm.buf)
    return shm


def warm(rounds):
    times = {}  # (label, case) -> [seconds per round]
    for label in SIZES:
        array = source(label)
        kept = keep_attached(label)
        for case in CASES:  # one call of each first, not counted
            call(case, label, array)
        for _ in range(rounds * max(1, (64 << 20) // SIZES[label])):
            order = CASES[:]
            random.shuffle(order)
            for case in order:
                times.setdefault((label, case), []).append(call(case, label, array))
        del KEPT[label]
        kept.close()
    return times


def cold(rounds):
    times = {}
    jobs = [(label, case) for label in SIZES for case in CASES]
    for _ in range(rounds):
        random.shuffle(jobs)
        for label, case in jobs:
            out = subprocess.run([sys.executable, __file__, "--one", TAG, label, case],
                                 capture_output=True, text=True, check=True, env=os.environ).stdout
            times.setdefault((label, case), []).append(float(out))
    return times


def load():
    return os.getloadavg()[0]


def table(title, times):
    print(f"\n{title}")
    print(f"{'size':8} {'measure':44} {'ms (median)':>12} {'ratio median (min-max)':>26}")

    def ratios(case, base):
        return [a / b for a, b in zip(times[(label, case)], times[(label, base)])]

    for label in SIZES:
        for case, base, what in [
            ("write", "np_copy", "write / numpy copy"),
            ("write", "peer_write", "write / shared_memory write"),
            ("read_copy", "np_copy", "copying read / numpy copy"),
            ("read_copy", "peer_copy", "copying read / shared_memory copy"),
            ("read_view", "peer_view", "zero-copy read / shared_memory view"),
            ("read_copy", "floor_read", "copying read / kernel read (floor)"),
            ("read_copy", "kept_copy", "copying read / copy from kept mapping"),
            ("write", "floor_write", "write / kernel write (floor)"),
            ("floor_read", "np_copy", "kernel read (floor) / numpy copy"),
            ("floor_write", "np_copy", "kernel write (floor) / numpy copy"),
        ]:
            r = ratios(case, base)
            ms = statistics.median(times[(label, case)]) * 1e3
            print(f"{label:8} {what:44} {ms:12.3f} {statistics.median(r):10.2f} ({min(r):.2f}-{max(r):.2f})")
        view = [t * 1e3 for t in times[(label, "read_view")]]
        print(f"{label:8} {'zero-copy read, ms':44} {statistics.median(view):12.3f} "
              f"{'':>10} ({min(view):.3f}-{max(view):.3f} ms)")
        for case, what in [("np_copy", "numpy copy, ms"), ("scalar_read", "scalar read, ms")]:
            ms = [t * 1e3 for t in times[(label, case)]]
            print(f"{label:8} {what:44} {statistics.median(ms):12.3f} "
                  f"{'':>10} ({min(ms):.3f}-{max(ms):.3f} ms)")


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--one":
        global TAG
        TAG, label, case = sys.argv[2], sys.argv[3], sys.argv[4]
        array = source(label)
        kept = keep_attached(label) if case == "kept_copy" else None
        print(call(case, label, array))
        return
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 9
    cold_rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    setup()
    try:
        loads = [load()]
        start = time.strftime("%Y-%m-%d %H:%M:%S %Z")
        w = warm(rounds)
        loads.append(load())
        c = cold(cold_rounds)
        loads.append(load())
    finally:
        teardown()
    print(f"started {start}; {os.cpu_count()} CPUs; load average (1 min) at start, after warm, "
          f"after cold: {', '.join(f'{l:.1f}' for l in loads)}")
    table(f"warm: {rounds} rounds in one process per size", w)
    table(f"cold: {cold_rounds} rounds, a fresh process per call", c)


if __name__ == "__main__":
    main()
