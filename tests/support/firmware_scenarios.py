"""Runs firmware update checks end to end for the firmware tests: the real
daemon against the S3 stand-in (tools/s3-standin, which checks every
request's signature), with a stand-in `sudo` and a stand-in update script
that records what it found.

Scenario      one daemon run (10 s of start-up, then the first check or
              more) against its own S3 stand-in; Outcome is what it left.
ScenarioCase  a TestCase whose SCENARIOS all run side by side in
              setUpClass, with the assertions the firmware tests share.
"""

import concurrent.futures
import hashlib
import os
import shlex
import time
import traceback
import unittest

import harness
from standins import S3Standin
from workdir import fake_sudo, remove_folder, temp_folder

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
SIGNATURE_MISSING = "Error: Firmware signature missing"
SIGNATURE_INVALID = "Error: Firmware signature not valid"
UNUSABLE = "Error: Version file holds no usable version"
# Start of the line that holds back a second hand-off of one version.
HELD_BACK = "Error: Update to "
# Ends of the lines that refuse a version before its image is asked for
# (with a signing key): an older one, one that is no release number.
DOWNGRADE_REFUSED = " - downgrade refused"
NOT_RELEASE = " is not a release number - refused"
REFUSED = (DOWNGRADE_REFUSED, NOT_RELEASE)
HANDING_OFF = "Handing off firmware "
HANDOFF_RECORD = "firmware-handoff.txt"
# The daemon's other firmware state: the newest release the controller has
# run, and the version held after failed installs.
FLOOR_FILE = "firmware-floor.txt"
HELD_FILE = "firmware-held.txt"
# A metrics file a scenario may ask for (NETWORKPROXY_METRICS_FILE).
METRICS_FILE = "networkproxy.prom"
# Ends the line that holds a version after failed installs.
HELD = (" failed installs - publish a newer version or run networkproxyctl"
        " firmware retry")
CHECK_LINES = {UNUSABLE, CHECKING, READ_ERROR, MATCH, MISMATCH, NO_SCRIPT,
               DOWNLOAD_ERROR, DOWNLOADING, WRITE_ERROR,
               SIGNATURE_MISSING, SIGNATURE_INVALID}
# Lines after which a check returns and the daemon carries on.
RETURNING = {READ_ERROR, MATCH, NO_SCRIPT, DOWNLOAD_ERROR, WRITE_ERROR,
             UNUSABLE, SIGNATURE_MISSING, SIGNATURE_INVALID}


# Start of the line a check ends with when the site's key file is unusable.
CREDENTIALS_ERROR = "Error: Credentials file - "


def check_line(message):
    """A check's log line without the reason that follows " - "."""
    return message.split(" - ", 1)[0]


def is_check_line(message):
    return (check_line(message) in CHECK_LINES or message.startswith(HELD_BACK)
            or message.endswith(REFUSED) or message.endswith(HELD))


def is_returning(message):
    return (check_line(message) in RETURNING or message.startswith(HELD_BACK)
            or message.endswith(REFUSED) or message.endswith(HELD))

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


def update_script(image_path):
    """The stand-in update script: notes where it ran and which key it got,
    and copies the image as it found it."""
    return ("#!/bin/sh\n"
            "{ echo \"cwd=$(pwd -P)\"\n"
            "  echo \"access_key=${AWS_ACCESS_KEY_ID-(unset)}\"\n"
            "} > handoff.part\n"
            "cp -- %s seen-image 2>/dev/null\n"
            "mv handoff.part handoff.done\n" % shlex.quote(image_path))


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
    env       further variables for the daemon (None: removed)
    standin   S3Standin arguments in place of the built-in ones
              (access_key, region, bucket)
    """

    def __init__(self, objects, faults=None, secret_key=None, version="1.0.8",
                 args=(), image=IMAGE, old_image=None, script=True,
                 prepare=None, checks=1, deadline=60, wrapper=(),
                 on_line=None, env=None, standin=None):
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
        self.env = env or {}
        self.standin = standin or {}

    def run(self):
        s3 = S3Standin(self.objects, self.faults,
                       **{"access_key": ACCESS_KEY, "bucket": BUCKET,
                          **self.standin},
                       secret_key=self.secret_key or SECRET_KEY, timeout=30)
        bindir = temp_folder("np-bin-")
        daemon = None
        try:
            fake_sudo(bindir, record_argv=True)
            answer = (("version=%s\r\n" % self.version).encode()
                      if self.version is not None else None)
            env = harness.standin_env(s3=s3)
            env.update({"AWS_ACCESS_KEY_ID": None,
                        "AWS_SECRET_ACCESS_KEY": None,
                        "AWS_SESSION_TOKEN": None,
                        "AWS_SHARED_CREDENTIALS_FILE": None,
                        "AWS_PROFILE": None,
                        "PATH": bindir + ":" + os.environ.get("PATH", "/usr/bin:/bin"),
                        **self.env})
            daemon = harness.Daemon(
                wrapper=self.wrapper, args=self.args, start=False,
                default_answer=answer, env=env)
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
                remove_folder(bindir)

    def _observe(self, daemon, s3, before):
        o = Outcome()
        deadline = time.monotonic() + self.deadline
        hook = self.on_line
        while time.monotonic() < deadline:
            if not daemon.alive():
                break
            messages = daemon.log_messages()
            if hook and hook[0] in map(check_line, messages):
                hook[1](s3)
                hook = None
            done = [m for m in messages if is_returning(m)
                    or m.startswith(CREDENTIALS_ERROR)]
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
        o.lines = [check_line(m) for m in o.messages if is_check_line(m)]
        # {check line: the reason logged after it}
        o.reasons = {check_line(m): m.partition(" - ")[2]
                     for m in o.messages if is_check_line(m)}
        o.handoff_record = _read(daemon.path(HANDOFF_RECORD))
        o.floor = _read(daemon.path(FLOOR_FILE))
        o.held = _read(daemon.path(HELD_FILE))
        o.metrics = (_read(daemon.path(METRICS_FILE)) or b"").decode()
        o.stdout = daemon.stdout().decode("latin-1")
        o.requests = s3.requests()
        o.handoff = _read_handoff(daemon.path("handoff.done"))
        o.sudo_argv = _read(daemon.path("sudo.argv"))
        o.seen_image = _read(daemon.path("seen-image"))
        o.image = _read(daemon.path(self.image))
        o.image_sig = _read(daemon.path(self.image + ".sig"))
        o.workdir = os.path.realpath(daemon.dir)
        o.new_files = sorted(_tree(daemon.dir) - before - {self.image}
                             - {self.image + ".sig"}
                             - {"sudo.argv", "handoff.done", "seen-image",
                                HANDOFF_RECORD, FLOOR_FILE, HELD_FILE,
                                METRICS_FILE}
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
        # The last line before the exit names what the script was given.
        self.assertEqual([m.partition(" (")[2] for m in o.messages
                          if m.startswith(HANDING_OFF)],
                         ["%d bytes, sha256 %s) to ./fw-update.sh"
                          % (len(image), _digest(image))], self.describe(o))

    def assertKeptRunning(self, o, lines, image=None, kept=()):
        """The check logged `lines` and returned: no hand-off, the image
        file still holds `image` (None: there is none), nothing else left
        but the files named in `kept`."""
        self.assertEqual(o.lines, lines, self.describe(o))
        self.assertTrue(o.alive, "daemon ended with %r" % o.exit_status)
        self.assertIsNone(o.sudo_argv, "update script was started")
        self.assertEqual(_digest(o.image), _digest(image))
        self.assertIsNone(o.image_sig, "a signature was written")
        self.assertEqual(o.new_files, sorted(kept), "stray files left behind")

    def assertRequested(self, o, keys):
        self.assertEqual([k for _, k, _ in o.requests], keys,
                         self.describe(o))


def _digest(data):
    return None if data is None else hashlib.sha256(data).hexdigest()
