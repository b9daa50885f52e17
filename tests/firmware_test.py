"""The firmware update check, end to end: the real daemon against the S3
stand-in (tools/s3-standin, which checks every request's signature), with a
stand-in `sudo` and a stand-in update script that records what it found.

Each scenario is one daemon run (10 s of start-up, then the first check);
the scenarios of a module run side by side and the tests then look at what
each one left behind. This module holds the runner and the paths that end
in a match or a hand-off; the fault paths live in firmware_faults_test and
the checks after the first one in firmware_retry_test.
"""

import concurrent.futures
import hashlib
import json
import os
import shlex
import shutil
import signal
import subprocess
import tempfile
import time
import traceback
import unittest
import urllib.parse

import harness

HERE = os.path.dirname(os.path.abspath(__file__))
S3_STANDIN = os.path.join(HERE, os.pardir, "tools", "s3-standin")

IMAGE = "FirmwareImage.cpp.hex"
SCRIPT = "fw-update.sh"

CHECKING = "Checking for firmware update"
READ_ERROR = "Error: Reading the version file"
MATCH = "Versions match. No update required"
MISMATCH = "Version Mismatch"
NO_SCRIPT = "Error: Update script not found"
DOWNLOAD_ERROR = "Error: Downloading firmware file"
DOWNLOADING = "Downloading firmware file"
WRITE_ERROR = "Error: Writing firmware file"
CHECK_LINES = {CHECKING, READ_ERROR, MATCH, MISMATCH, NO_SCRIPT,
               DOWNLOAD_ERROR, DOWNLOADING, WRITE_ERROR}
# Lines after which a check returns and the daemon carries on.
RETURNING = {READ_ERROR, MATCH, NO_SCRIPT, DOWNLOAD_ERROR, WRITE_ERROR}

# Binary on purpose: NUL bytes, CR LF and high bytes must all survive.
NEW_IMAGE = (b":100000000C9434000C9446000C9446000C944600\r\n\x00\x01\xff\xfe"
             + bytes(range(256)) * 24 + b"\x00\r\n\x00tail")
OLD_IMAGE = b":00000001FF\r\nthe image already on disk\x00\n"

# A grace period after a check's last line: long enough for a wrongly taken
# hand-off (script start, exit) to show.
SETTLE_SECONDS = 2.0


def _build_settings():
    """Bucket and key pair the daemon under test was built with, read from
    the CMake cache next to it; the build's defaults when there is none."""
    settings = {"NETWORKPROXY_FIRMWARE_BUCKET": "networkproxy-firmware",
                "NETWORKPROXY_AWS_ACCESS_KEY_ID": "AKIAIOSFODNN7EXAMPLE",
                "NETWORKPROXY_AWS_SECRET_ACCESS_KEY":
                    "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY"}
    cache = os.path.join(os.path.dirname(os.path.abspath(harness.BIN)),
                         "CMakeCache.txt")
    try:
        with open(cache, encoding="utf-8", errors="replace") as f:
            for line in f:
                name, sep, value = line.rstrip("\n").partition("=")
                name = name.split(":", 1)[0]
                if sep and name in settings:
                    settings[name] = value
    except OSError:
        pass
    return settings


SETTINGS = _build_settings()
BUCKET = SETTINGS["NETWORKPROXY_FIRMWARE_BUCKET"]
ACCESS_KEY = SETTINGS["NETWORKPROXY_AWS_ACCESS_KEY_ID"]
SECRET_KEY = SETTINGS["NETWORKPROXY_AWS_SECRET_ACCESS_KEY"]


class S3Standin:
    """tools/s3-standin on 127.0.0.1 over a fresh root holding the bucket."""

    def __init__(self, objects, faults=None, secret_key=None, timeout=30):
        self.root = tempfile.mkdtemp(prefix="np-s3-")
        self.bucket_dir = os.path.join(self.root, BUCKET)
        os.mkdir(self.bucket_dir)
        for key, data in objects.items():
            self.put(key, data)
        if faults:
            self.set_faults(faults)
        self.request_log = os.path.join(self.root, "requests.log")
        port_file = os.path.join(self.root, "port")
        self.proc = subprocess.Popen(
            ["/usr/bin/python3", S3_STANDIN, "--root", self.root,
             "--port-file", port_file, "--request-log", self.request_log,
             "--access-key", ACCESS_KEY,
             "--secret-key", secret_key or SECRET_KEY],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.PIPE, start_new_session=True)
        deadline = time.monotonic() + timeout
        while not os.path.exists(port_file):
            if self.proc.poll() is not None or time.monotonic() > deadline:
                err = b""
                if self.proc.poll() is not None:
                    err = self.proc.stderr.read()
                self.stop()
                raise RuntimeError("s3-standin did not come up: %r" % err)
            time.sleep(0.05)
        with open(port_file) as f:
            self.port = int(f.read())
        self.url = "http://127.0.0.1:%d" % self.port

    def put(self, key, data):
        with open(os.path.join(self.bucket_dir, key), "wb") as f:
            f.write(data)

    def set_faults(self, faults):
        path = os.path.join(self.root, ".faults.json")
        with open(path + ".tmp", "w") as f:
            json.dump({"%s/%s" % (BUCKET, k): v for k, v in faults.items()}, f)
        os.replace(path + ".tmp", path)

    def requests(self):
        """[(method, decoded key, status)] in arrival order."""
        try:
            with open(self.request_log) as f:
                lines = f.read().splitlines()
        except FileNotFoundError:
            return []
        out = []
        prefix = "/%s/" % BUCKET
        for line in lines:
            method, path, status = line.split(" ")
            path = urllib.parse.unquote(path)
            if path.startswith(prefix):
                path = path[len(prefix):]
            out.append((method, path, int(status)))
        return out

    def stop(self):
        if self.proc is not None and self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait(timeout=5)
        if self.proc is not None and self.proc.stderr:
            self.proc.stderr.close()
        shutil.rmtree(self.root, ignore_errors=True)


class WrappedDaemon(harness.Daemon):
    """A Daemon whose command line gets a prefix (e.g. setpriv)."""

    def __init__(self, wrapper=(), **kwargs):
        self.wrapper = list(wrapper)
        super().__init__(**kwargs)

    def command(self):
        return self.wrapper + super().command()


def update_script(image_path):
    """The stand-in update script: notes where it ran and which key it got,
    and copies the image as it found it."""
    return ("#!/bin/sh\n"
            "{ echo \"cwd=$(pwd -P)\"\n"
            "  echo \"access_key=${AWS_ACCESS_KEY_ID-(unset)}\"\n"
            "} > handoff.part\n"
            "cp -- %s seen-image 2>/dev/null\n"
            "mv handoff.part handoff.done\n" % shlex.quote(image_path))


def write_sudo(directory):
    """A stand-in `sudo` (none is installed) that records its arguments in
    the working directory and runs them."""
    path = os.path.join(directory, "sudo")
    with open(path, "w") as f:
        f.write('#!/bin/sh\nprintf "%s\\n" "$@" > sudo.argv\nexec "$@"\n')
    os.chmod(path, 0o755)


class Scenario:
    """One daemon run against its own S3 stand-in.

    objects   {key: bytes} in the bucket
    faults    {key: fault entry} for the stand-in
    version   what the controller answers to "v:" (None: it stays silent)
    args      extra daemon arguments, e.g. ["-f", "images/fw.hex"]
    image     the image path as the daemon sees it (relative to its dir)
    old_image bytes already at `image` before start (None: no file)
    script    whether ./fw-update.sh exists
    prepare   callable(workdir) for further set-up
    checks    how many returning checks to wait for
    deadline  seconds for the whole run
    wrapper   command prefix for the daemon, e.g. to drop privileges
    on_line   (log line, callable(S3Standin)): called once when the line
              first shows in the log, to change the bucket between checks
    """

    def __init__(self, objects, faults=None, secret_key=None, version="1.0.8",
                 args=(), image=IMAGE, old_image=None, script=True,
                 prepare=None, checks=1, deadline=60, wrapper=(),
                 on_line=None):
        self.objects = objects
        self.faults = faults
        self.secret_key = secret_key
        self.version = version
        self.args = list(args)
        self.image = image
        self.old_image = old_image
        self.script = script
        self.prepare = prepare
        self.checks = checks
        self.deadline = deadline
        self.wrapper = wrapper
        self.on_line = on_line

    def run(self):
        s3 = S3Standin(self.objects, self.faults, self.secret_key)
        bindir = tempfile.mkdtemp(prefix="np-bin-")
        daemon = None
        try:
            write_sudo(bindir)
            answer = (("version=%s\r\n" % self.version).encode()
                      if self.version is not None else None)
            daemon = WrappedDaemon(
                wrapper=self.wrapper, args=self.args, start=False,
                default_answer=answer,
                env={"AWS_ENDPOINT_URL_S3": s3.url,
                     "AWS_ENDPOINT_URL": None,
                     "AWS_ACCESS_KEY_ID": None,
                     "AWS_SECRET_ACCESS_KEY": None,
                     "AWS_SESSION_TOKEN": None,
                     "PATH": bindir + ":" + os.environ.get("PATH", "/usr/bin:/bin")})
            if self.prepare:
                self.prepare(daemon.dir)
            if self.script:
                with open(daemon.path(SCRIPT), "w") as f:
                    f.write(update_script(self.image))
            if self.old_image is not None:
                with open(daemon.path(self.image), "wb") as f:
                    f.write(self.old_image)
            before = _tree(daemon.dir)
            daemon.start()
            return self._observe(daemon, s3, before)
        finally:
            try:
                if daemon is not None:
                    daemon.stop()
            finally:
                s3.stop()
                shutil.rmtree(bindir, ignore_errors=True)

    def _observe(self, daemon, s3, before):
        o = Outcome()
        deadline = time.monotonic() + self.deadline
        hook = self.on_line
        while time.monotonic() < deadline:
            if not daemon.alive():
                break
            messages = daemon.log_messages()
            if hook and hook[0] in messages:
                hook[1](s3)
                hook = None
            done = [m for m in messages if m in RETURNING]
            if len(done) >= self.checks:
                time.sleep(SETTLE_SECONDS)
                break
            time.sleep(0.1)
        else:
            o.timed_out = True
        o.exit_status = daemon.proc.poll()
        if o.exit_status is not None:
            # The script runs in the background after the exit.
            marker = daemon.path("handoff.done")
            end = time.monotonic() + 10
            while not os.path.exists(marker) and time.monotonic() < end:
                time.sleep(0.1)
        o.alive = daemon.alive()
        o.messages = daemon.log_messages()
        o.lines = [m for m in o.messages if m in CHECK_LINES]
        o.stdout = daemon.stdout().decode("latin-1")
        o.requests = s3.requests()
        o.handoff = _read_handoff(daemon.path("handoff.done"))
        o.sudo_argv = _read(daemon.path("sudo.argv"))
        o.seen_image = _read(daemon.path("seen-image"))
        o.image = _read(daemon.path(self.image))
        o.workdir = os.path.realpath(daemon.dir)
        o.new_files = sorted(_tree(daemon.dir) - before - {self.image}
                             - {"sudo.argv", "handoff.done", "seen-image"}
                             - set(daemon.log_files()))
        return o


class Outcome:
    """What one scenario left behind (filled in by Scenario._observe)."""
    timed_out = False


def _tree(top):
    """Every path below `top`, relative to it."""
    out = set()
    for parent, dirs, files in os.walk(top):
        for name in dirs + files:
            out.add(os.path.relpath(os.path.join(parent, name), top))
    return out


def _read(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except (FileNotFoundError, IsADirectoryError, NotADirectoryError):
        return None


def _read_handoff(path):
    data = _read(path)
    if data is None:
        return None
    return dict(line.split("=", 1) for line in data.decode().splitlines())


def run_scenarios(scenarios, workers=8):
    """Runs {name: Scenario} side by side; returns {name: Outcome or the
    formatted exception}."""
    results = {}
    with concurrent.futures.ThreadPoolExecutor(max_workers=workers) as pool:
        futures = {pool.submit(s.run): n for n, s in scenarios.items()}
        for f in concurrent.futures.as_completed(futures):
            try:
                results[futures[f]] = f.result()
            except Exception:
                results[futures[f]] = traceback.format_exc()
    return results


class ScenarioCase(unittest.TestCase):
    """Base for the modules' test cases: SCENARIOS run once per class."""

    SCENARIOS = {}

    @classmethod
    def setUpClass(cls):
        cls.outcomes = run_scenarios(cls.SCENARIOS)

    def outcome(self, name):
        o = self.outcomes[name]
        if isinstance(o, str):
            self.fail("scenario %s could not run:\n%s" % (name, o))
        self.assertFalse(o.timed_out, "%s: no check ended in time; log: %r"
                         % (name, o.messages))
        return o

    def describe(self, o):
        return "log %r, requests %r, stdout %r" % (o.messages, o.requests,
                                                   o.stdout)

    def assertHandedOff(self, o, image=NEW_IMAGE, key=ACCESS_KEY):
        """The check downloaded `image`, ran ./fw-update.sh through sudo in
        the working directory with the credentials and ended with 0."""
        self.assertEqual(o.exit_status, 0, self.describe(o))
        self.assertEqual(o.sudo_argv, b"/bin/sh\n./fw-update.sh\n")
        self.assertIsNotNone(o.handoff, "update script did not run")
        self.assertEqual(o.handoff["cwd"], o.workdir)
        self.assertEqual(o.handoff["access_key"], key)
        # Compare digests: a failure message with 6 KB of bytes helps nobody.
        self.assertEqual(_digest(o.seen_image), _digest(image),
                         "the script found another image")
        self.assertEqual(_digest(o.image), _digest(image))
        self.assertEqual(o.new_files, [], "stray files left behind")

    def assertKeptRunning(self, o, lines, image=None):
        """The check logged `lines` and returned: no hand-off, the image
        file still holds `image` (None: there is none), nothing else left."""
        self.assertEqual(o.lines, lines, self.describe(o))
        self.assertTrue(o.alive, "daemon ended with %r" % o.exit_status)
        self.assertIsNone(o.sudo_argv, "update script was started")
        self.assertEqual(_digest(o.image), _digest(image))
        self.assertEqual(o.new_files, [], "stray files left behind")

    def assertRequested(self, o, keys):
        self.assertEqual([k for _, k, _ in o.requests], keys,
                         self.describe(o))


def _digest(data):
    return None if data is None else hashlib.sha256(data).hexdigest()


LONG_LINE = "2.0.0-" + "abcdefghij" * 3 + "klmn"   # 40 characters
assert len(LONG_LINE) == 40


class FirmwareCheckTest(ScenarioCase):
    SCENARIOS = {
        "match": Scenario({"update.txt": b"1.0.8\n",
                           "Version_1.0.8.hex": NEW_IMAGE}),
        "mismatch": Scenario({"update.txt": b"1.0.9\nnotes for people\n",
                              "Version_1.0.9.hex": NEW_IMAGE,
                              "Version_1.0.8.hex": b"wrong image"},
                             old_image=OLD_IMAGE),
        "crlf_match": Scenario({"update.txt": b"1.0.8\r\n",
                                "Version_1.0.8.hex": NEW_IMAGE}),
        "crlf_mismatch": Scenario({"update.txt": b"1.0.9\r\n",
                                   "Version_1.0.9.hex": NEW_IMAGE}),
        "empty_version_file": Scenario({"update.txt": b"",
                                        "Version_.hex": NEW_IMAGE}),
        "long_first_line": Scenario(
            {"update.txt": LONG_LINE.encode() + b"\n",
             "Version_%s.hex" % LONG_LINE[:31]: NEW_IMAGE}),
        "silent_controller": Scenario({"update.txt": b"1.0.8\n",
                                       "Version_1.0.8.hex": NEW_IMAGE},
                                      version=None),
        "image_elsewhere": Scenario(
            {"update.txt": b"1.0.9\n", "Version_1.0.9.hex": NEW_IMAGE},
            args=["-f", "images/controller.hex"],
            image="images/controller.hex", old_image=OLD_IMAGE,
            prepare=lambda d: os.mkdir(os.path.join(d, "images"))),
    }

    def test_matching_version_fetches_nothing_more(self):
        o = self.outcome("match")
        self.assertIn("Firmware Version: 1.0.8", o.stdout)
        self.assertKeptRunning(o, [CHECKING, MATCH])
        self.assertEqual(o.requests, [("GET", "update.txt", 200)])

    def test_new_version_is_handed_over_byte_for_byte(self):
        o = self.outcome("mismatch")
        self.assertEqual(o.lines, [CHECKING, MISMATCH, DOWNLOADING])
        self.assertRequested(o, ["update.txt", "Version_1.0.9.hex"])
        self.assertHandedOff(o)

    def test_image_path_in_another_folder_is_replaced_whole(self):
        o = self.outcome("image_elsewhere")
        self.assertEqual(o.lines, [CHECKING, MISMATCH, DOWNLOADING])
        self.assertHandedOff(o)

    def test_crlf_version_file_matches_controller(self):
        o = self.outcome("crlf_match")
        self.assertKeptRunning(o, [CHECKING, MATCH])
        self.assertRequested(o, ["update.txt"])

    def test_crlf_version_file_names_image_without_cr(self):
        o = self.outcome("crlf_mismatch")
        self.assertRequested(o, ["update.txt", "Version_1.0.9.hex"])
        self.assertHandedOff(o)

    def test_empty_version_file_asks_for_bare_image_key(self):
        o = self.outcome("empty_version_file")
        self.assertEqual(o.lines, [CHECKING, MISMATCH, DOWNLOADING])
        self.assertRequested(o, ["update.txt", "Version_.hex"])
        self.assertHandedOff(o)

    def test_overlong_version_line_is_cut_to_31_characters(self):
        o = self.outcome("long_first_line")
        self.assertRequested(o, ["update.txt", "Version_%s.hex" % LONG_LINE[:31]])
        self.assertHandedOff(o)

    def test_silent_controller_updates_at_first_check(self):
        o = self.outcome("silent_controller")
        self.assertNotIn("Firmware Version:", o.stdout)
        self.assertEqual(o.lines, [CHECKING, MISMATCH, DOWNLOADING])
        self.assertRequested(o, ["update.txt", "Version_1.0.8.hex"])
        self.assertHandedOff(o)


if __name__ == "__main__":
    unittest.main()
