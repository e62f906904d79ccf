"""Python binding of the Kaldomeris recorder libraries (KdmDBI and KdmDCI).

A thin layer over the libraries' C interfaces through ctypes; standard
library only.

    import kaldomeris
    with kaldomeris.open("backup.kdm") as db:
        rows = db.query("SELECT PicID, PicTime FROM PICTURES WHERE PicID < 3")
        print(rows.columns)
        for pic_id, pic_time in rows:
            print(pic_id, pic_time)
"""

import ctypes
import datetime
import getpass
import os
import re
import threading
from collections import namedtuple

from . import _native as _n

__all__ = ["Error", "Database", "Query", "Picture", "open", "decode", "backup"]

Picture = namedtuple("Picture", "width height rgb")

NOT_IMPLEMENTED = -2
ABORTED = -1


class Error(Exception):
    """A failure the library reported: its error code and message."""

    def __init__(self, code, message):
        super().__init__("%s (%d)" % (message, code))
        self.code = code
        self.message = message


def _raise_last(what=None):
    code = ctypes.c_int32()
    sub1 = ctypes.c_int32()
    sub2 = ctypes.c_int32()
    message = ctypes.c_char_p()
    dbi = _n.dbi()
    if dbi.DBI_GetLastError(ctypes.byref(code), ctypes.byref(sub1), ctypes.byref(sub2),
                            ctypes.byref(message)):
        text = (message.value or b"").decode(_CODEPAGE, "replace")
        raise Error(code.value, text)
    raise Error(0, what or "unknown error")


def _check(ok, what=None):
    if not ok:
        _raise_last(what)


# Recorders keep their texts in the Arabic Windows code page.
_CODEPAGE = "cp1256"


def _encode(text):
    if text is None:
        return None
    return text.encode(_CODEPAGE, "replace") if isinstance(text, str) else bytes(text)


_REMOTE = re.compile(r"^kdm://([^:@/]+)(?::(.*))?@([^@/\s]+)/?$")


def _tape_number(device):
    m = re.match(r"^(?:/dev/n?st|TAPE|tape)?(\d+)$", device)
    if not m:
        raise ValueError("not a tape drive (TAPEn, n or /dev/nstn): %r" % device)
    return int(m.group(1))


def open(source, password=None):
    """Opens and connects SOURCE: a backup file or CD image path,
    "tape:DEVICE", or "kdm://USER[:PASSWORD]@HOST" (the password from the
    argument, the address, KDM_PASSWORD or a prompt without echo)."""
    dbi = _n.dbi()
    handle = ctypes.c_uint32()
    source = os.fspath(source)
    m = _REMOTE.match(source)
    if source.startswith("kdm://"):
        if not m:
            raise ValueError("not a recorder address (kdm://USER[:PASSWORD]@HOST): %r" % source)
        user, given, host = m.group(1), m.group(2), m.group(3)
        if password is None:
            password = given
        if password is None:
            password = os.environ.get("KDM_PASSWORD")
        if password is None:
            password = getpass.getpass("password for %s@%s: " % (user, host))
        # Recorders keep the MD5 text of a password.
        digest = ctypes.create_string_buffer(33)
        _check(dbi.DBI_EncodeString(digest, _encode(password), 33))
        _check(dbi.DBI_CreateRemoteDatabase(ctypes.byref(handle), b"kaldomeris", _encode(host),
                                            _encode(user), digest.value, b"", b"", None))
    elif source.startswith("tape:"):
        _check(dbi.DBI_CreateTapebasedMedium(ctypes.byref(handle),
                                             _tape_number(source[5:]), None))
    else:
        if not os.access(source, os.R_OK):
            raise FileNotFoundError(2, "cannot read", source)
        _check(dbi.DBI_CreateFilebasedMedium(ctypes.byref(handle), os.fsencode(source), None))
        if handle.value == 0:
            raise Error(1, "%s: neither a backup file nor a CD image" % source)
    db = Database(handle.value)
    try:
        result = ctypes.c_int32()
        _check(dbi.Database_Connect(handle.value, ctypes.byref(result), None, 0, 0, 0, None))
        if result.value != 0:
            raise Error(1, "connect result %d" % result.value)
    except BaseException:
        db.close()
        raise
    return db


def _datetime(t):
    if t.year == 0 and t.month == 0 and t.day == 0:
        return datetime.time(t.hour, t.minute, t.second, t.millisecond * 1000)
    return datetime.datetime(t.year, t.month, t.day, t.hour, t.minute, t.second,
                             t.millisecond * 1000)


class Query:
    """The rows of one statement: iterate for tuples; .columns names them.
    .abort() (from another thread) ends a running fetch with Error(-1)."""

    def __init__(self, database, sql):
        self._dbi = _n.dbi()
        self._handle = 0
        self._aborted = False
        handle = ctypes.c_uint32()
        _check(self._dbi.Database_CreateDataSet(database._handle, ctypes.byref(handle)))
        self._handle = handle.value
        try:
            _check(self._dbi.DataSet_SetSQLStatement(self._handle, _encode(sql)))
            _check(self._dbi.DataSet_Open(self._handle))
            count = ctypes.c_int32()
            _check(self._dbi.DataSet_FieldCount(self._handle, ctypes.byref(count)))
            self._fields = []
            names = []
            for i in range(count.value):
                field = ctypes.c_void_p()
                name = ctypes.c_char_p()
                kind = ctypes.c_int32()
                _check(self._dbi.DataSet_GetField(self._handle, i, ctypes.byref(field)))
                _check(self._dbi.Field_FieldName(field, ctypes.byref(name)))
                _check(self._dbi.Field_FieldType(field, ctypes.byref(kind)))
                self._fields.append((field, kind.value))
                names.append(name.value.decode(_CODEPAGE, "replace"))
            self.columns = tuple(names)
        except BaseException:
            self.close()
            raise
        self._started = False

    def _value(self, field, kind):
        d = self._dbi
        null = ctypes.c_uint8()
        _check(d.Field_IsNull(field, ctypes.byref(null)))
        if null.value:
            return None
        if kind == _n.FIELD_BOOL:
            v = ctypes.c_uint8()
            _check(d.Field_AsBool(field, ctypes.byref(v)))
            return bool(v.value)
        if kind in _n.INTEGER_FIELDS:
            v = ctypes.c_int64()
            _check(d.Field_AsInt64(field, ctypes.byref(v)))
            return v.value
        if kind in (_n.FIELD_FLOAT, _n.FIELD_DOUBLE):
            v = ctypes.c_double()
            _check(d.Field_AsFloat(field, ctypes.byref(v)))
            return v.value
        if kind == _n.FIELD_DATETIME:
            v = _n.GenericDateTime()
            _check(d.Field_AsGenericDateTime(field, ctypes.byref(v)))
            return _datetime(v)
        if kind == _n.FIELD_BLOB:
            v = _n.BlobDesc()
            _check(d.Field_AsBlob(field, ctypes.byref(v)))
            return ctypes.string_at(v.data, v.length) if v.length else b""
        buffer = ctypes.create_string_buffer(256)
        length = ctypes.c_uint8(255)
        _check(d.Field_AsString(field, buffer, ctypes.byref(length)))
        return buffer.raw[:length.value].decode(_CODEPAGE, "replace")

    def __iter__(self):
        return self

    def __next__(self):
        if self._aborted:
            self.close()
            raise Error(ABORTED, "Command aborted.")
        if not self._handle:
            raise StopIteration
        got = ctypes.c_uint8()
        fetch = self._dbi.DataSet_FetchNext if self._started else self._dbi.DataSet_FetchFirst
        self._started = True
        _check(fetch(self._handle, ctypes.byref(got)))
        if not got.value:
            self.close()
            raise StopIteration
        return tuple(self._value(f, k) for f, k in self._fields)

    def abort(self):
        # The library ends the fetch that runs; the flag ends the iteration.
        self._aborted = True
        if self._handle:
            self._dbi.DataSet_AbortOperation(self._handle)

    def close(self):
        if self._handle:
            self._dbi.DataSet_Close(self._handle)
            self._dbi.DataSet_Destroy(self._handle)
            self._handle = 0

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __del__(self):
        try:
            self.close()
        except Exception:
            pass


def _event_fields(fields):
    """A chain of TKdmEventFieldDesc for {name: value}; the list keeps the
    records and the buffers they point to alive."""
    keep = []
    records = []
    for name, value in (fields or {}).items():
        f = _n.EventFieldDesc()
        f.size = ctypes.sizeof(f)
        encoded = _encode(name)
        if len(encoded) > 32:
            raise ValueError("event field name longer than 32 characters: %r" % name)
        f.name = encoded
        f.present = 0 if value is None else 1
        if value is None:
            f.type = _n.FIELD_INT64
        elif isinstance(value, bool):
            f.type = _n.FIELD_BOOL
            f.value.asInt64 = int(value)
        elif isinstance(value, int):
            f.type = _n.FIELD_INT64
            f.value.asInt64 = value
        elif isinstance(value, float):
            f.type = _n.FIELD_DOUBLE
            f.value.asDouble = value
        elif isinstance(value, str):
            f.type = _n.FIELD_STRING
            text = ctypes.c_char_p(_encode(value))
            keep.append(text)
            f.value.asString = text
        elif isinstance(value, (bytes, bytearray)):
            f.type = _n.FIELD_BLOB
            data = ctypes.create_string_buffer(bytes(value), len(value))
            keep.append(data)
            f.value.asBlob.length = len(value)
            f.value.asBlob.data = ctypes.cast(data, ctypes.c_void_p)
        elif isinstance(value, datetime.datetime):
            f.type = _n.FIELD_DATETIME
            f.value.asDateTime = _n.native_datetime(value)
        else:
            raise TypeError("unsupported event field value for %s: %r" % (name, value))
        records.append(f)
    for a, b in zip(records, records[1:]):
        a.next = ctypes.pointer(b)
    keep.extend(records)
    return (ctypes.pointer(records[0]) if records else None), keep


class Database:
    """An opened and connected database (context manager)."""

    def __init__(self, handle):
        self._handle = handle
        self._dbi = _n.dbi()

    def query(self, sql):
        """The rows of SELECT statement `sql` (a Query)."""
        if not self._handle:
            raise Error(4, "Invalid database handle.")
        return Query(self, sql)

    def start_event(self, event_type_id, fields=None, text=None):
        """Starts an event of the type; `fields` maps event field names to
        values. Answers the new event's id; raises Error on a refusal."""
        chain, keep = _event_fields(fields)
        request = _n.StartEvent()
        request.size = ctypes.sizeof(request)
        request.eventTypeId = event_type_id
        request.text = _encode(text)
        request.fields = chain
        answer = _n.EventAnswer()
        answer.size = ctypes.sizeof(answer)
        result = ctypes.c_int32(-1)
        _check(self._dbi.Database_StartKdmEvent(self._handle, ctypes.byref(request),
                                                ctypes.byref(result), ctypes.byref(answer)))
        del keep
        if result.value != 0:
            raise Error(1, "event not started: result %d" % result.value)
        return answer.value3

    def stop_event(self, event_id, fields=None, text=None):
        """Stops the event; `fields` as for start_event."""
        chain, keep = _event_fields(fields)
        request = _n.StopEvent()
        request.size = ctypes.sizeof(request)
        request.eventId = event_id
        request.text = _encode(text)
        request.fields = chain
        answer = _n.EventAnswer()
        answer.size = ctypes.sizeof(answer)
        result = ctypes.c_int32(-1)
        _check(self._dbi.Database_StopKdmEvent(self._handle, ctypes.byref(request),
                                               ctypes.byref(result), ctypes.byref(answer)))
        del keep
        if result.value != 0:
            raise Error(1, "event not stopped: result %d" % result.value)

    def close(self):
        if self._handle:
            self._dbi.Database_Disconnect(self._handle)
            self._dbi.Database_Destroy(self._handle)
            self._handle = 0

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __del__(self):
        try:
            self.close()
        except Exception:
            pass


_dci_started = False
_dci_lock = threading.Lock()


def decode(picture, comp_alg, top_field=0):
    """Decodes a stored picture (PicData with its PicCompAlg and PicTopField)
    into Picture(width, height, rgb): rows top-down, 3 bytes a pixel."""
    global _dci_started
    dci = _n.dci()
    with _dci_lock:
        if not _dci_started:
            dci.DCI_Init()
            _dci_started = True
    data = bytes(picture)
    params = _n.DecompressParams()
    params.Size = _n.DCI_PARAMS_BASIC_SIZE
    params.CompAlg = comp_alg & 0xFFFFFFFF
    params.Flags = _n.FLAG_FIELD_TO_FRAME | _n.FLAG_FILL_FROM_NEXT
    if 8 <= top_field <= 15:
        params.Flags |= _n.FLAG_HALF_SIZE
    elif 16 <= top_field <= 23:
        params.Flags |= _n.FLAG_QUARTER_SIZE
    capacity = 4 << 20
    output = ctypes.create_string_buffer(capacity)
    header = _n.BitmapInfoHeader()
    result = dci.DCI_DecompressImage(data, len(data), output, capacity, ctypes.byref(params),
                                     ctypes.byref(header))
    if result != 0:
        raise Error(result, "picture cannot be decoded (result 0x%x)" % (result & 0xFFFFFFFF))
    width = header.biWidth
    height = abs(header.biHeight)
    stride = (width * 3 + 3) & ~3
    if header.biSizeImage == width * 3 * height:
        stride = width * 3
    raw = output.raw
    bottom_up = header.biHeight > 0
    rows = []
    for y in range(height):
        src = (height - 1 - y) if bottom_up else y
        line = bytearray(raw[src * stride:src * stride + width * 3])
        line[0::3], line[2::3] = line[2::3], line[0::3]  # BGR to RGB
        rows.append(bytes(line))
    return Picture(width, height, b"".join(rows))


_INIT_TEXTS = {1: "stopped", 2: "cannot be opened", 3: "is write-protected",
               4: "is not suitable", 5: "failed"}
_STORE_TEXTS = {1: "the medium is full", 2: "aborted", 3: "no further medium could be prepared"}


def backup(database, target, where=None, progress=None, overwrite=False):
    """Copies the pictures of `database` (WHERE `where` over PICTURES), with
    the records they depend on, to the backup file or tape:DEVICE `target`.
    An existing backup file is continued; with `overwrite` it is written
    anew. `progress(done, total)` follows each picture (total is None when
    the source does not know it). A full disk or a tape to be changed stops
    the backup with Error. Answers the number of pictures written; an empty
    selection writes nothing and answers 0."""
    dbi = _n.dbi()
    sql = "SELECT * FROM PICTURES"
    if where is not None:
        if not where.strip():
            raise ValueError("empty condition")
        sql += " WHERE " + where
    with database.query(sql) as q:
        dataset = q._handle
        got = ctypes.c_int32()
        _check(dbi.DataSet_FetchFirst(dataset, ctypes.byref(got)))
        if not got.value:
            return 0
        total = ctypes.c_int64()
        total = total.value if dbi.DataSet_RecordCount(dataset, ctypes.byref(total)) else None
        writer = ctypes.c_uint32()
        target = os.fspath(target)
        if target.startswith("tape:"):
            _check(dbi.DBI_CreateKdmTapeWriter(ctypes.byref(writer), _tape_number(target[5:])))
        else:
            _check(dbi.DBI_CreateKdmFileWriter(ctypes.byref(writer), os.fsencode(target)))
        state = {"done": 0, "stored": 0, "error": None}

        def report(_user, code, _x, _y, _state, extra):
            try:
                if code == 0:
                    state["done"] += 1
                    if extra:
                        state["stored"] += 1
                    if progress is not None:
                        progress(state["done"], total)
                elif code == 5 and overwrite:
                    ctypes.memset(extra, 0, 8)  # start over instead of continuing
                elif code == 6 and not overwrite:
                    state["error"] = Error(1, "%s holds a backup; not overwritten" % target)
                    dbi.BackupWriter_AbortBackup(writer.value)
                elif code in (1, 3, 4):
                    dbi.BackupWriter_AbortBackup(writer.value)
            except BaseException as e:  # raised again after the writer stopped
                state["error"] = e
                dbi.BackupWriter_AbortBackup(writer.value)

        callback = _n.BackupCallback(report)
        try:
            result = ctypes.c_int32(-1)
            _check(dbi.BackupWriter_InitializeBackup(writer.value, callback, 0, 0,
                                                     ctypes.byref(result)))
            if result.value != 0:
                if state["error"] is not None:
                    raise state["error"]
                raise Error(1, "%s %s" % (target, _INIT_TEXTS.get(result.value, "failed")))
            stored = ctypes.c_int32(-1)
            ran = dbi.BackupWriter_StorePictureDataSet(writer.value, dataset, 0, 1,
                                                       ctypes.byref(stored))
            if not ran:
                try:
                    _raise_last()
                finally:
                    dbi.BackupWriter_FinalizeBackup(writer.value, 0)
            _check(dbi.BackupWriter_FinalizeBackup(writer.value, 0))
            if state["error"] is not None:
                raise state["error"]
            if stored.value != 0:
                raise Error(ABORTED if stored.value == 2 else 1,
                            _STORE_TEXTS.get(stored.value, "backup failed"))
            return state["stored"]
        finally:
            dbi.BackupWriter_Destroy(writer.value)
