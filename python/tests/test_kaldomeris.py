"""The kaldomeris package against generated media and a kdmrecorder."""

import datetime
import os
import shutil
import sys
import tempfile
import threading
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tests", "support"))
import kdmtest  # noqa: E402

import kaldomeris  # noqa: E402


class Medium(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="kaldomeris-test-")
        cls.path = kdmtest.generate(os.path.join(cls.dir, "m.kdm"), "--events", 20,
                                    "--pictures", 200, "--sources", 1, "--scenes", 4)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def test_rows_arrive_typed(self):
        with kaldomeris.open(self.path) as db:
            q = db.query("SELECT PicID, PicTime, PicCompAlg, PicTopField, PicData, RefPicID "
                         "FROM PICTURES WHERE PicID < 3")
            self.assertEqual(q.columns, ("PICID", "PICTIME", "PICCOMPALG", "PICTOPFIELD",
                                         "PICDATA", "REFPICID"))
            rows = list(q)
        self.assertEqual([r[0] for r in rows], [0, 1, 2])
        pic_id, time, alg, top, data, ref = rows[1]
        self.assertEqual(time, datetime.datetime(2026, 1, 5, 8, 0, 0, 200000))
        self.assertIsInstance(alg, int)
        self.assertIsInstance(data, bytes)
        self.assertGreater(len(data), 100)
        with kaldomeris.open(self.path) as db:
            (name, text, system), = db.query(
                "SELECT EventName, EventText, EventSystem FROM EVENTTYPES WHERE EventTypeID = 1")
            self.assertEqual((name, system), ("Motion", 1))
            self.assertIsInstance(text, str)
            self.assertIsNone(next(iter(db.query(
                "SELECT EventParam4 FROM EVENTS WHERE EventID = 0")))[0])

    def test_generated_texts_lost_no_letter_to_the_code_page(self):
        # Enough events that every generated name and company occurs.
        path = kdmtest.generate(os.path.join(self.dir, "texts.kdm"), "--events", 400,
                                "--pictures", 10, "--sources", 1)
        with kaldomeris.open(path) as db:
            texts = {t for row in db.query("SELECT EventText1, EventText2 FROM EVENTS")
                     for t in row if t}
        self.assertGreater(len(texts), 10)
        self.assertEqual([t for t in texts if "?" in t], [])

    def test_document_events_show_documents(self):
        path = kdmtest.generate(os.path.join(self.dir, "documents.kdm"), "--events", 20,
                                "--pictures", 200, "--sources", 1, "--document-scenes", 2)

        def brightness(picture, x0, y0, x1, y1):
            values = [picture.rgb[(y * picture.width + x) * 3 + c]
                      for y in range(y0, y1, 7) for x in range(x0, x1, 7) for c in range(3)]
            return sum(values) / len(values)

        with kaldomeris.open(path) as db:
            (document_type,), = db.query(
                'SELECT EventTypeID FROM EVENTTYPES WHERE EventName = "Document check"')
            rows = list(db.query(
                "SELECT PicData, PicCompAlg, PicTopField, EventTypeID FROM PICTURES JOIN EVENTS "
                "ON PICTURES.EventID = EVENTS.EventID WHERE PicID < 200"))
        documents = [r for r in rows if r[3] == document_type]
        self.assertGreater(len(documents), 0)
        for data, alg, top, _ in documents[:3]:
            p = kaldomeris.decode(data, alg, top)
            # A light page in the middle, the darker desk along the edge.
            page = brightness(p, p.width // 3, p.height * 3 // 10, p.width * 4 // 5,
                              p.height * 7 // 10)
            desk = brightness(p, 0, 0, p.width, p.height // 12)
            self.assertGreater(page, 150)
            self.assertLess(desk, 110)

    def test_decode_gives_rgb_of_the_picture_size(self):
        with kaldomeris.open(self.path) as db:
            for data, alg, top in db.query("SELECT PicData, PicCompAlg, PicTopField FROM "
                                           "PICTURES WHERE PicID < 2"):
                picture = kaldomeris.decode(data, alg, top)
                self.assertEqual((picture.width, picture.height), (704, 576))
                self.assertEqual(len(picture.rgb), 704 * 576 * 3)
                self.assertGreater(len(set(picture.rgb[::997])), 10)  # not a flat picture
        with self.assertRaises(kaldomeris.Error) as e:
            kaldomeris.decode(b"\0" * 64, 0x09000000)
        self.assertNotEqual(e.exception.code, 0)

    def test_errors_carry_code_and_message(self):
        with kaldomeris.open(self.path) as db:
            with self.assertRaises(kaldomeris.Error) as e:
                db.query("SELECT * FRM PICTURES")
            self.assertEqual(e.exception.code, 11)
            self.assertIn("Syntax", e.exception.message)
        with self.assertRaises(FileNotFoundError):
            kaldomeris.open(os.path.join(self.dir, "missing.kdm"))
        not_a_medium = os.path.join(self.dir, "text")
        with open(not_a_medium, "w") as f:
            f.write("hello\n" * 200)
        with self.assertRaises(kaldomeris.Error):
            kaldomeris.open(not_a_medium)
        with self.assertRaises(ValueError):
            kaldomeris.open("kdm://no-host")

    def test_backup_round_trip(self):
        copy = os.path.join(self.dir, "copy.kdm")
        rows = "SELECT PicTime, PicCompAlg, PicData FROM PICTURES"
        calls = []
        with kaldomeris.open(self.path) as db:
            written = kaldomeris.backup(db, copy, where="PicID < 50",
                                       progress=lambda *a: calls.append(a))
            self.assertEqual(written, 50)
            self.assertEqual(calls, [(n, 50) for n in range(1, 51)])
            # Continued: only what the copy lacks.
            self.assertEqual(kaldomeris.backup(db, copy), 150)
            original = sorted(db.query(rows))
            self.assertEqual(kaldomeris.backup(db, copy, where="PicID < 0"), 0)
            # No drive behind TAPE0 here: the tape writer cannot start.
            with self.assertRaises(kaldomeris.Error) as e:
                kaldomeris.backup(db, "tape:TAPE0")
            self.assertEqual(e.exception.code, 1)
            self.assertIn("failed", e.exception.message)
            # A failing progress callback stops the backup with its exception.
            def fail(done, total):
                if done == 3:
                    raise KeyError("stop here")
            with self.assertRaises(KeyError):
                kaldomeris.backup(db, os.path.join(self.dir, "stopped.kdm"), progress=fail)
        with kaldomeris.open(copy) as db:
            self.assertEqual(sorted(db.query(rows)), original)
        with kaldomeris.open(self.path) as db:
            self.assertEqual(kaldomeris.backup(db, copy, where="PicID < 5", overwrite=True), 5)
        with kaldomeris.open(copy) as db:
            self.assertEqual(len(list(db.query(rows))), 5)

    def test_abort_ends_a_running_fetch(self):
        with kaldomeris.open(self.path) as db:
            q = db.query("SELECT PicID FROM PICTURES, EVENTS")
            count = 0
            with self.assertRaises(kaldomeris.Error) as e:
                for _ in q:
                    count += 1
                    if count == 50:
                        threading.Thread(target=q.abort).start()
                    if count > 10000:
                        break
            self.assertEqual(e.exception.code, kaldomeris.ABORTED)


class Remote(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.recorder = kdmtest.Recorder()

    @classmethod
    def tearDownClass(cls):
        cls.recorder.stop()

    def test_events_start_and_stop(self):
        with kaldomeris.open(self.recorder.url()) as db:
            event = db.start_event(2, {"EventText1": "Ada علي", "EventParam1": 42,
                                       "EventData": b"\x00\x01free"})
            db.stop_event(event)
            rows = list(db.query("SELECT EventID, EventTypeID, EventText1, EventParam1, "
                                 "EventData, EventStopTime FROM EVENTS WHERE EventID = %d"
                                 % event))
            self.assertEqual(len(rows), 1)
            self.assertEqual(rows[0][:5], (event, 2, "Ada علي", 42, b"\x00\x01free"))
            self.assertIsInstance(rows[0][5], datetime.datetime)
            with self.assertRaises(kaldomeris.Error):
                db.start_event(99)  # no such event type

    def test_password_from_the_environment_and_a_refused_login(self):
        os.environ["KDM_PASSWORD"] = "secret"
        try:
            with kaldomeris.open(self.recorder.url(with_password=False)) as db:
                self.assertEqual(len(list(db.query("SELECT * FROM EVENTTYPES"))), 3)
        finally:
            del os.environ["KDM_PASSWORD"]
        with self.assertRaises(kaldomeris.Error):
            kaldomeris.open("kdm://alice:wrong@" + self.recorder.address)


if __name__ == "__main__":
    unittest.main()
