"""kdmtool against generated backup files and a kdmrecorder of its own."""

import csv
import io
import json
import os
import pty
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
import kdmtest  # noqa: E402

KDMTOOL = kdmtest.KDMTOOL


def run(*args, env=None, input=None, preexec_fn=None):
    """The program's result with its output as text, line ends kept."""
    full_env = dict(os.environ)
    full_env.update(env or {})
    r = subprocess.run([KDMTOOL] + [str(a) for a in args], capture_output=True, env=full_env,
                       timeout=120, input=None if input is None else input.encode(),
                       preexec_fn=preexec_fn)
    r.stdout = r.stdout.decode(errors="replace")
    r.stderr = r.stderr.decode(errors="replace")
    return r


def jpeg_comment(data):
    """The first COM segment of a JPEG file, and whether the file ends with EOI."""
    assert data[:2] == b"\xff\xd8"
    pos = 2
    while pos + 4 <= len(data) and data[pos] == 0xFF:
        marker, length = data[pos + 1], int.from_bytes(data[pos + 2:pos + 4], "big")
        if marker == 0xFE:
            return data[pos + 4:pos + 2 + length].decode(), data.endswith(b"\xff\xd9")
        pos += 2 + length
    return None, data.endswith(b"\xff\xd9")


class Fixture(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="kdmtool-test-")
        cls.medium = kdmtest.generate(os.path.join(cls.dir, "small.kdm"), "--events", 20,
                                      "--pictures", 200, "--sources", 1, "--scenes", 4)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)


class CommandLine(Fixture):
    def test_help_on_the_tool_and_every_command(self):
        for command in ([], ["sql"], ["export"], ["verify"], ["backup"], ["scan"], ["setup"],
                        ["grab"], ["md5"]):
            with self.subTest(command=command):
                r = run(*command, "--help")
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertIn("usage: kdmtool", r.stdout)

    def test_wrong_usage_and_sources_that_cannot_be_opened(self):
        text_file = os.path.join(self.dir, "notes.txt")
        with open(text_file, "w") as f:
            f.write("not a backup\n" * 100)
        cases = [
            ([], 2, "usage"),
            (["frobnicate"], 2, "unknown command"),
            (["sql"], 2, "SOURCE missing"),
            (["sql", self.medium, "SELECT * FROM EVENTS", "--format", "xml"], 2, "unknown format"),
            (["sql", self.medium, "SELECT * FROM EVENTS", "--format"], 2, "needs a value"),
            (["sql", self.medium, "SELECT 1", "extra"], 2, "too many"),
            (["sql", self.medium, "  "], 2, "empty statement"),
            (["sql", self.medium, "x", "--bogus"], 2, "unknown option"),
            (["sql", "kdm://nobody", "x"], 2, "not a recorder address"),
            (["sql", "tape:sideways", "x"], 2, "not a tape drive"),
            (["sql", os.path.join(self.dir, "missing.kdm"), "x"], 3, "No such file"),
            (["sql", text_file, "x"], 3, "neither a backup file nor a CD image"),
            (["export", self.medium], 2, "SOURCE and DIR"),
            (["export", self.medium, self.dir, "--where", "PicID < 3", "--from", "2026-01-05"], 2,
             "exclude each other"),
            (["export", self.medium, self.dir, "--from", "yesterday"], 2, "not a time"),
            (["export", self.medium, self.dir, "--channel", "-4"], 2, "not a channel"),
            (["export", self.medium, text_file], 3, "not a directory"),
            (["verify"], 2, "one MEDIUM"),
            (["verify", "kdm://a@127.0.0.1"], 2, "not a medium"),
            (["verify", os.path.join(self.dir, "missing.kdm")], 3, "No such file"),
            (["md5"], 2, "one TEXT"),
        ]
        for args, code, message in cases:
            with self.subTest(args=args):
                r = run(*args)
                self.assertEqual(r.returncode, code, r.stderr)
                self.assertIn(message, r.stderr)
                self.assertNotIn("Traceback", r.stderr)

    def test_setup_without_a_recorder_leaves_no_file(self):
        # Nothing listens on the setup port of this address.
        target = os.path.join(self.dir, "setup")
        r = run("setup", "read", "kdm://a:b@127.0.0.254", target)
        self.assertEqual(r.returncode, 3, r.stderr)
        self.assertIn("setup: cannot connect", r.stderr)
        self.assertFalse(os.path.exists(target))
        self.assertFalse(os.path.exists(target + ".part"))
        r = run("setup", "copy", "kdm://a:b@127.0.0.254", target)
        self.assertEqual(r.returncode, 2, r.stderr)

    def test_tape_sources_report_the_library_answer(self):
        # A virtual tape runs the tool again with its drive in the settings.
        vtape = os.path.join(self.dir, "vtape")
        for source in ("tape:TAPE0", "tape:vtape:" + vtape):
            with self.subTest(source=source):
                r = run("sql", source, "SELECT * FROM EVENTS")
                self.assertIn(r.returncode, (3, 4), r.stderr)
                self.assertRegex(r.stderr, r"^kdmtool: cannot open %s: .+" % source)
        r = run("sql", "tape:vtape:", "SELECT * FROM EVENTS")
        self.assertEqual(r.returncode, 2, r.stderr)


def same_rows(test, a, b):
    """Both media hold the same pictures and events (keys are numbered
    anew by each medium, so rows are compared by what they hold)."""
    for sql in ("SELECT PicTime, PicGMT, PicCompAlg, PicTopField, PicData FROM PICTURES",
                "SELECT EventStartTime, EventStopTime, EventText1, EventText2 FROM EVENTS",
                "SELECT VideoChText FROM VIDEOCHANNELS"):
        rows = []
        for medium in (a, b):
            r = run("sql", medium, sql, "--format", "csv")
            test.assertEqual(r.returncode, 0, r.stderr)
            rows.append(sorted(r.stdout.splitlines()))
        test.assertGreater(len(rows[0]), 1, sql)
        test.assertEqual(rows[0], rows[1], sql)


def count(test, medium, table="PICTURES"):
    r = run("sql", medium, "SELECT PicID FROM " + table, "--format", "csv")
    test.assertEqual(r.returncode, 0, r.stderr)
    return len(r.stdout.splitlines()) - 1


class Backup(Fixture):
    def target(self, name):
        path = os.path.join(self.dir, name)
        if os.path.exists(path):
            os.remove(path)
        return path

    def test_copy_verifies_clean_and_holds_the_same_rows(self):
        copy = self.target("copy.kdm")
        r = run("backup", self.medium, copy)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("200 of 200 pictures written", r.stderr)
        self.assertNotIn("\x1b", r.stderr)
        r = run("verify", copy)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        same_rows(self, self.medium, copy)

    def test_selection_continued_and_split_over_files(self):
        part = self.target("part.kdm")
        r = run("backup", self.medium, part, "--where", "PicID < 50")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(count(self, part), 50)
        # Without a terminal an existing backup is continued: the rest only.
        r = run("backup", self.medium, part)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("150 of 200 pictures written", r.stderr)
        same_rows(self, self.medium, part)
        split = self.target("split.kdm")
        for extra in ("split.kdm.2", "split.kdm.3", "split.kdm.4"):
            self.target(extra)
        r = run("backup", self.medium, split, "--limit", 1)
        self.assertEqual(r.returncode, 0, r.stderr)
        files = sorted(n for n in os.listdir(self.dir) if n.startswith("split.kdm"))
        self.assertGreater(len(files), 1, r.stderr)
        self.assertIn("continuing in %s.2" % split, r.stderr)
        times = set()
        for n in files:
            path = os.path.join(self.dir, n)
            self.assertLessEqual(os.path.getsize(path), 1 << 20)
            r = run("sql", path, "SELECT PicTime FROM PICTURES", "--format", "csv")
            self.assertEqual(r.returncode, 0, r.stderr)
            times.update(r.stdout.splitlines()[1:])
            # Each file of the series loads on its own.
            r = run("verify", path)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            self.assertNotIn("Untranslatable", r.stdout + r.stderr)
        self.assertEqual(len(times), 200)

    def test_questions_on_a_terminal(self):
        # "no" to continuing, "yes" to overwriting: the file holds the new
        # selection only.
        copy = self.target("asked.kdm")
        self.assertEqual(run("backup", self.medium, copy).returncode, 0)
        pid, fd = pty.fork()
        if pid == 0:
            os.execv(KDMTOOL, [KDMTOOL, "backup", self.medium, copy, "--where", "PicID < 10"])
        seen = Shell.read_until(self, fd, "continue it? [Y/n] ")
        os.write(fd, b"n\n")
        seen += Shell.read_until(self, fd, "overwrite it? [y/N] ")
        os.write(fd, b"y\n")
        while True:
            try:
                chunk = os.read(fd, 65536)
            except OSError:
                break
            if not chunk:
                break
            seen += chunk.decode(errors="replace")
        _, status = os.waitpid(pid, 0)
        os.close(fd)
        self.assertEqual(os.waitstatus_to_exitcode(status), 0, seen)
        self.assertRegex(seen, r"\rbackup \[#+\] 10/10 ")
        self.assertEqual(count(self, copy), 10)

    def test_ctrl_c_closes_a_backup_that_loads_and_continues(self):
        big = kdmtest.generate(os.path.join(self.dir, "big.kdm"), "--events", 50, "--pictures",
                               40000, "--sources", 1, "--scenes", 4)
        copy = self.target("interrupted.kdm")
        pid, fd = pty.fork()
        if pid == 0:
            os.execv(KDMTOOL, [KDMTOOL, "backup", big, copy])
        # The bar shows once pictures are being stored.
        seen = Shell.read_until(self, fd, "backup [")
        os.kill(pid, signal.SIGINT)
        while True:
            try:
                chunk = os.read(fd, 65536)
            except OSError:
                break
            if not chunk:
                break
            seen += chunk.decode(errors="replace")
        _, status = os.waitpid(pid, 0)
        os.close(fd)
        self.assertEqual(os.waitstatus_to_exitcode(status), 1, seen)
        self.assertIn("interrupted; run the same command again to continue", seen)
        r = run("verify", copy)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        written = count(self, copy)
        self.assertGreater(written, 0)
        self.assertLess(written, 40000)
        r = run("backup", big, copy)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("%d of 40000 pictures written" % (40000 - written), r.stderr)
        self.assertEqual(count(self, copy), 40000)

    def test_a_full_disk_stops_with_a_backup_that_loads(self):
        # A 1 MiB file system of a mount namespace of its own, as for export.
        if shutil.which("unshare") is None:
            self.skipTest("no unshare")
        probe = subprocess.run(["unshare", "-Urm", "true"], capture_output=True)
        if probe.returncode != 0:
            self.skipTest("no mount namespace here: %s" % probe.stderr.decode().strip())
        mount = tempfile.mkdtemp(dir=self.dir)
        kept = tempfile.mkdtemp(dir=self.dir)
        script = ('mount -t tmpfs -o size=1m none "$1" || exit 99; '
                  '"$2" backup "$3" "$1/copy.kdm" </dev/null; rc=$?; cp -a "$1"/. "$4"/; exit $rc')
        r = subprocess.run(["unshare", "-Urm", "sh", "-c", script, "sh", mount, KDMTOOL,
                            self.medium, kept], capture_output=True, text=True, timeout=120)
        if r.returncode == 99:
            self.skipTest("tmpfs cannot be mounted: " + r.stderr.strip())
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertIn("the disk is full", r.stderr)
        copy = os.path.join(kept, "copy.kdm")
        r = run("verify", copy)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertGreater(count(self, copy), 0)
        self.assertLess(count(self, copy), 200)

    def test_bad_inputs(self):
        text_file = os.path.join(self.dir, "notes.txt")
        with open(text_file, "w") as f:
            f.write("not a backup\n" * 100)
        with open(text_file, "rb") as f:
            before = f.read()
        cases = [
            (["backup", self.medium], 2, "SOURCE and TARGET"),
            (["backup", self.medium, "x.kdm", "--limit", 0], 2, "not a size"),
            (["backup", self.medium, "x.kdm", "--limit", "-3"], 2, "not a size"),
            (["backup", self.medium, "x.kdm", "--where", " "], 2, "empty --where"),
            (["backup", self.medium, "tape:sideways"], 2, "not a tape drive"),
            (["backup", self.medium, "kdm://a:b@127.0.0.1"], 2, "no backup target"),
            (["backup", os.path.join(self.dir, "missing.kdm"), "x.kdm"], 3, "No such file"),
            (["backup", self.medium, text_file], 3, "cannot be opened"),
            (["backup", self.medium, self.dir], 3, "cannot be opened"),
            (["backup", self.medium, "x.kdm", "--where", "PicID <"], 1, "Syntax"),
            # No drive behind TAPE0 on a test machine: the writer cannot start.
            (["backup", self.medium, "tape:TAPE0"], 3, "tape:TAPE0: failed"),
        ]
        for args, code, message in cases:
            with self.subTest(args=args):
                r = run(*args)
                self.assertEqual(r.returncode, code, r.stderr)
                self.assertIn(message, r.stderr)
        with open(text_file, "rb") as f:
            self.assertEqual(f.read(), before)
        self.assertFalse(os.path.exists("x.kdm"))


class Sql(Fixture):
    STATEMENT = "SELECT PicID, PicTime, VideoChID, PicCompAlg FROM PICTURES WHERE PicID < 5"

    def test_formats_carry_the_same_rows(self):
        r = run("sql", self.medium, self.STATEMENT, "--format", "csv")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(r.stdout.endswith("\r\n"))
        rows = list(csv.reader(io.StringIO(r.stdout, newline="")))
        self.assertEqual(rows[0], ["PICID", "PICTIME", "VIDEOCHID", "PICCOMPALG"])
        self.assertEqual([row[0] for row in rows[1:]], ["0", "1", "2", "3", "4"])

        j = run("sql", self.medium, self.STATEMENT, "--format", "json")
        self.assertEqual(j.returncode, 0, j.stderr)
        objects = json.loads(j.stdout)
        self.assertEqual([[str(o[c]) for c in rows[0]] for o in objects], rows[1:])
        self.assertIsInstance(objects[0]["PICCOMPALG"], int)

        t = run("sql", self.medium, self.STATEMENT)
        self.assertEqual(t.returncode, 0, t.stderr)
        lines = t.stdout.splitlines()
        self.assertEqual(lines[-1], "(5 rows)")
        # Aligned: every row as wide as the header, the separator at the same places.
        self.assertEqual({len(line) for line in lines[:-1]}, {len(lines[0])})
        self.assertEqual(lines[0].index("|"), lines[2].index("|"))

    def test_empty_result_and_nulls(self):
        sql = "SELECT EventID, EventText1 FROM EVENTS WHERE EventID > 100000"
        self.assertEqual(run("sql", self.medium, sql, "--format", "json").stdout, "[]\n")
        self.assertEqual(run("sql", self.medium, sql, "--format", "csv").stdout,
                         "EVENTID,EVENTTEXT1\r\n")
        nulls = json.loads(run("sql", self.medium, "SELECT EventID, EventParam4 FROM EVENTS "
                               "WHERE EventID < 2", "--format", "json").stdout)
        self.assertEqual([o["EVENTPARAM4"] for o in nulls], [None, None])

    def test_sql_error_tells_code_position_and_expected_token(self):
        r = run("sql", self.medium, "SELECT * FRM PICTURES")
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stdout, "")
        self.assertIn("SQL error 25", r.stderr)
        self.assertIn("position 9", r.stderr)
        self.assertIn("expected: FROM", r.stderr)


class Remote(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.recorder = kdmtest.Recorder()

    @classmethod
    def tearDownClass(cls):
        cls.recorder.stop()

    def test_passwords_in_the_address_and_in_the_environment(self):
        sql = "SELECT EventTypeID, EventName FROM EVENTTYPES"
        for url, env in ((self.recorder.url(), {}),
                         (self.recorder.url(False), {"KDM_PASSWORD": "secret"})):
            with self.subTest(url=url):
                r = run("sql", url, sql, "--format", "csv", env=env)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertIn("1,Alarm\r\n2,Document\r\n", r.stdout)
        wrong = "kdm://alice:wrong@" + self.recorder.address
        r = run("sql", wrong, sql)
        self.assertEqual(r.returncode, 3)
        self.assertNotIn("wrong", r.stderr)  # the password is not repeated

    def test_setup_written_and_read_back(self):
        tmp = tempfile.mkdtemp(prefix="kdmtool-setup-")
        try:
            source = os.path.join(tmp, "source")
            content = bytes(range(256)) * 100  # two blocks and a part
            with open(source, "wb") as f:
                f.write(content)
            r = run("setup", "write", self.recorder.url(), source)
            self.assertEqual(r.returncode, 0, r.stderr)
            for mode in ("read", "get"):
                with self.subTest(mode=mode):
                    target = os.path.join(tmp, mode)
                    r = run("setup", mode, self.recorder.url(), target)
                    self.assertEqual(r.returncode, 0, r.stderr)
                    with open(target, "rb") as f:
                        self.assertEqual(f.read(), content)
            r = run("setup", "write", self.recorder.url(), os.path.join(tmp, "missing"))
            self.assertEqual(r.returncode, 3, r.stderr)
        finally:
            shutil.rmtree(tmp, ignore_errors=True)

    def test_password_asked_on_the_terminal_without_echo(self):
        pid, fd = pty.fork()
        if pid == 0:
            os.environ.pop("KDM_PASSWORD", None)
            os.execv(KDMTOOL, [KDMTOOL, "sql", self.recorder.url(False),
                               "SELECT EventName FROM EVENTTYPES", "--format", "csv"])
        seen = b""
        try:
            while b"password for alice@" not in seen:
                ready, _, _ = select.select([fd], [], [], 30)
                self.assertTrue(ready, seen)
                seen += os.read(fd, 4096)
            os.write(fd, b"secret\n")
            while True:
                try:
                    chunk = os.read(fd, 4096)
                except OSError:
                    break
                if not chunk:
                    break
                seen += chunk
        finally:
            _, status = os.waitpid(pid, 0)
            os.close(fd)
        self.assertEqual(os.waitstatus_to_exitcode(status), 0, seen)
        self.assertIn(b"Alarm", seen)
        self.assertNotIn(b"secret", seen)

    def start_events(self, *fields):
        """Starts events of type 2 through the Python package, in a process
        of its own (with the sanitizer runtime a sanitizer build needs)."""
        env = dict(os.environ)
        env["PYTHONPATH"] = os.environ.get("KALDOMERIS_PYTHONPATH", "")
        for item in filter(None, os.environ.get("KDM_HELPER_ENV", "").split("|")):
            name, value = item.split("=", 1)
            env[name] = value
        script = ("import json, sys, kaldomeris\n"
                  "with kaldomeris.open(sys.argv[1]) as db:\n"
                  "    print(json.dumps([db.start_event(2, f) for f in json.loads(sys.argv[2])]))\n")
        r = subprocess.run([sys.executable, "-c", script, self.recorder.url(), json.dumps(fields)],
                           capture_output=True, text=True, env=env, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        return json.loads(r.stdout)

    def test_csv_quotes_what_needs_quoting(self):
        text = 'Smith, "Jo"'
        event, arabic = self.start_events({"EventText1": text, "EventText2": "سلام\nعليكم"},
                                          {"EventText1": "علي"})
        r = run("sql", self.recorder.url(), "SELECT EventText1, EventText2 FROM EVENTS WHERE "
                "EventID = %d" % event, "--format", "csv")
        self.assertEqual(r.returncode, 0, r.stderr)
        # Quoted where needed, and the code page's Arabic as UTF-8.
        self.assertEqual(r.stdout, 'EVENTTEXT1,EVENTTEXT2\r\n"Smith, ""Jo""","سلام\nعليكم"\r\n')
        # A statement typed in UTF-8 reaches the recorder in its code page.
        r = run("sql", self.recorder.url(), 'SELECT EventID FROM EVENTS WHERE EventText1 = "علي"',
                "--format", "csv")
        self.assertEqual(r.stdout, "EVENTID\r\n%d\r\n" % arabic, r.stderr)

    def test_backup_from_a_recorder(self):
        work = tempfile.mkdtemp(prefix="kdmtool-test-")
        try:
            # This recorder holds no picture: nothing is written.
            empty = os.path.join(work, "empty.kdm")
            r = run("backup", self.recorder.url(), empty)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertIn("no pictures selected", r.stderr)
            self.assertFalse(os.path.exists(empty))
            medium = kdmtest.generate(os.path.join(work, "served.kdm"), "--events", 10,
                                      "--pictures", 80, "--sources", 1, "--scenes", 2)
            copy = os.path.join(work, "copy.kdm")
            with kdmtest.Recorder(database=medium) as recorder:
                r = run("backup", recorder.url(), copy)
                self.assertEqual(r.returncode, 0, r.stderr)
                r = run("verify", copy)
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                same_rows(self, recorder.url(), copy)
        finally:
            shutil.rmtree(work, ignore_errors=True)

    def test_scan_lists_the_recorder_and_nothing_else(self):
        # Scans name a loopback target: an empty one would broadcast.
        r = run("scan", self.recorder.address)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(len(r.stdout.split()), 1, r.stdout)
        r = run("scan", "127.0.0.252")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout.strip(), "")

    def test_grab_writes_a_live_picture(self):
        work = tempfile.mkdtemp(prefix="kdmtool-test-")
        try:
            # This recorder has no video channel.
            r = run("grab", self.recorder.url(), "--channel", 1, os.path.join(work, "no.jpg"))
            self.assertEqual(r.returncode, 1, r.stderr)
            self.assertIn("No video channel 1.", r.stderr)
            self.assertFalse(os.path.exists(os.path.join(work, "no.jpg")))
            medium = kdmtest.generate(os.path.join(work, "served.kdm"), "--events", 2,
                                      "--pictures", 4)
            with kdmtest.Recorder(database=medium) as recorder:
                r = run("sql", recorder.url(), "SELECT VideoChID FROM VIDEOCHANNELS", "--format",
                        "csv")
                self.assertEqual(r.returncode, 0, r.stderr)
                channel = r.stdout.splitlines()[1].strip()
                jpeg = os.path.join(work, "live.jpg")
                r = run("grab", recorder.url(), "--channel", channel, jpeg)
                self.assertEqual(r.returncode, 0, r.stderr)
                with open(jpeg, "rb") as f:
                    data = f.read()
                self.assertEqual(data[:2], b"\xff\xd8")
                self.assertTrue(data.endswith(b"\xff\xd9"))
                raw = os.path.join(work, "live.raw")
                r = run("grab", recorder.url(), "--channel", channel, "--raw", raw)
                self.assertEqual(r.returncode, 0, r.stderr)
                # A two-field family-2 picture: its fields are parted by FF FF FF D8 twice.
                with open(raw, "rb") as f:
                    self.assertIn(b"\xff\xff\xff\xd8\xff\xff\xff\xd8", f.read())
                for args, code, text in (
                        (["--channel", "x", jpeg], 2, "--channel takes a number"),
                        (["--channel", channel, "--wait", "soon", jpeg], 2, "--wait takes"),
                        (["--channel", channel, os.path.join(work, "none", "x.jpg")], 3,
                         "No such file or directory")):
                    r = run("grab", recorder.url(), *args)
                    self.assertEqual(r.returncode, code, r.stderr)
                    self.assertIn(text, r.stderr)
        finally:
            shutil.rmtree(work, ignore_errors=True)


class Shell(Fixture):
    def spawn(self, home):
        pid, fd = pty.fork()
        if pid == 0:
            os.environ["HOME"] = home
            os.environ.pop("XDG_STATE_HOME", None)
            os.environ["TERM"] = "dumb"
            os.execv(KDMTOOL, [KDMTOOL, "sql", self.big])
        return pid, fd

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        # Enough rows that a join keeps fetching for a long time.
        cls.big = kdmtest.generate(os.path.join(cls.dir, "big.kdm"), "--events", 2000,
                                   "--pictures", 20000, "--sources", 1, "--scenes", 2)

    def read_until(self, fd, text, timeout=30):
        seen = b""
        deadline = time.monotonic() + timeout
        while text.encode() not in seen:
            left = deadline - time.monotonic()
            if left <= 0:
                self.fail("no %r in %r" % (text, seen[-500:]))
            ready, _, _ = select.select([fd], [], [], left)
            if ready:
                try:
                    chunk = os.read(fd, 65536)
                except OSError:
                    chunk = b""
                if not chunk:
                    self.fail("shell ended before %r: %r" % (text, seen[-500:]))
                seen += chunk
        return seen.decode(errors="replace")

    def test_commands_ctrl_c_and_history(self):
        home = tempfile.mkdtemp(dir=self.dir)
        pid, fd = self.spawn(home)
        try:
            # The first prompt follows the load of the medium, which a machine
            # busy with other suites can hold up for a while; a hang still fails.
            self.read_until(fd, "kdm> ", timeout=120)
            os.write(fd, b".tables\n")
            out = self.read_until(fd, "kdm> ")
            self.assertIn("PICTURES", out)
            self.assertIn("EVENTTYPES", out)
            os.write(fd, b".schema EVENTTYPES\n")
            out = self.read_until(fd, "kdm> ")
            self.assertRegex(out, r"EVENTNAME\s+VARCHAR")
            os.write(fd, b".format csv\n")
            self.read_until(fd, "kdm> ")
            os.write(fd, b"SELECT EventTypeID FROM EVENTTYPES\n")
            out = self.read_until(fd, "kdm> ")
            self.assertIn("EVENTTYPEID\r\n0\r\n1\r\n2\r\n", out.replace("\r\r\n", "\r\n"))
            # Ctrl-C at the prompt clears the line; the shell stays.
            os.write(fd, b"SELECT half typed")
            os.write(fd, b"\x03")
            self.read_until(fd, "kdm> ")
            # Ctrl-C during a long fetch aborts it, not the shell.
            os.write(fd, b"SELECT PicID FROM PICTURES, EVENTS\n")
            time.sleep(1.0)
            os.write(fd, b"\x03")
            out = self.read_until(fd, "kdm> ")
            self.assertIn("Command aborted.", out)
            os.write(fd, b".quit\n")
            _, status = os.waitpid(pid, 0)
            pid = 0
            self.assertEqual(os.waitstatus_to_exitcode(status), 0)
        finally:
            if pid:
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
            os.close(fd)
        with open(os.path.join(home, ".local/state/kaldomeris/kdmtool_history")) as f:
            history = f.read()
        self.assertIn("SELECT EventTypeID FROM EVENTTYPES", history)
        self.assertNotIn("half typed", history)

    def test_statements_from_a_pipe(self):
        r = run("sql", self.medium, input=".format json\nSELECT EventTypeID FROM EVENTTYPES\n"
                "SELECT nonsense\n.quit\nSELECT 1\n")
        self.assertEqual(r.returncode, 0)
        self.assertEqual(json.loads(r.stdout), [{"EVENTTYPEID": i} for i in range(3)])
        self.assertIn("SQL error", r.stderr)


class Export(Fixture):
    ALL_OF_CHANNEL = "SELECT PicID FROM PICTURES WHERE VideoChID = 6"

    def channel_rows(self):
        r = run("sql", self.medium, self.ALL_OF_CHANNEL, "--format", "csv")
        return [line for line in r.stdout.splitlines()[1:]]

    def test_files_named_by_channel_and_time_with_metadata_and_resumed(self):
        out = os.path.join(self.dir, "export")
        r = run("export", self.medium, out, "--channel", 6)
        self.assertEqual(r.returncode, 0, r.stderr)
        names = sorted(os.listdir(out))
        ids = self.channel_rows()
        self.assertEqual(len(names), len(ids))
        self.assertTrue(all(n.startswith("ch06_2026") and n.endswith(".jpg") for n in names))
        self.assertEqual(sorted(n.rsplit("_p", 1)[1][:-4] for n in names), sorted(ids))
        first = [n for n in names if n.endswith("_p0.jpg")][0]
        with open(os.path.join(out, first), "rb") as f:
            comment, complete = jpeg_comment(f.read())
        self.assertTrue(complete)
        self.assertIn("PicID=0\nVideoChID=6\nPicTime=2026-01-05 08:00:00.000\nEventID=0\n",
                      comment)
        self.assertIn("EVENTTYPEID=", comment)
        self.assertNotIn("\x1b", r.stderr)  # no bar escapes into a pipe
        # A second run skips what is complete; a removed file comes back, and
        # so does one a killed run left unfinished (its mode still none).
        os.remove(os.path.join(out, first))
        unfinished = os.path.join(out, [n for n in names if n != first][0])
        with open(unfinished, "r+b") as f:
            f.truncate(100)
        os.chmod(unfinished, 0)
        r = run("export", self.medium, out, "--channel", 6)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("2 written, %d already complete" % (len(ids) - 2), r.stderr)
        self.assertEqual(sorted(os.listdir(out)), names)
        self.assertNotEqual(os.stat(unfinished).st_mode & 0o777, 0)
        with open(unfinished, "rb") as f:
            self.assertTrue(jpeg_comment(f.read())[1])

    def test_ctrl_c_leaves_complete_files_that_a_second_run_goes_on_from(self):
        medium = kdmtest.generate(os.path.join(self.dir, "many.kdm"), "--events", 200,
                                  "--pictures", 20000, "--sources", 1)
        out = os.path.join(self.dir, "interrupted")
        p = subprocess.Popen([KDMTOOL, "export", medium, out], stdout=subprocess.DEVNULL,
                             stderr=subprocess.PIPE, text=True)
        deadline = time.monotonic() + 60
        while p.poll() is None and time.monotonic() < deadline:
            if os.path.isdir(out) and len(os.listdir(out)) >= 50:
                break
            time.sleep(0.002)
        p.send_signal(signal.SIGINT)
        _, err = p.communicate(timeout=60)
        if p.returncode == 0:
            self.skipTest("the export ended before the signal came")
        self.assertEqual(p.returncode, 1, err)
        self.assertIn("interrupted", err)
        names = os.listdir(out)
        self.assertLess(len(names), 20000)
        for n in names:
            path = os.path.join(out, n)
            self.assertNotEqual(os.stat(path).st_mode & 0o777, 0, n)
            with open(path, "rb") as f:
                self.assertTrue(jpeg_comment(f.read())[1], n)
        r = run("export", medium, out)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("%d written, %d already complete" % (20000 - len(names), len(names)),
                      r.stderr)

    def test_progress_bar_on_a_terminal(self):
        out = os.path.join(self.dir, "bar")
        pid, fd = pty.fork()
        if pid == 0:
            os.execv(KDMTOOL, [KDMTOOL, "export", self.medium, out])
        seen = b""
        while True:
            try:
                chunk = os.read(fd, 65536)
            except OSError:
                break
            if not chunk:
                break
            seen += chunk
        _, status = os.waitpid(pid, 0)
        os.close(fd)
        self.assertEqual(os.waitstatus_to_exitcode(status), 0, seen)
        text = seen.decode(errors="replace")
        self.assertRegex(text, r"\rexport \[#+\] 200/200 \d+/s 0:00 left")

    def test_time_range_selects_by_picture_time(self):
        out = os.path.join(self.dir, "range")
        r = run("export", self.medium, out, "--from", "2026-01-05 08:00", "--to",
                "2026-01-05 08:00:00.400")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(len(os.listdir(out)), 3)

    def test_a_full_target_leaves_complete_files_only(self):
        # A 128 KiB file system of a mount namespace of its own; what it
        # holds at the end is copied out before the namespace goes.
        if shutil.which("unshare") is None:
            self.skipTest("no unshare")
        probe = subprocess.run(["unshare", "-Urm", "true"], capture_output=True)
        if probe.returncode != 0:
            self.skipTest("no mount namespace here: %s" % probe.stderr.decode().strip())
        mount = tempfile.mkdtemp(dir=self.dir)
        kept = tempfile.mkdtemp(dir=self.dir)
        script = ('mount -t tmpfs -o size=128k none "$1" || exit 99; '
                  '"$2" export "$3" "$1"; rc=$?; cp -a "$1"/. "$4"/; exit $rc')
        r = subprocess.run(["unshare", "-Urm", "sh", "-c", script, "sh", mount, KDMTOOL,
                            self.medium, kept], capture_output=True, text=True, timeout=120)
        if r.returncode == 99:
            self.skipTest("tmpfs cannot be mounted: " + r.stderr.strip())
        self.assertEqual(r.returncode, 3, r.stderr)
        self.assertIn("No space left on device", r.stderr)
        names = os.listdir(kept)
        self.assertFalse([n for n in names if not n.endswith(".jpg")])
        self.assertGreater(len(names), 0)
        self.assertLess(len(names), 200)
        for n in names:
            with open(os.path.join(kept, n), "rb") as f:
                self.assertTrue(jpeg_comment(f.read())[1], n)


class Verify(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="kdmtool-verify-")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def medium(self, *damage):
        return kdmtest.generate(os.path.join(self.dir, "m.kdm"), "--events", 20, "--pictures",
                                200, "--sources", 1, "--scenes", 4, *damage)

    def test_clean_medium(self):
        r = run("verify", self.medium())
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("380 records in 15 tables, 200 pictures decoded: clean", r.stdout)

    def test_each_kind_of_damage(self):
        cases = [
            (["--flip", "mhd:0:20"], "medium header"),
            (["--bad-directory-check", "0"], "Directory check value mismatch in cluster 0"),
            (["--flip", "dirbytes:0:30"], "Directory check value mismatch in cluster 0"),
            (["--flip", "dir:0:10"], "cannot be loaded"),
            (["--flip", "clu:0:4"], "cannot be loaded"),
            (["--foreign-cluster", "0"], "cannot be loaded"),
            (["--foreign-directory", "0"], "cannot be loaded"),
            (["--cluster-number", "0:5"], "cannot be loaded"),
            (["--truncate", "60000"], "cannot be loaded"),
        ]
        for damage, finding in cases:
            with self.subTest(damage=damage):
                r = run("verify", self.medium(*damage))
                self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
                self.assertIn("DAMAGE: ", r.stdout)
                self.assertIn(finding, r.stdout)
                self.assertIn("damaged", r.stdout.splitlines()[-1])


if __name__ == "__main__":
    unittest.main()
