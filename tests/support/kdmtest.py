"""Helpers of the Python tests: a kdmrecorder of the test's own on a free
loopback address, generated backup files, and the programs' paths (from
the environment ctest sets)."""

import hashlib
import os
import select
import shutil
import subprocess
import tempfile
import time

KDMTOOL = os.environ.get("KDMTOOL", "kdmtool")
KDMRECORDER = os.environ.get("KDMRECORDER", "kdmrecorder")
BACKUPGEN = os.environ.get("KDM_BACKUPGEN", "kdm-backupgen")


def md5(text):
    return hashlib.md5(text.encode()).hexdigest()


def generate(path, *options):
    """A generated backup file (kdm-backupgen OPTIONS)."""
    subprocess.run([BACKUPGEN, str(path)] + [str(o) for o in options], check=True,
                   stdout=subprocess.DEVNULL)
    return str(path)


class Recorder:
    """kdmrecorder serving `database` with account user:password; stop()
    or use as a context manager."""

    def __init__(self, database="built-in", user="alice", password="secret"):
        self.user, self.password = user, password
        self.data_dir = tempfile.mkdtemp(prefix="kdmtest-rec-")
        self.process = None
        # Parallel tests start at different addresses.
        first = os.getpid() % 248
        for i in range(248):
            address = "127.0.0.%d" % (2 + (first + i) % 248)
            p = subprocess.Popen(
                [KDMRECORDER, "--address", address, "--account",
                 "%s:%s" % (user, md5(password)), "--database", database,
                 "--data-dir", self.data_dir],
                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                text=True)
            line = self._readline(p, 60)
            if line.startswith("READY"):
                self.process, self.address = p, address
                return
            p.wait(10)
            if p.returncode != 3:  # 3: the address is taken
                raise RuntimeError("kdmrecorder did not start: %r" % line)
        raise RuntimeError("no free loopback address")

    @staticmethod
    def _readline(p, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            ready, _, _ = select.select([p.stdout], [], [], 0.5)
            if ready:
                return p.stdout.readline().strip()
            if p.poll() is not None:
                return ""
        return ""

    def url(self, with_password=True):
        if with_password:
            return "kdm://%s:%s@%s" % (self.user, self.password, self.address)
        return "kdm://%s@%s" % (self.user, self.address)

    def stop(self):
        if self.process is not None:
            try:
                self.process.stdin.write("QUIT\n")
                self.process.stdin.flush()
                self.process.wait(20)
            except (OSError, subprocess.TimeoutExpired):
                self.process.kill()
                self.process.wait()
            for stream in (self.process.stdin, self.process.stdout):
                stream.close()
            self.process = None
        shutil.rmtree(self.data_dir, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
