#!/usr/bin/python3
"""Benchmark of the networkproxy daemon. Started by bench/run; see --help.

The real daemon runs against a pseudo-terminal controller (tests/support's
harness), a minimal local reporting server (report_sink.py, reply "{}") and
the S3 stand-in (tools/s3-standin). Every figure is measured beside its
reference in the same run, because the machine is shared and noisy:

  latency     LF of an event line written -> request body complete at the
              server; interleaved at random with the same POST made as a bare
              fork/exec of curl and through /bin/sh with popen (curl_ref,
              timed from just before the child is started to the same server
              stamp), and through the smallest possible gateway: a line on a
              pty of its own, read and posted with a bare fork/exec
              (curl_ref --pty), which shows what the pty itself costs.
  throughput  numbered events written as fast as the daemon takes them (at
              most WINDOW lines queued in the pty), order and loss checked at
              the server; blocks of them alternate with blocks through the
              smallest gateway, which pauses 100 ms after each line too.
  memory      VmRSS/RssAnon of the daemon along the event count (plus the
              exact figures from smaps_rollup, sampled all along, so growth
              can be put down to events or to firmware checks), and of
              s3_fetch_loop (the S3 layer alone) after 10 and 100 fetches.
  idle        whole-process CPU and wake-ups over an idle window, and the
              update worker's own CPU (schedstat, ns) for every firmware
              check of the run.
  leaks       valgrind on s3_fetch_loop (which exits normally) and on the
              daemon: a leak check through vgdb while it runs, after events
              and a firmware check, and memcheck's own one when SIGTERM ends
              it.

Prints the table (Markdown) at the end and writes all raw figures as JSON.
"""

import argparse
import json
import math
import os
import platform
import random
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import tty

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
sys.dont_write_bytecode = True   # leave no caches in the source tree
import harness  # noqa: E402  (needs the path above)

PYTHON = "/usr/bin/python3"
VERSION = "1.0.8"
BUCKET = "networkproxy-firmware"
# The S3 stand-in's default key pair, which is also the build's default.
ACCESS_KEY = "AKIAIOSFODNN7EXAMPLE"
SECRET_KEY = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY"

PAUSE_S = 0.1               # the serial worker's pause after every line
WIRE_BYTES_PER_S = 960      # 9600 baud, 8N1: 10 bits a byte
READY_GAP_S = 0.25          # after a daemon event's request arrived, time
                            # given to curl's exit and the 100 ms pause so
                            # the next line finds the worker in read()
WINDOW = 16                 # event lines queued in the pty at most (16 x
                            # 100 bytes stays well inside its ~4 KiB queue)
REQUEST_DEADLINE_S = 15     # one event or reference request, start to server
CLUSTER_GAP_S = 5.0         # update-worker CPU steps closer than this are
                            # one firmware check (checks are 60 s apart)


class BenchError(Exception):
    pass


# -- small helpers -------------------------------------------------------------

def percentile(values, p):
    """Nearest-rank percentile of `values` (p in 0..100)."""
    ordered = sorted(values)
    if not ordered:
        return float("nan")
    rank = max(1, math.ceil(p / 100.0 * len(ordered)))
    return ordered[rank - 1]


def ms(ns):
    return ns / 1e6


def fmt_ms(value, digits=2):
    return "%.*f ms" % (digits, value)


def wait_until(probe, timeout, interval=0.05):
    deadline = time.monotonic() + timeout
    while True:
        result = probe()
        if result:
            return result
        if time.monotonic() >= deadline:
            return None
        time.sleep(interval)


def proc_status(pid):
    """Selected fields (kB, counts) of /proc/PID/status."""
    fields = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            name, _, value = line.partition(":")
            if name in ("VmRSS", "RssAnon", "RssFile", "VmHWM", "Threads",
                        "voluntary_ctxt_switches",
                        "nonvoluntary_ctxt_switches"):
                fields[name] = int(value.split()[0])
    return fields


def exact_memory(pid):
    """(Rss, Anonymous) in KiB from /proc/PID/smaps_rollup. Unlike the
    counters in /proc/PID/status, which the kernel keeps per CPU and sums
    only roughly (they may lag by many pages), these come from walking the
    page tables, so a few KiB of growth is real growth."""
    values = {}
    with open("/proc/%d/smaps_rollup" % pid) as f:
        for line in f:
            name, _, rest = line.partition(":")
            if name in ("Rss", "Anonymous"):
                values[name] = int(rest.split()[0])
    return values["Rss"], values["Anonymous"]


def rss_by_mapping(pid, top=8):
    """The `top` largest shares of resident memory (KiB) by mapped file
    ("[anon]" for private anonymous memory, heap and stacks included)."""
    totals = {}
    name = None
    with open("/proc/%d/smaps" % pid) as f:
        for line in f:
            first = line.split(None, 1)[0]
            if "-" in first and not first.endswith(":"):
                parts = line.split(None, 5)
                name = parts[5].strip() if len(parts) > 5 else "[anon]"
                if name in ("[heap]", "[stack]") or name.startswith("[anon"):
                    name = "[anon]"
                name = os.path.basename(name) if name.startswith("/") else name
            elif first == "Rss:":
                totals[name] = totals.get(name, 0) + int(line.split()[1])
    return sorted(totals.items(), key=lambda kv: -kv[1])[:top]


def process_cpu_ns(pid):
    """CPU time of the whole process `pid` (all its threads, also ended
    ones), from the kernel's per-process CPU clock, in ns."""
    return time.clock_gettime_ns(((~pid) << 3) | 2)


def thread_cpu_ns(pid, tid):
    with open("/proc/%d/task/%d/schedstat" % (pid, tid)) as f:
        return int(f.read().split()[0])


def context_switches(pid):
    total = 0
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/status" % (pid, tid)) as f:
                for line in f:
                    if "ctxt_switches:" in line:
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


def machine_description():
    info = {"nproc": os.cpu_count(), "kernel": platform.release()}
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    info["cpu"] = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    try:
        with open("/proc/meminfo") as f:
            for line in f:
                if line.startswith("MemTotal:"):
                    info["ram_gib"] = round(int(line.split()[1]) / 1048576, 1)
    except OSError:
        pass
    try:
        with open("/etc/debian_version") as f:
            info["debian"] = f.read().strip()
    except OSError:
        pass
    info["load_start"] = os.getloadavg()
    return info


class LineReader:
    """Lines from a pipe, each read with a deadline."""

    def __init__(self, fd):
        self.fd = fd
        self.buf = b""

    def readline(self, timeout):
        deadline = time.monotonic() + timeout
        while b"\n" not in self.buf:
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            ready, _, _ = select.select([self.fd], [], [], left)
            if not ready:
                continue
            chunk = os.read(self.fd, 65536)
            if not chunk:
                return None
            self.buf += chunk
        line, _, self.buf = self.buf.partition(b"\n")
        return line


def stop_process(proc, timeout=5):
    if proc is None or proc.poll() is not None:
        return
    proc.terminate()
    try:
        proc.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait(timeout=timeout)


# -- servers and helpers -------------------------------------------------------

class Sink:
    """report_sink.py in its own process; collects its stamps by sequence."""

    def __init__(self):
        self.proc = subprocess.Popen(
            [PYTHON, os.path.join(HERE, "report_sink.py")],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.cond = threading.Condition()
        self.port = None
        self.received = {}     # seq -> server stamp (ns)
        self.bodies = {}       # seq -> body
        self.order = []        # seqs in order of arrival
        self.duplicates = 0
        self.unparsed = 0
        self.thread = threading.Thread(target=self._pump, daemon=True)
        self.thread.start()
        with self.cond:
            self.cond.wait_for(lambda: self.port is not None, timeout=20)
        if self.port is None:
            self.stop()
            raise BenchError("report sink did not start")
        self.host = "127.0.0.1:%d" % self.port

    def _pump(self):
        reader = LineReader(self.proc.stdout.fileno())
        while True:
            line = reader.readline(3600)
            if line is None:
                return
            if line.startswith(b"port "):
                with self.cond:
                    self.port = int(line.split()[1])
                    self.cond.notify_all()
                continue
            stamp, _, body = line.partition(b"\t")
            try:
                seq = int(json.loads(body)["n"])
            except (ValueError, KeyError, TypeError):
                with self.cond:
                    self.unparsed += 1
                continue
            with self.cond:
                if seq in self.received:
                    self.duplicates += 1
                else:
                    self.received[seq] = int(stamp)
                    self.bodies[seq] = body
                self.order.append(seq)
                self.cond.notify_all()

    def wait(self, seq, timeout=REQUEST_DEADLINE_S):
        with self.cond:
            self.cond.wait_for(lambda: seq in self.received, timeout=timeout)
            return self.received.get(seq)

    def count_in(self, seqs):
        with self.cond:
            return sum(1 for s in seqs if s in self.received)

    def stop(self):
        try:
            self.proc.stdin.close()
        except OSError:
            pass
        stop_process(self.proc)
        self.thread.join(timeout=5)


class S3Standin:
    def __init__(self, workdir):
        self.root = os.path.join(workdir, "s3")
        os.makedirs(os.path.join(self.root, BUCKET))
        with open(os.path.join(self.root, BUCKET, "update.txt"), "w") as f:
            f.write(VERSION + "\n")
        port_file = os.path.join(workdir, "s3.port")
        self.request_log = os.path.join(workdir, "s3-requests.log")
        self.stderr = open(os.path.join(workdir, "s3-standin.err"), "wb")
        self.proc = subprocess.Popen(
            [PYTHON, os.path.join(ROOT, "tools", "s3-standin"),
             "--root", self.root, "--port-file", port_file,
             "--request-log", self.request_log],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=self.stderr)
        if not wait_until(lambda: os.path.exists(port_file), 30):
            self.stop()
            raise BenchError("S3 stand-in did not start")
        with open(port_file) as f:
            self.port = int(f.read().strip())
        self.endpoint = "http://127.0.0.1:%d" % self.port

    def requests(self):
        try:
            with open(self.request_log) as f:
                return [l.split() for l in f if l.strip()]
        except OSError:
            return []

    def stop(self):
        stop_process(self.proc)
        self.stderr.close()


class CurlRef:
    def __init__(self, build, host):
        self.proc = subprocess.Popen(
            [os.path.join(build, "bench", "curl_ref"), host],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.reader = LineReader(self.proc.stdout.fileno())

    def run(self, kind, body):
        """Returns (start_ns, end_ns, exit status)."""
        self.proc.stdin.write(kind.encode() + b" " + body + b"\n")
        self.proc.stdin.flush()
        line = self.reader.readline(REQUEST_DEADLINE_S + 35)
        if line is None:
            raise BenchError("curl_ref gave no answer for a %s run" % kind)
        start, end, status = line.split()
        return int(start), int(end), int(status)

    def stop(self):
        try:
            self.proc.stdin.close()
        except OSError:
            pass
        stop_process(self.proc)


class PtyCurl:
    """curl_ref --pty: the smallest possible gateway. It reads lines from a
    pseudo-terminal of its own, posts each with a bare fork/exec of curl and
    pauses 100 ms, as the daemon does, but does nothing else; so the
    terminal's and curl's share can be told apart from the daemon's."""

    def __init__(self, build, host):
        self.master, self.slave = os.openpty()
        os.set_inheritable(self.master, False)
        os.set_inheritable(self.slave, False)
        tty.setraw(self.slave)
        self.proc = subprocess.Popen(
            [os.path.join(build, "bench", "curl_ref"), host, "--pty",
             os.ttyname(self.slave), str(int(PAUSE_S * 1000))],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
        if LineReader(self.proc.stdout.fileno()).readline(20) != b"ready":
            self.stop()
            raise BenchError("curl_ref --pty did not start")

    def send_timed(self, line):
        os.write(self.master, line[:-1])
        stamp = time.monotonic_ns()
        os.write(self.master, line[-1:])
        return stamp

    def stop(self):
        stop_process(self.proc)
        for fd in (self.master, self.slave):
            try:
                os.close(fd)
            except OSError:
                pass


class CpuSampler(threading.Thread):
    """Samples the update worker's own CPU time (ns) every `period` seconds.

    That thread does nothing but firmware checks and sleeps 60 s between
    them, so its CPU time is a staircase with one step per check.
    """

    def __init__(self, pid, tid, period=0.25):
        super().__init__(daemon=True)
        self.pid, self.tid, self.period = pid, tid, period
        self.samples = []   # (monotonic s, cpu ns)
        self.anon = []      # (monotonic s, exact anonymous KiB) of the daemon
        self.halt = threading.Event()

    def run(self):
        while not self.halt.is_set():
            try:
                now = time.monotonic()
                self.samples.append((now, thread_cpu_ns(self.pid, self.tid)))
                self.anon.append((now, exact_memory(self.pid)[1]))
            except OSError:
                return
            self.halt.wait(self.period)

    def anon_growth(self, t0, t1):
        """Anonymous memory growth (KiB, exact) between t0 and t1: (total,
        the part that came within a second or two of a firmware check)."""
        checks = [c["t"] for c in self.checks()]
        total = at_checks = 0
        for (ta, a), (tb, b) in zip(self.anon, self.anon[1:]):
            if tb <= t0 or tb > t1 or b == a:
                continue
            total += b - a
            if any(c - 1.0 <= tb <= c + 2.0 for c in checks):
                at_checks += b - a
        return total, at_checks

    def checks(self):
        """CPU (ns) and time of every whole check seen in the samples."""
        steps = []
        for (t0, c0), (t1, c1) in zip(self.samples, self.samples[1:]):
            if c1 > c0:
                steps.append((t1, c1 - c0))
        clusters = []
        for t, d in steps:
            if clusters and t - clusters[-1]["last"] < CLUSTER_GAP_S:
                clusters[-1]["cpu_ns"] += d
                clusters[-1]["last"] = t
            else:
                clusters.append({"t": t, "last": t, "cpu_ns": d})
        # A check still running when sampling stopped is not whole.
        if clusters and self.samples and \
                self.samples[-1][0] - clusters[-1]["last"] < 1.0:
            clusters.pop()
        return clusters


# -- the daemon ------------------------------------------------------------------

def event_line(seq, size):
    """An event line of exactly `size` bytes with CR LF, numbered `seq`."""
    text = "i:n=%06d,door=1,mac=001122334455" % seq
    room = size - 2 - len(text)
    if room >= 4:
        text += ",x=" + "a" * (room - 3)
    if len(text) != size - 2:
        raise BenchError("cannot build a %d-byte event line" % size)
    return (text + "\r\n").encode()


class Bench:
    def __init__(self, args):
        self.args = args
        self.build = os.path.abspath(args.build)
        self.daemon_bin = os.path.join(self.build, "networkproxy")
        harness.BIN = self.daemon_bin
        self.workdir = tempfile.mkdtemp(prefix="np-bench-")
        self.results = {"mode": args.mode, "machine": machine_description()}
        self.cleanups = []
        self.seq = 0
        self.daemon_events = 0
        self.memory = []
        self.memory_marks = [100, 500, 1000, 1500, 2000]

    def next_seq(self):
        self.seq += 1
        return self.seq

    def log(self, text):
        print("[%s] %s" % (time.strftime("%H:%M:%S"), text), flush=True)

    # -- set-up ------------------------------------------------------------------

    def start(self):
        self.sink = Sink()
        self.cleanups.append(self.sink.stop)
        self.s3 = S3Standin(self.workdir)
        self.cleanups.append(self.s3.stop)
        self.ref = CurlRef(self.build, self.sink.host)
        self.cleanups.append(self.ref.stop)
        self.pty_ref = PtyCurl(self.build, self.sink.host)
        self.cleanups.append(self.pty_ref.stop)
        self.log("starting the daemon (start-up takes 10 s)")
        self.daemon = harness.Daemon(
            env={"NETWORKPROXY_REPORT_HOST": self.sink.host,
                 "AWS_ENDPOINT_URL_S3": self.s3.endpoint,
                 "AWS_ENDPOINT_URL": self.s3.endpoint},
            default_answer=("version=%s\r\n" % VERSION).encode())
        self.cleanups.append(self.daemon.stop)
        if not self.daemon.wait_started(timeout=40):
            raise BenchError("daemon did not finish its handshake")
        if not self.daemon.wait_log("Versions match", timeout=30):
            raise BenchError("first firmware check did not report matching "
                             "versions; log:\n" + self.daemon.log_text())
        self.pid = self.daemon.proc.pid
        self.find_threads()
        self.first_check_cpu_ns = thread_cpu_ns(self.pid, self.update_tid)
        self.sampler = CpuSampler(self.pid, self.update_tid)
        self.sampler.start()
        self.cleanups.append(self.sampler.halt.set)
        self.sample_memory("after start-up")
        self.results["rss_by_mapping"] = rss_by_mapping(self.pid)
        self.log("largest resident shares: " + ", ".join(
            "%s %d KiB" % kv for kv in self.results["rss_by_mapping"]))

    def find_threads(self):
        """Main thread, serial worker (blocked in read) and update worker."""
        def threads():
            tids = sorted(int(t) for t in os.listdir("/proc/%d/task" % self.pid))
            return tids if len(tids) == 3 else None
        tids = wait_until(threads, 10)
        if not tids:
            raise BenchError("expected 3 daemon threads")
        workers = [t for t in tids if t != self.pid]

        def in_read(tid):
            try:
                with open("/proc/%d/task/%d/syscall" % (self.pid, tid)) as f:
                    return f.read().split()[0] == "0"
            except OSError:
                return False
        serial = [t for t in workers if in_read(t)]
        # Threads are numbered in creation order: serial first, then update.
        self.serial_tid = serial[0] if serial else workers[0]
        self.update_tid = [t for t in workers if t != self.serial_tid][0]

    def sample_memory(self, label):
        status = proc_status(self.pid)
        exact_rss, exact_anon = exact_memory(self.pid)
        entry = {"label": label, "events": self.daemon_events,
                 "t": time.monotonic(),
                 "exact_rss_kib": exact_rss, "exact_anon_kib": exact_anon,
                 "vmrss_kib": status["VmRSS"], "rssanon_kib": status["RssAnon"],
                 "rssfile_kib": status["RssFile"], "vmhwm_kib": status["VmHWM"],
                 "threads": status["Threads"]}
        self.memory.append(entry)
        self.log("memory %s: VmRSS %d KiB, RssAnon %d KiB (exact: Rss %d KiB, "
                 "Anonymous %d KiB)" % (label, entry["vmrss_kib"],
                                        entry["rssanon_kib"], exact_rss, exact_anon))

    def count_event(self):
        self.daemon_events += 1
        while self.memory_marks and self.daemon_events >= self.memory_marks[0]:
            self.sample_memory("after %d events" % self.memory_marks.pop(0))

    # -- 1. latency ----------------------------------------------------------------

    def send_timed(self, line):
        """Writes `line`, stamping the moment its final LF is written."""
        self.daemon.send_line(line[:-1])
        stamp = time.monotonic_ns()
        self.daemon.send_line(line[-1:])
        return stamp

    def latency(self, rounds, size=40):
        self.log("latency: %d rounds of daemon / bare curl / popen, "
                 "%d-byte lines, interleaved" % (rounds, size))
        # Warm-up, which also gives the exact object the daemon posts.
        last_arrival = 0
        template = None
        # Both line sizes, so that their first-time costs (and first-touch
        # memory) are behind us before anything is measured.
        for warm_size in (100, 100, 100, size, size, size):
            seq = self.next_seq()
            self.send_timed(event_line(seq, warm_size))
            if self.sink.wait(seq) is None:
                raise BenchError("warm-up event %d never reached the server" % seq)
            self.count_event()
            last_arrival = time.monotonic()
            template = (self.sink.bodies[seq], b'"n": "%06d"' % seq)
            time.sleep(READY_GAP_S)
        body, number = template
        if body.count(number) != 1:
            raise BenchError("cannot find the event number in %r" % body)
        self.template = template
        self.results["event_object"] = body.decode("latin-1")

        samples = {"daemon": [], "exec": [], "popen": [], "pty": []}
        runtimes = {"exec": [], "popen": []}
        failures = 0
        last_pty = 0
        for _ in range(rounds):
            kinds = list(samples)
            random.shuffle(kinds)
            for kind in kinds:
                seq = self.next_seq()
                if kind == "daemon":
                    gap = READY_GAP_S - (time.monotonic() - last_arrival)
                    if gap > 0:
                        time.sleep(gap)
                    start = self.send_timed(event_line(seq, size))
                    arrived = self.sink.wait(seq)
                    last_arrival = time.monotonic()
                    if arrived is None:
                        failures += 1
                        continue
                    self.count_event()
                elif kind == "pty":
                    gap = READY_GAP_S - (time.monotonic() - last_pty)
                    if gap > 0:
                        time.sleep(gap)
                    start = self.pty_ref.send_timed(
                        body.replace(number, b'"n": "%06d"' % seq) + b"\n")
                    arrived = self.sink.wait(seq)
                    last_pty = time.monotonic()
                    if arrived is None:
                        failures += 1
                        continue
                else:
                    start, end, status = self.ref.run(
                        kind, body.replace(number, b'"n": "%06d"' % seq))
                    arrived = self.sink.wait(seq)
                    if arrived is None or status != 0:
                        failures += 1
                        continue
                    runtimes[kind].append(end - start)
                samples[kind].append(arrived - start)
        if failures:
            raise BenchError("%d latency requests never arrived" % failures)
        out = {"rounds": rounds, "line_bytes": size}
        for kind, values in samples.items():
            out[kind] = {"p50_ms": ms(percentile(values, 50)),
                         "p99_ms": ms(percentile(values, 99)),
                         "min_ms": ms(min(values)), "n": len(values)}
        for kind, values in runtimes.items():
            out[kind]["run_p50_ms"] = ms(percentile(values, 50))
            out[kind]["run_p99_ms"] = ms(percentile(values, 99))
        out["ratio_p50"] = out["daemon"]["p50_ms"] / out["exec"]["p50_ms"]
        out["ratio_p99"] = out["daemon"]["p99_ms"] / out["exec"]["p99_ms"]
        self.results["latency"] = out
        self.log("latency p50/p99: daemon %.2f/%.2f ms, bare curl %.2f/%.2f ms, "
                 "popen %.2f/%.2f ms, pty + bare curl %.2f/%.2f ms" % (
                     out["daemon"]["p50_ms"], out["daemon"]["p99_ms"],
                     out["exec"]["p50_ms"], out["exec"]["p99_ms"],
                     out["popen"]["p50_ms"], out["popen"]["p99_ms"],
                     out["pty"]["p50_ms"], out["pty"]["p99_ms"]))

    # -- 2. throughput ---------------------------------------------------------------

    def stream(self, write, seqs, make_line, on_arrival=None):
        """Writes the lines of `seqs` as fast as they are taken, keeping at
        most WINDOW of them unanswered. Returns the server stamps of those
        that arrived, in sequence order."""
        sent = done = 0
        stall_deadline = time.monotonic() + REQUEST_DEADLINE_S
        while done < len(seqs):
            while sent < len(seqs) and sent - done < WINDOW:
                write(make_line(seqs[sent]))
                sent += 1
            with self.sink.cond:
                self.sink.cond.wait(timeout=0.5)
            # Counted over all sent so far, so that a line lost or answered
            # out of order cannot be counted twice.
            now_done = self.sink.count_in(seqs[:sent])
            if now_done > done:
                if on_arrival:
                    for _ in range(now_done - done):
                        on_arrival()
                done = now_done
                stall_deadline = time.monotonic() + REQUEST_DEADLINE_S
            elif time.monotonic() > stall_deadline:
                break   # the rest is lost
        with self.sink.cond:
            return [self.sink.received[s] for s in seqs if s in self.sink.received]

    def throughput(self, count, size, block=100, ref_block=50):
        """Blocks of `block` daemon events alternate with blocks of
        `ref_block` events through the minimal gateway (pty -> bare curl ->
        the same 100 ms pause), so both see the same machine."""
        self.log("throughput: %d events of %d bytes in blocks of %d, at most %d "
                 "queued, alternating with the minimal gateway"
                 % (count, size, block, WINDOW))
        body, number = self.template
        seqs = []
        spans = {"daemon": [0, 0.0], "ref": [0, 0.0]}   # intervals, seconds

        def add(kind, stamps):
            if len(stamps) > 1:
                spans[kind][0] += len(stamps) - 1
                spans[kind][1] += (stamps[-1] - stamps[0]) / 1e9

        cpu_start = thread_cpu_ns(self.pid, self.serial_tid)
        left = count
        while left > 0:
            n = min(block, left)
            left -= n
            block_seqs = [self.next_seq() for _ in range(n)]
            seqs += block_seqs
            add("daemon", self.stream(self.daemon.send_line, block_seqs,
                                      lambda q: event_line(q, size),
                                      self.count_event))
            ref_seqs = [self.next_seq() for _ in range(ref_block)]
            add("ref", self.stream(
                lambda line: os.write(self.pty_ref.master, line), ref_seqs,
                lambda q: body.replace(number, b'"n": "%06d"' % q) + b"\n"))
        cpu_ns = thread_cpu_ns(self.pid, self.serial_tid) - cpu_start
        wanted = set(seqs)
        with self.sink.cond:
            arrived = [q for q in self.sink.order if q in wanted]
        lost = count - len(set(arrived))
        reordered = sum(1 for a, b in zip(arrived, arrived[1:]) if b < a)
        rate = spans["daemon"][0] / spans["daemon"][1] if spans["daemon"][1] else float("nan")
        ref_rate = spans["ref"][0] / spans["ref"][1] if spans["ref"][1] else float("nan")
        out = {"events": count, "line_bytes": size, "lost": lost,
               "reordered": reordered,
               "duplicates": len(arrived) - len(set(arrived)),
               "rate_per_s": rate, "cycle_ms": 1000.0 / rate,
               "ref_rate_per_s": ref_rate, "ref_cycle_ms": 1000.0 / ref_rate,
               "ref_events": spans["ref"][0],
               "serial_worker_cpu_ms_per_event": ms(cpu_ns) / max(1, len(arrived)),
               "pause_ceiling_per_s": 1 / PAUSE_S,
               "wire_limit_per_s": WIRE_BYTES_PER_S / size}
        self.results.setdefault("throughput", []).append(out)
        self.log("throughput %d-byte: %.3f events/s (cycle %.2f ms), lost %d, "
                 "out of order %d; minimal gateway %.3f events/s (cycle %.2f ms)"
                 % (size, rate, out["cycle_ms"], lost, reordered, ref_rate,
                    out["ref_cycle_ms"]))

    # -- 4. idle -----------------------------------------------------------------------

    def idle(self, seconds):
        self.log("idle: %d s without events" % seconds)
        cpu0 = process_cpu_ns(self.pid)
        sw0 = context_switches(self.pid)
        t0 = time.monotonic()
        checks0 = len(self.s3.requests())
        time.sleep(seconds)
        cpu1 = process_cpu_ns(self.pid)
        sw1 = context_switches(self.pid)
        t1 = time.monotonic()
        checks = len(self.s3.requests()) - checks0
        window_checks = [c for c in self.sampler.checks() if t0 <= c["t"] <= t1]
        check_cpu = sum(c["cpu_ns"] for c in window_checks)
        elapsed = t1 - t0
        out = {"seconds": elapsed, "cpu_ms": ms(cpu1 - cpu0),
               "checks_in_window": checks,
               "cpu_ms_without_checks": ms(cpu1 - cpu0 - check_cpu),
               "cpu_percent": 100.0 * (cpu1 - cpu0) / 1e9 / elapsed,
               "wakeups_per_s": (sw1 - sw0) / elapsed}
        self.results["idle"] = out
        self.log("idle: %.2f ms CPU in %.0f s (%d checks), %.2f wake-ups/s"
                 % (out["cpu_ms"], elapsed, checks, out["wakeups_per_s"]))

    def check_costs(self):
        clusters = self.sampler.checks()
        out = {"first_check_cpu_ms": ms(self.first_check_cpu_ns),
               "checks": [ms(c["cpu_ns"]) for c in clusters],
               "times": [c["t"] for c in clusters]}
        if clusters:
            values = [c["cpu_ns"] for c in clusters]
            out["p50_ms"] = ms(percentile(values, 50))
            out["max_ms"] = ms(max(values))
        self.results["check_cpu"] = out
        self.log("daemon CPU per firmware check: first %.2f ms, later %s ms"
                 % (out["first_check_cpu_ms"],
                    ", ".join("%.2f" % c for c in out["checks"]) or "none seen"))

    # -- 3. the S3 layer alone ---------------------------------------------------------

    def s3_env(self):
        env = dict(os.environ)
        env.update({"AWS_ACCESS_KEY_ID": ACCESS_KEY,
                    "AWS_SECRET_ACCESS_KEY": SECRET_KEY,
                    "AWS_ENDPOINT_URL_S3": self.s3.endpoint,
                    "AWS_ENDPOINT_URL": self.s3.endpoint})
        env.pop("AWS_SESSION_TOKEN", None)
        return env

    def fetch_loop(self, count=100):
        self.log("S3 layer: %d version-file fetches back to back" % count)
        run = subprocess.run(
            [os.path.join(self.build, "bench", "s3_fetch_loop"),
             "--count", str(count), "--sample", "10,%d" % count],
            env=self.s3_env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            timeout=count * 2 + 60)
        fetches, memory = [], {}
        for line in run.stdout.decode().splitlines():
            item = json.loads(line)
            if "fetch" in item:
                fetches.append(item)
            else:
                memory[item["after"]] = item
        if run.returncode != 0 or len(fetches) != count:
            raise BenchError("s3_fetch_loop failed: %s" % run.stderr.decode()[-2000:])
        wall = [f["wall_ns"] for f in fetches]
        cpu = [f["cpu_ns"] for f in fetches]
        out = {"count": count,
               "wall_p50_ms": ms(percentile(wall, 50)),
               "wall_p99_ms": ms(percentile(wall, 99)),
               "cpu_p50_ms": ms(percentile(cpu, 50)),
               "cpu_p99_ms": ms(percentile(cpu, 99)),
               "first_wall_ms": ms(wall[0]), "first_cpu_ms": ms(cpu[0]),
               "memory": {str(k): v for k, v in memory.items()}}
        self.results["s3_layer"] = out
        self.log("S3 fetch: wall p50 %.2f ms p99 %.2f ms; CPU p50 %.2f ms p99 "
                 "%.2f ms; memory %s" % (out["wall_p50_ms"], out["wall_p99_ms"],
                                         out["cpu_p50_ms"], out["cpu_p99_ms"],
                                         out["memory"]))

    # -- leaks -----------------------------------------------------------------------------

    def valgrind_fetch_loop(self):
        self.log("valgrind: s3_fetch_loop, 20 fetches, full leak check at exit")
        log_file = os.path.join(self.workdir, "valgrind-fetch.log")
        run = subprocess.run(
            ["valgrind", "--leak-check=full", "--log-file=" + log_file,
             os.path.join(self.build, "bench", "s3_fetch_loop"),
             "--count", "20", "--sample", "20"],
            env=self.s3_env(), stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL, timeout=300)
        with open(log_file) as f:
            text = f.read()
        return {"exit": run.returncode, **leak_summary(text)}

    def valgrind_daemon(self):
        self.log("valgrind: daemon with events, replies with instructions and "
                 "a firmware check; leak check through vgdb while it runs")
        log_file = os.path.join(self.workdir, "valgrind-daemon.log")
        vg_prefix = ["valgrind", "--leak-check=full", "--vgdb=yes",
                     "--log-file=" + log_file]

        class ValgrindDaemon(harness.Daemon):
            def command(self):
                return vg_prefix + super().command()

        server = harness.ReportServer()
        daemon = None
        try:
            daemon = ValgrindDaemon(
                env={"NETWORKPROXY_REPORT_HOST": server.host,
                     "AWS_ENDPOINT_URL_S3": self.s3.endpoint,
                     "AWS_ENDPOINT_URL": self.s3.endpoint},
                default_answer=("version=%s\r\n" % VERSION).encode())
            if not daemon.wait_started(timeout=90):
                raise BenchError("daemon under valgrind did not start")
            if not daemon.wait_log("Versions match", timeout=90):
                raise BenchError("no firmware check under valgrind")
            server.push({"body": '{"cards":"AB,CD","colour":"green","sequence":"2"}'},
                        {"body": "not json"},
                        {"body": '{"colour": 7, "cards": null}'})
            lines = 8
            for i in range(lines):
                daemon.send_line(event_line(900000 + i, 40 if i % 2 else 100))
            if len(server.wait_requests(lines, timeout=120)) < lines:
                raise BenchError("events under valgrind did not all arrive")
            # Let the last instructions' "f:" go out and the worker settle.
            daemon.wait_commands(9, timeout=30)
            time.sleep(1)
            vg = subprocess.run(["vgdb", "--pid=%d" % daemon.proc.pid,
                                 "leak_check", "full", "reachable", "any"],
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                timeout=120)
            text = vg.stdout.decode("latin-1")
            out = {"events": lines, "vgdb_exit": vg.returncode,
                   **leak_summary(text)}
            with open(os.path.join(self.workdir, "vgdb-leak-check.txt"), "w") as f:
                f.write(text)
            # SIGTERM ends it; memcheck still checks for leaks on a fatal
            # signal, which gives a second summary to compare with.
            daemon.stop()
            with open(log_file) as f:
                log = f.read()
            out["at_sigterm"] = leak_summary(log)
            out["memory_errors"] = len(re.findall(
                r"Invalid (read|write|free)|uninitialised|Conditional jump|"
                r"Mismatched free|overlap", log))
            return out
        finally:
            if daemon is not None:
                daemon.stop()
            server.stop()

    # -- run ---------------------------------------------------------------------------

    def run(self):
        a = self.args
        try:
            self.start()
            self.latency(a.rounds)
            self.throughput(a.events, 40)
            rest = max(a.min_events_100, a.total_events - self.daemon_events)
            self.throughput(rest, 100)
            if self.memory[-1]["events"] != self.daemon_events:
                self.sample_memory("after %d events" % self.daemon_events)
            self.idle(a.idle)
            self.sample_memory("after idle")
            self.sampler.halt.set()
            self.sampler.join(timeout=5)
            self.check_costs()
            for before, after in zip(self.memory, self.memory[1:]):
                total, at_checks = self.sampler.anon_growth(before["t"], after["t"])
                after["anon_growth_kib"] = total
                after["anon_growth_at_checks_kib"] = at_checks
            self.results["memory"] = self.memory
            # Every change of RssAnon the sampler saw, relative to the start.
            t_start = self.memory[0]["t"]
            self.results["anon_steps"] = [
                (round(tb - t_start, 2), b) for (_, a), (tb, b)
                in zip(self.sampler.anon, self.sampler.anon[1:]) if b != a]
            self.results["check_times"] = [
                round(t - t_start, 2) for t in self.results["check_cpu"]["times"]]
            self.daemon.stop()
            self.fetch_loop(100)
            if a.valgrind:
                self.results["valgrind"] = {
                    "s3_fetch_loop": self.valgrind_fetch_loop(),
                    "daemon": self.valgrind_daemon()}
            self.results["machine"]["load_end"] = os.getloadavg()
        finally:
            for cleanup in reversed(self.cleanups):
                try:
                    cleanup()
                except Exception as error:  # keep cleaning up
                    print("cleanup: %s" % error, file=sys.stderr)
            if not a.keep:
                shutil.rmtree(self.workdir, ignore_errors=True)
            else:
                print("work files kept in %s" % self.workdir)
        return self.results


def leak_summary(text):
    """Byte counts of memcheck's leak summary in `text` (None: not found)."""
    out = {}
    for kind in ("definitely lost", "indirectly lost", "possibly lost",
                 "still reachable"):
        found = re.findall(kind + r": ([\d,]+) bytes in ([\d,]+) blocks", text)
        out[kind.replace(" ", "_")] = (
            int(found[-1][0].replace(",", "")) if found else None)
    if out["definitely_lost"] is None and (
            "All heap blocks were freed" in text or "no leaks are possible" in text):
        out = {k: 0 for k in out}
    return out


# -- the table ------------------------------------------------------------------------------

def checks_between(r, first, last):
    times = r.get("check_cpu", {}).get("times", [])
    return sum(1 for t in times if first["t"] < t <= last["t"])


def mib(kib):
    return kib / 1024.0


def verdict(ok):
    return "yes" if ok else "**no**"


def table(r):
    rows = []
    lat = r.get("latency")
    if lat:
        d, e, p = lat["daemon"], lat["exec"], lat["popen"]
        rows.append((
            "Added latency per event, p50 (LF written → POST complete at server; "
            "%d-byte line, %d rounds)" % (lat["line_bytes"], lat["rounds"]),
            fmt_ms(d["p50_ms"]),
            "bare curl %s, popen %s" % (fmt_ms(e["p50_ms"]), fmt_ms(p["p50_ms"])),
            "%.3f × bare curl" % lat["ratio_p50"],
            "≤ 1.1 × bare curl", verdict(lat["ratio_p50"] <= 1.1)))
        rows.append((
            "Added latency per event, p99", fmt_ms(d["p99_ms"]),
            "bare curl %s, popen %s" % (fmt_ms(e["p99_ms"]), fmt_ms(p["p99_ms"])),
            "%.3f × bare curl, %.3f × popen" % (lat["ratio_p99"],
                                                d["p99_ms"] / p["p99_ms"]),
            "< popen p99", verdict(d["p99_ms"] < p["p99_ms"])))
        q = lat["pty"]
        rows.append((
            "Same path without the daemon: pty line → bare curl (p50 / p99)",
            "%s / %s" % (fmt_ms(q["p50_ms"]), fmt_ms(q["p99_ms"])),
            "bare curl %s / %s" % (fmt_ms(e["p50_ms"]), fmt_ms(e["p99_ms"])),
            "%.3f × bare curl; daemon %.3f × this" % (
                q["p50_ms"] / e["p50_ms"], d["p50_ms"] / q["p50_ms"]),
            "(reference only)", ""))
        rows.append((
            "Whole curl run (start → exit), p50 / p99", "—",
            "bare curl %s / %s, popen %s / %s" % (
                fmt_ms(e["run_p50_ms"]), fmt_ms(e["run_p99_ms"]),
                fmt_ms(p["run_p50_ms"]), fmt_ms(p["run_p99_ms"])),
            "", "(reference only)", ""))
    for t in r.get("throughput", []):
        limit = min(t["pause_ceiling_per_s"], t["wire_limit_per_s"])
        target = "≥ 9.4/s, 0 lost, 0 reordered" if t["line_bytes"] == 40 else \
            "(no target) 0 lost, 0 reordered"
        ok = t["lost"] == 0 and t["reordered"] == 0 and t["duplicates"] == 0
        if t["line_bytes"] == 40:
            ok = ok and t["rate_per_s"] >= 9.4
        rows.append((
            "Throughput, %d-byte lines (%d events)" % (t["line_bytes"], t["events"]),
            "%.2f events/s (%.1f ms a cycle); lost %d, out of order %d"
            % (t["rate_per_s"], t["cycle_ms"], t["lost"], t["reordered"]),
            "minimal gateway (pty → bare curl → 100 ms pause): %.2f/s (%.1f ms a "
            "cycle, %d events); 100 ms pause alone: %.0f/s; 9600-baud wire: %.1f/s"
            % (t["ref_rate_per_s"], t["ref_cycle_ms"], t["ref_events"],
               t["pause_ceiling_per_s"], t["wire_limit_per_s"]),
            "%.3f × minimal gateway; %.1f %% of %.1f/s; daemon adds %.1f ms a cycle"
            % (t["rate_per_s"] / t["ref_rate_per_s"],
               100.0 * t["rate_per_s"] / limit, limit,
               t["cycle_ms"] - t["ref_cycle_ms"]),
            target, verdict(ok)))
    mem = r.get("memory")
    if mem:
        start = mem[0]
        after = [m for m in mem if m["label"].startswith("after ") and m["events"] > 0]
        # The baseline is taken once every kind of work has run at least
        # once (first touches of pages are not growth): after 500 events in
        # a full run, after 100 in a short one.
        base_events = 500 if max(m["events"] for m in mem) >= 1000 else 100
        base = next((m for m in after if m["events"] >= base_events),
                    after[0] if after else start)
        last = max((m for m in mem if m["label"] != "after idle"),
                   key=lambda m: m["events"])
        rss_max = max(m["vmrss_kib"] for m in mem)
        anon_max = max(m["rssanon_kib"] for m in mem)
        grow_anon = last["exact_anon_kib"] - base["exact_anon_kib"]
        grow_rss = last["exact_rss_kib"] - base["exact_rss_kib"]
        # Growth that came with a firmware check is the update worker's, not
        # the events'; it is shown, and judged apart.
        span = [m for m in mem if base["t"] < m["t"] <= last["t"]]
        at_checks = sum(m.get("anon_growth_at_checks_kib", 0) for m in span)
        by_events = grow_anon - at_checks
        rows.append((
            "Daemon memory after start-up", "VmRSS %.2f MiB, RssAnon %.2f MiB"
            % (mib(start["vmrss_kib"]), mib(start["rssanon_kib"])),
            "", "", "RSS < 14 MiB, anon < 3 MiB",
            verdict(start["vmrss_kib"] < 14 * 1024 and start["rssanon_kib"] < 3 * 1024)))
        rows.append((
            "Daemon memory after %d events" % last["events"],
            "VmRSS %.2f MiB, RssAnon %.2f MiB" % (mib(last["vmrss_kib"]),
                                                 mib(last["rssanon_kib"])),
            "after %d events: VmRSS %.2f, RssAnon %.2f MiB"
            % (base["events"], mib(base["vmrss_kib"]), mib(base["rssanon_kib"])),
            "exact growth %+d KiB RSS, %+d KiB anon, of which %+d KiB came with the "
            "%d firmware checks in between and %+d KiB with the events"
            % (grow_rss, grow_anon, at_checks, checks_between(r, base, last),
               by_events),
            "RSS < 14 MiB, anon < 3 MiB, flat",
            verdict(rss_max < 14 * 1024 and anon_max < 3 * 1024 and by_events <= 8)))
    s3 = r.get("s3_layer")
    if s3:
        m10 = s3["memory"].get("10")
        m100 = s3["memory"].get(str(s3["count"]))
        if m10 and m100:
            grow = m100["exact_anon_kib"] - m10["exact_anon_kib"]
            grow_rss = m100["exact_rss_kib"] - m10["exact_rss_kib"]
            rows.append((
                "S3 layer memory (s3_fetch_loop)",
                "after %d fetches: VmRSS %.2f MiB, RssAnon %.2f MiB"
                % (s3["count"], mib(m100["vmrss_kib"]), mib(m100["rssanon_kib"])),
                "after 10: VmRSS %.2f MiB, RssAnon %.2f MiB"
                % (mib(m10["vmrss_kib"]), mib(m10["rssanon_kib"])),
                "exact growth %+d KiB RSS, %+d KiB anon" % (grow_rss, grow),
                "flat", verdict(grow <= 8 and grow_rss <= 64)))
    vg = r.get("valgrind")
    if vg:
        f, dmn = vg["s3_fetch_loop"], vg["daemon"]
        ok = f.get("definitely_lost") == 0 and dmn.get("definitely_lost") == 0 \
            and dmn["at_sigterm"].get("definitely_lost") == 0
        rows.append((
            "valgrind (memcheck) leak check",
            "daemon, %d events (3 with instructions) + 1 firmware check: definitely "
            "lost %s B, possibly %s B (vgdb while running; %s B definitely lost "
            "at SIGTERM), %d memory errors; s3_fetch_loop, 20 fetches, at exit: "
            "definitely lost %s B"
            % (dmn["events"], dmn.get("definitely_lost"), dmn.get("possibly_lost"),
               dmn["at_sigterm"].get("definitely_lost"), dmn["memory_errors"],
               f.get("definitely_lost")),
            "", "", "nothing definitely lost", verdict(ok)))
    idle = r.get("idle")
    if idle:
        rows.append((
            "Idle CPU (%.0f s window, %d firmware check%s)"
            % (idle["seconds"], idle["checks_in_window"],
               "" if idle["checks_in_window"] == 1 else "s"),
            "%.2f ms (%.4f %% of a core); %.2f ms without the checks; "
            "%.2f wake-ups/s" % (idle["cpu_ms"], idle["cpu_percent"],
                                 idle["cpu_ms_without_checks"],
                                 idle["wakeups_per_s"]),
            "", "", "no busy waiting",
            verdict(idle["cpu_ms_without_checks"] < 0.5 * idle["seconds"] / 60 + 1
                    and idle["wakeups_per_s"] < 2)))
    cc = r.get("check_cpu")
    if cc and s3:
        worst = cc.get("max_ms", cc["first_check_cpu_ms"])
        rows.append((
            "One firmware check (versions match, local stand-in)",
            "daemon CPU %s per check (%d checks seen; first, with one-time "
            "set-up: %s)" % (
                fmt_ms(cc["p50_ms"]) if "p50_ms" in cc else "n/a",
                len(cc["checks"]), fmt_ms(cc["first_check_cpu_ms"])),
            "S3 fetch alone: wall p50 %s p99 %s, CPU p50 %s p99 %s"
            % (fmt_ms(s3["wall_p50_ms"]), fmt_ms(s3["wall_p99_ms"]),
               fmt_ms(s3["cpu_p50_ms"]), fmt_ms(s3["cpu_p99_ms"])),
            "", "< 20 ms CPU", verdict(worst < 20 and s3["cpu_p99_ms"] < 20)))
    head = ("Figure", "Measured", "Reference (same run)", "Ratio / share",
            "Target", "Met")
    lines = ["| " + " | ".join(head) + " |",
             "|" + "---|" * len(head)]
    for row in rows:
        lines.append("| " + " | ".join(row) + " |")
    return "\n".join(lines)


def main():
    p = argparse.ArgumentParser(
        prog="bench/run", description="Benchmark the networkproxy daemon "
        "against its references; prints a Markdown table.")
    p.add_argument("--build", default=os.path.join(ROOT, "build-bench"),
                   help="build directory holding networkproxy and bench/")
    p.add_argument("--quick", action="store_true",
                   help="a short sanity run (about 3 minutes): fewer rounds "
                   "and events, a 30 s idle window, no valgrind")
    p.add_argument("--long", action="store_true",
                   help="idle window of 5 minutes (5 firmware checks)")
    p.add_argument("--rounds", type=int, help="latency rounds (each: one "
                   "daemon event, one bare curl run, one popen run)")
    p.add_argument("--events", type=int,
                   help="events in the 40-byte throughput run")
    p.add_argument("--idle", type=int, help="idle window in seconds")
    p.add_argument("--valgrind", dest="valgrind", action="store_true",
                   default=None, help="run the valgrind leak checks")
    p.add_argument("--no-valgrind", dest="valgrind", action="store_false")
    p.add_argument("--json", help="write all figures to this file")
    p.add_argument("--keep", action="store_true", help="keep the work files")
    a = p.parse_args()
    a.mode = "quick" if a.quick else ("long" if a.long else "default")
    if a.quick:
        defaults = dict(rounds=80, events=300, idle=30, valgrind=False,
                        total_events=0, min_events_100=100)
    else:
        defaults = dict(rounds=400, events=1000, idle=300 if a.long else 65,
                        valgrind=True, total_events=2000, min_events_100=200)
    for key, value in defaults.items():
        if getattr(a, key, None) is None:
            setattr(a, key, value)
    if not shutil.which("valgrind") and a.valgrind:
        print("valgrind not installed: leak checks skipped", file=sys.stderr)
        a.valgrind = False

    def terminate(*_):
        raise KeyboardInterrupt
    signal.signal(signal.SIGTERM, terminate)

    bench = Bench(a)
    results = bench.run()
    text = table(results)
    m = results["machine"]
    print()
    print("Machine: %s CPUs (%s), %s GiB RAM, kernel %s, Debian %s; load average "
          "%.2f at start, %.2f at end" % (
              m.get("nproc"), m.get("cpu"), m.get("ram_gib"), m.get("kernel"),
              m.get("debian"), m["load_start"][0], m.get("load_end", [float("nan")])[0]))
    print("Mode: %s" % a.mode)
    print()
    print(text)
    if a.json:
        with open(a.json, "w") as f:
            json.dump(results, f, indent=1)
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except BenchError as error:
        print("bench: %s" % error, file=sys.stderr)
        sys.exit(1)
    except KeyboardInterrupt:
        print("bench: interrupted", file=sys.stderr)
        sys.exit(130)
