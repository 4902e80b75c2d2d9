"""The benchmark's figures done by CPython's threads under its global lock.

    python3 peer_bench.py FIGURE [CPUS] [--quick]

FIGURE is handover, create_join, io_wakeup, fairness, scaling, idle, many,
convoy or reqresp;
each prints JSON objects, one a line, with "figure", "impl" and "value" (or
"samples"), in the form scripts/bench gathers.  The work matches what
vorn_bench_driver and vorn_compare_bench do for the thread library.
"""
import _thread
import json
import os
import random
import socket
import subprocess
import sys
import threading
import time

IMPL = "cpython"
QUICK = "--quick" in sys.argv


def emit(figure, value):
    print(json.dumps({"figure": figure, "impl": IMPL, "value": value}), flush=True)


def emit_samples(figure, samples):
    print(json.dumps({"figure": figure, "impl": IMPL, "samples": samples}), flush=True)


def compute(rounds):
    x = 88172645463325252
    for _ in range(rounds):
        x = (x * 6364136223846793005 + 1442695040888963407) & 0xFFFFFFFFFFFFFFFF
    return x


def handover(cpus):
    # By yield: two threads that only give the lock up (sleep(0) releases
    # it); a hand-over is counted when the other thread is the one that runs.
    seconds = 0.05 if QUICK else 0.5
    state = {"last": None, "switches": 0, "stop": False}

    def yielder(me):
        while not state["stop"]:
            if state["last"] != me:
                state["last"] = me
                state["switches"] += 1
            time.sleep(0)

    threads = [threading.Thread(target=yielder, args=(i,)) for i in range(2)]
    start = time.perf_counter()
    for t in threads:
        t.start()
    time.sleep(seconds)
    state["stop"] = True
    for t in threads:
        t.join()
    elapsed = time.perf_counter() - start
    emit("handover_yield_" + cpus, elapsed / max(state["switches"], 1) * 1e6)

    # By a blocking wake: the condition-variable ping-pong.
    rounds = 200 if QUICK else 5000
    cond = threading.Condition()
    turn = [0]

    def player(me, n):
        with cond:
            for _ in range(n):
                while turn[0] != me:
                    cond.wait()
                turn[0] = 1 - me
                cond.notify()

    other = threading.Thread(target=player, args=(1, rounds))
    other.start()
    start = time.perf_counter()
    player(0, rounds)
    other.join()
    elapsed = time.perf_counter() - start
    emit("handover_wake_" + cpus, elapsed / (2 * rounds) * 1e6)


def blocking_section():
    """The interpreter's lock given up and taken back around a C call: the same
    call through ctypes.CDLL, which releases the lock around it, and through
    ctypes.PyDLL, which keeps it; the difference per call, in nanoseconds."""
    import ctypes
    released = ctypes.CDLL(None).getppid
    kept = ctypes.PyDLL(None).getppid
    calls = 2000 if QUICK else 200000

    def per_call(f):
        start = time.perf_counter_ns()
        for _ in range(calls):
            f()
        return (time.perf_counter_ns() - start) / calls

    batches = 1 if QUICK else 5
    diffs = sorted(per_call(released) - per_call(kept) for _ in range(batches))
    emit("blocking_section", diffs[len(diffs) // 2])


def create_join():
    n = 200 if QUICK else 3000
    start = time.perf_counter()
    for _ in range(n):
        t = threading.Thread(target=lambda: None)
        t.start()
        t.join()
    emit("create_join", (time.perf_counter() - start) / n * 1e6)


def writer(fd, samples):
    for _ in range(samples):
        time.sleep(random.uniform(0.010, 0.030))
        os.write(fd, repr(time.monotonic()).ljust(32).encode())


def io_wakeup():
    samples = 10 if QUICK else 50
    r, w = os.pipe()
    child = subprocess.Popen([sys.executable, __file__, "writer", str(w), str(samples)], pass_fds=(w,))
    os.close(w)
    latency = []
    done = threading.Event()

    def reader():
        while True:
            data = os.read(r, 32)
            if len(data) < 32:
                break
            latency.append((time.monotonic() - float(data)) * 1e3)
        done.set()

    t = threading.Thread(target=reader)
    t.start()
    while not done.is_set():
        compute(1000)
    t.join()
    child.wait()
    emit_samples("io_wakeup", latency)


def fairness():
    seconds = 0.3 if QUICK else 3.0
    work = [0] * 8
    stop = [False]

    def worker(i):
        n = 0
        while not stop[0]:
            compute(16)
            n += 1
        work[i] = n

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    time.sleep(seconds)
    stop[0] = True
    for t in threads:
        t.join()
    emit("fairness", sum(work) ** 2 / (8 * sum(w * w for w in work)))


def run_threads(d, work):
    threads = [threading.Thread(target=compute, args=(work,)) for _ in range(d)]
    start = time.perf_counter()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return time.perf_counter() - start


def calibrate(seconds):
    work = 1000
    while True:
        start = time.perf_counter()
        compute(work)
        took = time.perf_counter() - start
        if took > 0.02:
            return int(work * seconds / took)
        work *= 4


def scaling():
    cpus = len(os.sched_getaffinity(0))
    work = calibrate(0.02 if QUICK else 0.1)
    run_threads(1, work // 10)
    one = run_threads(1, work)
    for d in (2, 4, 8):
        if d > cpus:
            break
        emit("scaling_compute_%d" % d, one / run_threads(d, work))


def context_switches():
    total = 0
    for task in os.listdir("/proc/self/task"):
        try:
            with open("/proc/self/task/%s/status" % task) as f:
                for line in f:
                    if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


def idle():
    window = 0.2 if QUICK else 2.0
    r, w = os.pipe()
    t = threading.Thread(target=os.read, args=(r, 1))
    t.start()
    time.sleep(0.1)
    for _ in range(5):
        # The reading of /proc stays outside the CPU window.
        csw = context_switches()
        cpu, start = time.process_time(), time.monotonic()
        time.sleep(window)
        cpu_used, wall = time.process_time() - cpu, time.monotonic() - start
        switches = context_switches() - csw
        emit("idle_cpu", 100.0 * cpu_used / wall)
        emit("idle_wakeups", switches / wall)
    os.write(w, b"x")
    t.join()


def resident_kib():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 1024.0


def many():
    # Threads of the interpreter's own thread module: threading.Thread.start
    # waits for each new thread to run, which with thousands of threads costs
    # more than the thread.  Each thread parks on a lock of its own and says
    # it is done on another; they are released one at a time at the end (a
    # single event would wake every thread at once, and ten thousand threads
    # then queue for the global lock for minutes).
    n = 200 if QUICK else 10000

    def body(park, done):
        park.acquire()
        done.release()

    def start_parked():
        park, done = _thread.allocate_lock(), _thread.allocate_lock()
        park.acquire()
        done.acquire()
        _thread.start_new_thread(body, (park, done))
        return park, done

    park, done = start_parked()
    park.release()
    done.acquire()
    start_rss = resident_kib()
    start = time.perf_counter()
    parked = [start_parked() for _ in range(n)]
    elapsed = time.perf_counter() - start
    parked_rss = resident_kib()
    emit("many_create_rate", n / elapsed)
    emit("many_rss_per_thread", (parked_rss - start_rss) / n)
    for park, done in parked:
        park.release()
        done.acquire()
    del parked
    # A thread that released `done` may not have ended yet.
    deadline = time.monotonic() + 10
    while _thread._count() > 0 and time.monotonic() < deadline:
        time.sleep(0)
    emit("many_rss_after_join", 100.0 * resident_kib() / start_rss)


class Crew:
    """Compute-bound threads, each counting the units of work it did."""

    def __init__(self, n):
        self.stop = False
        self.work = [0] * n
        self.threads = [threading.Thread(target=self.run, args=(i,)) for i in range(n)]
        for t in self.threads:
            t.start()

    def run(self, i):
        while not self.stop:
            compute(16)
            self.work[i] += 1

    def total(self):
        return sum(self.work)

    def end(self):
        self.stop = True
        for t in self.threads:
            t.join()


def echo(fd):
    while True:
        data = os.read(fd, 1)
        if not data:
            break
        os.write(fd, data)


def round_trip(fd):
    os.write(fd, b"x")
    if len(os.read(fd, 1)) != 1:
        raise RuntimeError("the echo process went away")


def ms_per_round_trip(fd):
    seconds = 0.02 if QUICK else 0.5
    min_trips = 2 if QUICK else 5
    round_trip(fd)
    trips = 0
    start = time.perf_counter()
    while True:
        round_trip(fd)
        trips += 1
        elapsed = time.perf_counter() - start
        if elapsed >= seconds and trips >= min_trips:
            return elapsed * 1e3 / trips


def convoy(cpus):
    # One byte to an echo process and back, the main thread's, beside 1 and
    # 4 compute-bound threads.
    ours, theirs = socket.socketpair()
    child = subprocess.Popen([sys.executable, __file__, "echo", str(theirs.fileno())],
                             pass_fds=(theirs.fileno(),))
    theirs.close()
    for n in (1, 4):
        crew = Crew(n)
        emit("convoy_%d_%s" % (n, cpus), ms_per_round_trip(ours.fileno()))
        crew.end()
    ours.close()
    child.wait()


def reqresp_client(fd, go, results, seconds):
    # On each byte from go, a session: a request every millisecond (at once
    # when the previous answer came late), then "e" and the response times,
    # in milliseconds, as one JSON line on results.
    out = os.fdopen(results, "w")
    while os.read(go, 1):
        times = []
        start = time.monotonic()
        slot = start
        while slot - start < seconds:
            sent = time.monotonic()
            if sent < slot:
                time.sleep(slot - sent)
                sent = time.monotonic()
            os.write(fd, b"q")
            os.read(fd, 1)
            answered = time.monotonic()
            times.append((answered - sent) * 1e3)
            slot = max(slot + 0.001, answered)
        os.write(fd, b"e")
        out.write(json.dumps(times) + "\n")
        out.flush()


def reqresp():
    # The main thread answers a paced client, a few microseconds of work a
    # request, beside 1 and 4 compute-bound threads; their work rate meanwhile
    # over their rate with the server idle.
    alone_seconds = 0.05 if QUICK else 0.3
    ours, theirs = socket.socketpair()
    go_r, go_w = os.pipe()
    results_r, results_w = os.pipe()
    child = subprocess.Popen(
        [sys.executable, __file__, "reqresp_client", str(theirs.fileno()), str(go_r), str(results_w),
         str(0.1 if QUICK else 1.0)],
        pass_fds=(theirs.fileno(), go_r, results_w))
    theirs.close()
    os.close(go_r)
    os.close(results_w)
    results = os.fdopen(results_r)
    fd = ours.fileno()
    for n in (1, 4):
        crew = Crew(n)
        work, start = crew.total(), time.perf_counter()
        time.sleep(alone_seconds)
        alone = (crew.total() - work) / (time.perf_counter() - start)
        os.write(go_w, b"g")
        work, start = crew.total(), time.perf_counter()
        while True:
            request = os.read(fd, 1)
            if request == b"e":
                break
            compute(50)
            os.write(fd, request)
        rate = (crew.total() - work) / (time.perf_counter() - start)
        crew.end()
        emit_samples("reqresp_%d" % n, json.loads(results.readline()))
        emit("reqresp_rate_%d" % n, rate / alone)
    os.close(go_w)
    child.wait()
    ours.close()


def main():
    args = [a for a in sys.argv[1:] if a != "--quick"]
    if args[0] == "writer":
        writer(int(args[1]), int(args[2]))
        return
    if args[0] == "echo":
        echo(int(args[1]))
        return
    if args[0] == "reqresp_client":
        reqresp_client(int(args[1]), int(args[2]), int(args[3]), float(args[4]))
        return
    figures = {"blocking_section": blocking_section, "create_join": create_join, "io_wakeup": io_wakeup,
               "fairness": fairness,
               "scaling": scaling, "idle": idle, "many": many, "reqresp": reqresp}
    if args[0] == "handover":
        handover(args[1] if len(args) > 1 else "4")
    elif args[0] == "convoy":
        convoy(args[1] if len(args) > 1 else "4")
    else:
        figures[args[0]]()


if __name__ == "__main__":
    main()
