"""ctypes declarations of libkdmdbi and libkdmdci and how they are found."""

import ctypes
import ctypes.util
import datetime
import os
import threading

FIELD_UNKNOWN, FIELD_BOOL, FIELD_UINT8, FIELD_INT16, FIELD_INT32, FIELD_INT64 = 0, 1, 2, 3, 4, 5
FIELD_UINT16, FIELD_UINT32 = 6, 7
FIELD_FLOAT, FIELD_DOUBLE, FIELD_STRING, FIELD_DATETIME, FIELD_BLOB = 9, 10, 11, 12, 13
INTEGER_FIELDS = (FIELD_UINT8, FIELD_INT16, FIELD_INT32, FIELD_INT64, FIELD_UINT16, FIELD_UINT32)

FLAG_HALF_SIZE = 0x20000
FLAG_QUARTER_SIZE = 0x40000
FLAG_FIELD_TO_FRAME = 0x400
FLAG_FILL_FROM_NEXT = 0x800

_u32, _i32, _i64, _u8 = ctypes.c_uint32, ctypes.c_int32, ctypes.c_int64, ctypes.c_uint8
_p = ctypes.c_void_p
_s = ctypes.c_char_p


class NativeDateTime(ctypes.Structure):
    _pack_ = 4
    _fields_ = [("milliseconds", _u32), ("day", _u32)]


def native_datetime(value):
    """Day 1 is 1 January of year 1; milliseconds since midnight."""
    n = NativeDateTime()
    n.day = value.date().toordinal()
    n.milliseconds = ((value.hour * 60 + value.minute) * 60 + value.second) * 1000 + \
        value.microsecond // 1000
    return n


class GenericDateTime(ctypes.Structure):
    _fields_ = [(n, _u32) for n in ("year", "month", "day", "dayOfWeek", "hour", "minute",
                                     "second", "millisecond")]


class BlobDesc(ctypes.Structure):
    _pack_ = 4
    _fields_ = [("attribute", _u32), ("length", _u32), ("data", _p)]


class _BlobValue(ctypes.Structure):
    _pack_ = 4
    _fields_ = [("length", _i32), ("data", _p)]


class _FieldValue(ctypes.Union):
    _pack_ = 4
    _fields_ = [("asInt64", _i64), ("asDouble", ctypes.c_double),
                ("asDateTime", NativeDateTime), ("asString", _s), ("asBlob", _BlobValue)]


class EventFieldDesc(ctypes.Structure):
    _pack_ = 4


EventFieldDesc._fields_ = [("size", _u32), ("next", ctypes.POINTER(EventFieldDesc)),
                           ("name", ctypes.c_char * 35), ("present", _u8), ("type", _i32),
                           ("value", _FieldValue)]


class StartEvent(ctypes.Structure):
    _pack_ = 4
    _fields_ = [("size", _u32), ("value1", _u32), ("eventTypeId", _i64), ("text", _s),
                ("value2", _u32), ("value3", _i32), ("value4", _u32), ("value5", _i64),
                ("value6", _i32), ("flags", _u8 * 4),
                ("fields", ctypes.POINTER(EventFieldDesc))]


class StopEvent(ctypes.Structure):
    _pack_ = 4
    _fields_ = [("size", _u32), ("value1", _u32), ("value2", _i64), ("eventId", _i64),
                ("text", _s), ("value3", _u32), ("flags", _u8 * 4),
                ("fields", ctypes.POINTER(EventFieldDesc))]


class EventAnswer(ctypes.Structure):
    _pack_ = 4
    _fields_ = [("size", _u32), ("values1", _u32 * 3), ("flags", _u8 * 4), ("value2", _u32),
                ("value3", _i64), ("value4", _i64), ("text", ctypes.c_char * 128),
                ("times", NativeDateTime * 4), ("value5", _i32), ("value6", _u32),
                ("value7", _u32), ("itemCount", _u32), ("items", _p)]


class DecompressParams(ctypes.Structure):
    _fields_ = [("Size", _i32), ("CompAlg", _u32), ("VideoNorm", _i32), ("OutputFormat", _i32),
                ("Flags", _u32), ("CoefBuffer", _p), ("DcValues", _p), ("TableSlot", _i32),
                ("Brightness", _i32), ("Contrast", _i32), ("Saturation", _i32),
                ("Sharpness", _i32)]


DCI_PARAMS_BASIC_SIZE = DecompressParams.TableSlot.offset


class BitmapInfoHeader(ctypes.Structure):
    _fields_ = [("biSize", _u32), ("biWidth", _i32), ("biHeight", _i32), ("biPlanes", ctypes.c_uint16),
                ("biBitCount", ctypes.c_uint16), ("biCompression", _u32), ("biSizeImage", _u32),
                ("biXPelsPerMeter", _i32), ("biYPelsPerMeter", _i32), ("biClrUsed", _u32),
                ("biClrImportant", _u32)]


# Every KdmDBI export answers a 32-bit success flag; the argument types.
_DBI = {
    "DBI_InterfaceVersion": ([], _u32),
    "DBI_GetLastError": ([_p, _p, _p, _p], _i32),
    "DBI_EncodeString": ([_p, _s, _i32], _i32),
    "DBI_CreateRemoteDatabase": ([_p, _s, _s, _s, _s, _s, _s, _p], _i32),
    "DBI_CreateFilebasedMedium": ([_p, _s, _p], _i32),
    "DBI_CreateTapebasedMedium": ([_p, _i32, _p], _i32),
    "DBI_CreateKdmFileWriter": ([_p, _s], _i32),
    "DBI_CreateKdmTapeWriter": ([_p, _i32], _i32),
    "BackupWriter_Destroy": ([_u32], _i32),
    "BackupWriter_InitializeBackup": ([_u32, _p, ctypes.c_ssize_t, _i32, _p], _i32),
    "BackupWriter_StorePictureDataSet": ([_u32, _u32, _i32, _i32, _p], _i32),
    "BackupWriter_FinalizeBackup": ([_u32, _i32], _i32),
    "BackupWriter_AbortBackup": ([_u32], _i32),
    "DataSet_RecordCount": ([_u32, _p], _i32),
    "Database_Destroy": ([_u32], _i32),
    "Database_Connect": ([_u32, _p, _p, _p, _i32, _i32, _p], _i32),
    "Database_Disconnect": ([_u32], _i32),
    "Database_CreateDataSet": ([_u32, _p], _i32),
    "Database_StartKdmEvent": ([_u32, _p, _p, _p], _i32),
    "Database_StopKdmEvent": ([_u32, _p, _p, _p], _i32),
    "DataSet_Destroy": ([_u32], _i32),
    "DataSet_SetSQLStatement": ([_u32, _s], _i32),
    "DataSet_Open": ([_u32], _i32),
    "DataSet_Close": ([_u32], _i32),
    "DataSet_FieldCount": ([_u32, _p], _i32),
    "DataSet_GetField": ([_u32, _i32, _p], _i32),
    "DataSet_FetchFirst": ([_u32, _p], _i32),
    "DataSet_FetchNext": ([_u32, _p], _i32),
    "DataSet_AbortOperation": ([_u32], _i32),
    "Field_FieldName": ([_p, _p], _i32),
    "Field_FieldType": ([_p, _p], _i32),
    "Field_IsNull": ([_p, _p], _i32),
    "Field_AsBool": ([_p, _p], _i32),
    "Field_AsInt64": ([_p, _p], _i32),
    "Field_AsFloat": ([_p, _p], _i32),
    "Field_AsGenericDateTime": ([_p, _p], _i32),
    "Field_AsString": ([_p, _p, _p], _i32),
    "Field_AsBlob": ([_p, _p], _i32),
}

# KdmBackupCallback(userData, code, x, y, state, extra)
BackupCallback = ctypes.CFUNCTYPE(None, ctypes.c_ssize_t, _i32, _i64, _i64, _p, _p)

_DCI = {
    "DCI_InterfaceVersion": ([], _i32),
    "DCI_Init": ([], None),
    "DCI_Done": ([], None),
    "DCI_DecompressImage": ([_s, _i32, _p, _i32, _p, _p], _i32),
}

_lock = threading.Lock()
_loaded = {}


def _candidates(name, soversion):
    """Where the library may be: KALDOMERIS_LIBDIR, the directory an
    installation recorded beside this package, then the system's search."""
    files = ["lib%s.so.%s" % (name, soversion), "lib%s.so" % name]
    dirs = []
    env = os.environ.get("KALDOMERIS_LIBDIR")
    if env:
        dirs.extend(env.split(os.pathsep))
    try:
        from . import _install  # written by the installation
        dirs.append(os.path.normpath(os.path.join(os.path.dirname(__file__), _install.LIBDIR)))
    except ImportError:
        pass
    for d in dirs:
        for f in files:
            yield os.path.join(d, f)
    found = ctypes.util.find_library(name)
    if found:
        yield found
    yield files[0]


def _load(name, soversion, table):
    with _lock:
        if name in _loaded:
            return _loaded[name]
        errors = []
        for path in _candidates(name, soversion):
            if os.sep in path and not os.path.exists(path):
                continue
            try:
                lib = ctypes.CDLL(path)
                break
            except OSError as e:
                errors.append(str(e))
        else:
            raise OSError("lib%s not found (set KALDOMERIS_LIBDIR): %s" % (name, "; ".join(errors)))
        for function, (args, result) in table.items():
            f = getattr(lib, function)
            f.argtypes = args
            f.restype = result
        _loaded[name] = lib
        return lib


def dbi():
    return _load("kdmdbi", "3", _DBI)


def dci():
    lib = _load("kdmdci", "1", _DCI)
    if lib.DCI_InterfaceVersion() != 0x10005:
        raise OSError("libkdmdci has interface version 0x%x, not 0x10005"
                      % lib.DCI_InterfaceVersion())
    return lib
