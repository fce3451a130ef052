"""Read vorlog trace files from Python.

    import vorlog
    for event in vorlog.events("/path/to/traces"):   # files, directories, or none:
        print(event["time"], event["name"], event["fields"])   # this login session's

Each event is a dict: time (datetime, UTC), time_ns (ns since 1970 UTC), pid,
tid, sequence, provider (GUID text), id, level, opcode, task, keyword, name
(a typed event's name, else None), fields (a typed event's fields by name)
and payload (the raw bytes). The events of all inputs come merged in time
order. Problems of a file (damage, a cut end, lost events) are issued as
TraceWarning, so they are seen without stopping the read; a file that is no
trace raises TraceError.

The decoding is libvorlog's reader API (vorlog/reader.h), loaded with ctypes.
VORLOG_LIBRARY names the library to load instead of the installed one.
"""
import ctypes
import datetime
import glob
import heapq
import os
import struct
import warnings

__all__ = ["events", "TraceFile", "TraceError", "TraceWarning", "session_directory"]

try:
    from vorlog._installed import LIBRARY as _INSTALLED_LIBRARY
except ImportError:  # a source tree: the library is found by name
    _INSTALLED_LIBRARY = None

_ERROR_FILE_NOT_FOUND = 2
_ERROR_INVALID_DATA = 13
_ERROR_NO_MORE_ITEMS = 259

_FIELD_INT = {1, 3, 5, 7}
_FIELD_UINT = {2, 4, 6, 8, 14}
_FIELD_DOUBLE, _FIELD_BOOL, _FIELD_STRING, _FIELD_BYTES, _FIELD_GUID = 9, 10, 11, 12, 13


class TraceError(Exception):
    """A trace that cannot be read at all."""


class TraceWarning(UserWarning):
    """A problem of a trace file that still reads: damage, a cut end, lost events."""


class _Guid(ctypes.Structure):
    _fields_ = [("Data1", ctypes.c_uint32), ("Data2", ctypes.c_uint16), ("Data3", ctypes.c_uint16),
                ("Data4", ctypes.c_uint8 * 8)]

    def text(self):
        d4 = bytes(self.Data4)
        return "%08x-%04x-%04x-%s-%s" % (self.Data1, self.Data2, self.Data3, d4[:2].hex(), d4[2:].hex())


class _Descriptor(ctypes.Structure):
    _fields_ = [("Id", ctypes.c_uint16), ("Version", ctypes.c_uint8), ("Channel", ctypes.c_uint8),
                ("Level", ctypes.c_uint8), ("Opcode", ctypes.c_uint8), ("Task", ctypes.c_uint16),
                ("Keyword", ctypes.c_uint64)]


class _FileInfo(ctypes.Structure):
    _fields_ = [("VersionMajor", ctypes.c_uint16), ("VersionMinor", ctypes.c_uint16),
                ("FileNumber", ctypes.c_uint32), ("ProcessId", ctypes.c_uint32), ("EventsLost", ctypes.c_uint32),
                ("SessionStartNs", ctypes.c_uint64), ("Events", ctypes.c_uint64),
                ("MissingSequences", ctypes.c_uint64), ("Problems", ctypes.c_uint32),
                ("LoggerName", ctypes.c_char * 32)]


class _Event(ctypes.Structure):
    _fields_ = [("TimeNs", ctypes.c_uint64), ("ProcessId", ctypes.c_uint32), ("ThreadId", ctypes.c_uint32),
                ("Sequence", ctypes.c_uint64), ("Provider", _Guid), ("Descriptor", _Descriptor),
                ("Payload", ctypes.POINTER(ctypes.c_uint8)), ("PayloadSize", ctypes.c_uint32),
                ("Typed", ctypes.c_uint32), ("Name", ctypes.c_char_p), ("FieldCount", ctypes.c_uint32)]


class _Field(ctypes.Structure):
    _fields_ = [("Name", ctypes.c_char_p), ("Type", ctypes.c_uint8), ("Int", ctypes.c_int64),
                ("UInt", ctypes.c_uint64), ("Double", ctypes.c_double),
                ("Data", ctypes.POINTER(ctypes.c_uint8)), ("Size", ctypes.c_uint32)]


_lib = None


def _library():
    global _lib
    if _lib is None:
        name = os.environ.get("VORLOG_LIBRARY") or _INSTALLED_LIBRARY or "libvorlog.so.0"
        try:
            lib = ctypes.CDLL(name)
        except OSError as e:
            raise TraceError("cannot load the vorlog library %s: %s" % (name, e)) from None
        ptr = ctypes.c_void_p
        lib.VorlogTraceOpen.argtypes = [ctypes.c_char_p, ctypes.POINTER(ptr)]
        lib.VorlogTraceGetInfo.argtypes = [ptr, ctypes.POINTER(_FileInfo)]
        lib.VorlogTraceNext.argtypes = [ptr, ctypes.POINTER(_Event)]
        lib.VorlogTraceGetField.argtypes = [ptr, ctypes.c_uint32, ctypes.POINTER(_Field)]
        lib.VorlogTraceGetProblem.argtypes = [ptr, ctypes.c_uint32, ctypes.c_char_p, ctypes.c_size_t]
        lib.VorlogTraceClose.argtypes = [ptr]
        lib.VorlogTraceClose.restype = None
        for f in ("VorlogTraceOpen", "VorlogTraceGetInfo", "VorlogTraceNext", "VorlogTraceGetField",
                  "VorlogTraceGetProblem"):
            getattr(lib, f).restype = ctypes.c_uint32
        _lib = lib
    return _lib


def _bytes(pointer, size):
    return ctypes.string_at(pointer, size) if size else b""


def _field_value(f):
    if f.Type in _FIELD_INT:
        return f.Int
    if f.Type in _FIELD_UINT:
        return f.UInt
    if f.Type == _FIELD_DOUBLE:
        return f.Double
    if f.Type == _FIELD_BOOL:
        return bool(f.Int)
    data = _bytes(f.Data, f.Size)
    if f.Type == _FIELD_STRING:
        return data.decode("utf-8", "replace")
    if f.Type == _FIELD_GUID and len(data) == 16:
        d1, d2, d3 = struct.unpack_from("<IHH", data)
        return "%08x-%04x-%04x-%s-%s" % (d1, d2, d3, data[8:10].hex(), data[10:].hex())
    return data


class TraceFile:
    """One trace file, decoded whole when opened; iterate it for its events."""

    def __init__(self, path):
        self.path = os.fspath(path)
        lib = _library()
        handle = ctypes.c_void_p()
        rc = lib.VorlogTraceOpen(os.fsencode(self.path), ctypes.byref(handle))
        if rc == _ERROR_FILE_NOT_FOUND:
            raise TraceError("%s: no such file" % self.path)
        if rc == _ERROR_INVALID_DATA:
            raise TraceError("%s: not a vorlog trace file, or a format version this reader does not know" % self.path)
        if rc != 0:
            raise TraceError("%s: cannot be read (error %d)" % (self.path, rc))
        self._handle = handle
        info = _FileInfo()
        lib.VorlogTraceGetInfo(handle, ctypes.byref(info))
        self.version = (info.VersionMajor, info.VersionMinor)
        self.file_number = info.FileNumber
        self.pid = info.ProcessId
        self.events_lost = info.EventsLost
        self.missing_sequences = info.MissingSequences
        self.event_count = info.Events
        self.session_start_ns = info.SessionStartNs
        self.logger = info.LoggerName.decode("utf-8", "replace")
        self.problems = []
        text = ctypes.create_string_buffer(1024)
        for i in range(info.Problems):
            if lib.VorlogTraceGetProblem(handle, i, text, len(text)) == 0:
                self.problems.append(text.value.decode("utf-8", "replace"))

    def close(self):
        if self._handle:
            _library().VorlogTraceClose(self._handle)
            self._handle = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __del__(self):
        if getattr(self, "_handle", None):
            self.close()

    def warn(self):
        """Issues the file's problems and lost events as TraceWarning."""
        for p in self.problems:
            warnings.warn("%s: %s" % (self.path, p), TraceWarning, stacklevel=3)
        if self.events_lost:
            warnings.warn("%s: %d events lost by the session" % (self.path, self.events_lost), TraceWarning,
                          stacklevel=3)
        if self.missing_sequences:
            warnings.warn("%s: %d events missing and not accounted for" % (self.path, self.missing_sequences),
                          TraceWarning, stacklevel=3)

    def __iter__(self):
        lib = _library()
        e, f = _Event(), _Field()
        while self._handle:
            rc = lib.VorlogTraceNext(self._handle, ctypes.byref(e))
            if rc == _ERROR_NO_MORE_ITEMS:
                return
            if rc != 0:
                raise TraceError("%s: reading an event failed (error %d)" % (self.path, rc))
            fields = {}
            for i in range(e.FieldCount):
                if lib.VorlogTraceGetField(self._handle, i, ctypes.byref(f)) == 0:
                    fields[f.Name.decode("utf-8", "replace")] = _field_value(f)
            d = e.Descriptor
            yield {
                "time": datetime.datetime.fromtimestamp(e.TimeNs // 1_000_000_000, datetime.timezone.utc)
                + datetime.timedelta(microseconds=e.TimeNs % 1_000_000_000 // 1000),
                "time_ns": e.TimeNs,
                "pid": e.ProcessId,
                "tid": e.ThreadId,
                "sequence": e.Sequence,
                "provider": e.Provider.text(),
                "id": d.Id,
                "level": d.Level,
                "opcode": d.Opcode,
                "task": d.Task,
                "keyword": d.Keyword,
                "name": e.Name.decode("utf-8", "replace") if e.Name else None,
                "fields": fields,
                "payload": _bytes(e.Payload, e.PayloadSize),
            }


def session_directory():
    """This login session's trace directory, where a host writes by default:
    $TMPDIR/vorlog-<uid>/HVNAmbrelLogs/<session>/ ($TMPDIR when absolute, else /tmp)."""
    tmp = os.environ.get("TMPDIR", "")
    base = tmp.rstrip("/") if tmp.startswith("/") else "/tmp"
    session = 0
    try:
        with open("/proc/self/sessionid", encoding="ascii") as f:
            session = int(f.read().strip() or "0")
    except FileNotFoundError:
        pass
    if session == 4294967295:  # outside any login session
        session = 0
    return "%s/vorlog-%d/HVNAmbrelLogs/%d/" % (base, os.geteuid(), session)


def _files(inputs):
    paths = []
    for item in inputs:
        item = os.fspath(item)
        if os.path.isdir(item):
            found = sorted(glob.glob(os.path.join(glob.escape(item), "*.etl")))
            if not found:
                raise TraceError("%s: no trace files (*.etl) in the directory" % item)
            paths += found
        elif any(c in item for c in "*?[") and not os.path.exists(item):
            found = sorted(glob.glob(item))
            if not found:
                raise TraceError("%s: no file matches" % item)
            paths += found
        else:
            paths.append(item)
    return paths


def _keyed(f):
    for e in f:
        yield (e["time_ns"], e["pid"], e["tid"], e["sequence"]), f.session_start_ns, e


def events(*inputs):
    """The events of trace files, directories (their *.etl files) and glob
    patterns, merged in time order; with no input, this login session's
    trace directory."""
    if len(inputs) == 1 and isinstance(inputs[0], (list, tuple)):
        inputs = tuple(inputs[0])
    if not inputs:
        inputs = (session_directory(),)
    files = [TraceFile(p) for p in _files(inputs)]
    try:
        for f in files:
            f.warn()
        # An event of a block that lies in two files (written again by the
        # session that adopted a killed host's) comes once: its copies have
        # the same key and session, so they meet here one after the other.
        last, sessions = None, set()
        for key, session, event in heapq.merge(*(_keyed(f) for f in files), key=lambda k: k[0]):
            if key != last:
                last, sessions = key, set()
            if session in sessions:
                continue
            sessions.add(session)
            yield event
    finally:
        for f in files:
            f.close()
