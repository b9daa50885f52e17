"""What the benchmark runs beside the daemon and drives it with (the
reporting server that stamps each request is common.Sink): the S3
stand-in, curl_ref (the report command without the daemon, and the
smallest possible gateway on a pty of its own), and the event lines."""

import os
import select
import subprocess
import time
import tty

from common import REQUEST_DEADLINE_S, BenchError
from processes import stop_process
from standins import S3Standin

VERSION = "1.0.8"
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


def end_input(proc):
    """Closes `proc`'s standard input, its sign to finish, then stops it."""
    try:
        proc.stdin.close()
    except OSError:
        pass
    stop_process(proc, timeout=5)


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


def start_s3_standin():
    """The S3 stand-in, its bucket holding update.txt with VERSION, so that
    every firmware check finds the controller current."""
    try:
        return S3Standin({"update.txt": (VERSION + "\n").encode()})
    except AssertionError as error:
        raise BenchError("S3 stand-in did not start: %s" % error)


class CurlRef:
    def __init__(self, build, host):
        self.proc = subprocess.Popen(
            [os.path.join(build, "bench", "curl_ref"), host],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE,
            start_new_session=True)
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
        end_input(self.proc)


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
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
            start_new_session=True)
        if LineReader(self.proc.stdout.fileno()).readline(20) != b"ready":
            self.stop()
            raise BenchError("curl_ref --pty did not start")

    def send_timed(self, line):
        os.write(self.master, line[:-1])
        stamp = time.monotonic_ns()
        os.write(self.master, line[-1:])
        return stamp

    def stop(self):
        stop_process(self.proc, timeout=5)
        for fd in (self.master, self.slave):
            try:
                os.close(fd)
            except OSError:
                pass


def event_line(seq, size):
    """An event line of exactly `size` bytes with CR LF, numbered `seq`."""
    text = "i:n=%06d,door=1,mac=001122334455" % seq
    room = size - 2 - len(text)
    if room >= 4:
        text += ",x=" + "a" * (room - 3)
    if len(text) != size - 2:
        raise BenchError("cannot build a %d-byte event line" % size)
    return (text + "\r\n").encode()
