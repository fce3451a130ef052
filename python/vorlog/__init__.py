"""Read vorlog trace files from Python.

    import vorlog
    for event in vorlog.events("/path/to/traces"):     # files, directories, or none:
        print(event["time"], event["name"], event["fields"])   # this login session's

    for r in vorlog.records(DIR, since="2026-12-23T10:00:00Z", level="warning"):
        if isinstance(r, vorlog.Loss):                  # events the session could not record
            print(r)
        else:
            print(r["time"], r["process"], r["thread"], r["name"])

    for r in vorlog.follow(DIR, timeout=30):            # a live session, as dump --follow
        ...

Each event is an Event, a dict with the keys of `vorlogctl dump --json`
(see help(vorlog.Event)); records() and follow() also give a Loss where a
session lost events, in its place in time order. The events of all inputs
come merged in time order. Problems of a file (damage, a cut end, events
missing without a count) are issued as TraceWarning, so they are seen
without stopping the read; a file that is no trace raises TraceError.

Every reader takes the selection of `vorlogctl dump` as keyword arguments,
applied as the files are read (see help(vorlog.records)).

The decoding is libvorlog's reader API (vorlog/reader.h), loaded with ctypes.
VORLOG_LIBRARY names the library to load instead of the installed one.
"""
import collections
import ctypes
import datetime
import fnmatch
import glob
import heapq
import os
import re
import struct
import threading
import time as _time
import warnings

__all__ = ["events", "records", "follow", "Event", "Loss", "TraceFile", "Follow", "TraceError", "TraceWarning",
           "session_directory"]

try:
    from vorlog._installed import LIBRARY as _INSTALLED_LIBRARY
except ImportError:  # a source tree: the library is found by name
    _INSTALLED_LIBRARY = None

_ERROR_FILE_NOT_FOUND = 2
_ERROR_INVALID_DATA = 13
_ERROR_NO_MORE_ITEMS = 259
_RECORD_EVENT, _RECORD_LOSS = 1, 2

_FIELD_INT = {1, 3, 5, 7}
_FIELD_UINT = {2, 4, 6, 8, 14}
_FIELD_DOUBLE, _FIELD_BOOL, _FIELD_STRING, _FIELD_BYTES, _FIELD_GUID = 9, 10, 11, 12, 13

_EPOCH = datetime.datetime(1970, 1, 1, tzinfo=datetime.timezone.utc)


class TraceError(Exception):
    """A trace that cannot be read at all, or a selection that makes no sense."""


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


class _Loss(ctypes.Structure):
    _fields_ = [("TimeNs", ctypes.c_uint64), ("BeginNs", ctypes.c_uint64), ("ProcessId", ctypes.c_uint32),
                ("ThreadId", ctypes.c_uint32), ("FirstSequence", ctypes.c_uint64), ("Count", ctypes.c_uint32)]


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
        u32 = ctypes.c_uint32
        lib.VorlogTraceOpen.argtypes = [ctypes.c_char_p, ctypes.POINTER(ptr)]
        lib.VorlogTraceGetInfo.argtypes = [ptr, ctypes.POINTER(_FileInfo)]
        lib.VorlogTraceNext.argtypes = [ptr, ctypes.POINTER(_Event)]
        lib.VorlogTraceGetField.argtypes = [ptr, u32, ctypes.POINTER(_Field)]
        lib.VorlogTraceGetProblem.argtypes = [ptr, u32, ctypes.c_char_p, ctypes.c_size_t]
        lib.VorlogTraceClose.argtypes = [ptr]
        lib.VorlogTraceClose.restype = None
        functions = ["VorlogTraceOpen", "VorlogTraceGetInfo", "VorlogTraceNext", "VorlogTraceGetField",
                     "VorlogTraceGetProblem"]
        try:
            lib.VorlogTraceNextRecord.argtypes = [ptr, ctypes.POINTER(u32), ctypes.POINTER(_Event),
                                                  ctypes.POINTER(_Loss)]
            lib.VorlogTraceIsLive.argtypes = [ptr, ctypes.POINTER(u32)]
            functions += ["VorlogTraceNextRecord", "VorlogTraceIsLive"]
        except AttributeError:
            raise TraceError("the vorlog library %s is older than this module (it gives no losses)" % name) from None
        for f in functions:
            getattr(lib, f).restype = u32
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


def _datetime(ns):
    """A UTC datetime of ns since 1970 (to the microsecond, as datetime holds)."""
    return _EPOCH + datetime.timedelta(seconds=ns // 1_000_000_000, microseconds=ns % 1_000_000_000 // 1000)


class Event(dict):
    """One event: a dict with the keys of `vorlogctl dump --json`.

    file        the trace file's path
    time        datetime, UTC (to the microsecond)
    time_us     microseconds since 1970 UTC
    time_ns     nanoseconds since 1970 UTC (exact)
    process     process id
    thread      thread id
    sequence    the thread's number of the event: 0, 1, 2, ... with gaps where events were lost
    provider    the provider's GUID, lower-case text
    name        a typed event's name, else None
    id, version, level, opcode, task   the event's descriptor
    keywords    the keyword mask, an int (dump --json writes it as hex text)
    fields      a typed event's fields by name ({} for a raw event)
    payload     the raw bytes

    The keys of earlier versions, pid, tid and keyword, still read (with a
    DeprecationWarning) as process, thread and keywords.
    """
    __slots__ = ()
    _RENAMED = {"pid": "process", "tid": "thread", "keyword": "keywords"}

    def __missing__(self, key):
        new = self._RENAMED.get(key)
        if new is None:
            raise KeyError(key)
        warnings.warn('vorlog: the event key "%s" is "%s" now' % (key, new), DeprecationWarning, stacklevel=2)
        return self[new]


class Loss:
    """Events of one thread that the session could not record, in their place
    in the stream, as `vorlogctl dump` shows a lost= line."""
    __slots__ = {
        "file": "the trace file's path",
        "process": "process id",
        "thread": "thread id of the writer whose events were lost",
        "count": "how many events were lost",
        "first_sequence": "the lost events are the thread's first_sequence .. first_sequence + count - 1",
        "begin_ns": "the start of the span, ns since 1970 UTC: the thread's last recorded event before the "
                    "gap, or the session's start when the inputs hold none",
        "end_ns": "the end of the span, ns since 1970 UTC: when the writer recorded the loss",
    }

    def __init__(self, file, process, thread, count, first_sequence, begin_ns, end_ns):
        self.file = file
        self.process = process
        self.thread = thread
        self.count = count
        self.first_sequence = first_sequence
        self.begin_ns = begin_ns
        self.end_ns = end_ns

    @property
    def time_ns(self):
        """Its place in time order (end_ns), ns since 1970 UTC, as dump's time_ns."""
        return self.end_ns

    @property
    def time_us(self):
        """time_ns in microseconds, as dump's time_us."""
        return self.end_ns // 1000

    @property
    def time(self):
        """end as a datetime, UTC."""
        return _datetime(self.end_ns)

    @property
    def begin(self):
        """begin_ns as a datetime, UTC."""
        return _datetime(self.begin_ns)

    @property
    def end(self):
        """end_ns as a datetime, UTC."""
        return _datetime(self.end_ns)

    def __eq__(self, other):
        return isinstance(other, Loss) and all(getattr(self, k) == getattr(other, k) for k in Loss.__slots__)

    def __hash__(self):
        return hash((self.file, self.process, self.thread, self.first_sequence))

    def __repr__(self):
        return "Loss(%d events of process %d thread %d (sequences %d..%d) between %s and %s)" % (
            self.count, self.process, self.thread, self.first_sequence, self.first_sequence + self.count - 1,
            self.begin.isoformat(), self.end.isoformat())


# Level names: ours (1 critical .. 5 verbose) and journalctl's, mapped to ours.
_LEVELS = {"critical": 1, "error": 2, "warning": 3, "information": 4, "info": 4, "verbose": 5,
           "emerg": 1, "alert": 1, "crit": 1, "err": 2, "notice": 4, "debug": 5}


def _level(value):
    if isinstance(value, int) and not isinstance(value, bool) and 0 <= value <= 255:
        return value
    if isinstance(value, str):
        v = value.strip().lower()
        if v in _LEVELS:
            return _LEVELS[v]
        if v.isdigit() and int(v) <= 255:
            return int(v)
    raise TraceError("not a level: %r (critical, error, warning, information, verbose, journalctl's names, "
                     "or a number 0..255)" % (value,))


def _level_range(value):
    """(most severe, least severe) levels shown; a level alone shows it and every more severe one."""
    if isinstance(value, (tuple, list)) and len(value) == 2:
        lo, hi = _level(value[0]), _level(value[1])
    elif isinstance(value, str) and ".." in value:
        a, b = value.split("..", 1)
        lo = _level(a) if a.strip() else 1
        hi = _level(b) if b.strip() else 255
    else:
        lo, hi = 1, _level(value)
    return min(lo, hi), max(lo, hi)


def _to_ns(value, what):
    """ns since 1970 UTC of an int (ns), a datetime (naive: local time), a
    timedelta (from now) or ISO 8601 text (no zone: local time)."""
    if isinstance(value, bool):
        raise TraceError("%s: not a time: %r" % (what, value))
    if isinstance(value, int):
        return value
    if isinstance(value, datetime.timedelta):
        value = datetime.datetime.now(datetime.timezone.utc) + value
    extra_ns = 0
    if isinstance(value, str):
        text = value.strip()
        m = re.search(r"\.(\d{7,9})(?=\D|$)", text)  # datetime holds microseconds; keep the rest
        if m:
            extra_ns = int(m.group(1).ljust(9, "0")[6:])
            text = text[:m.start(1)] + m.group(1)[:6] + text[m.end(1):]
        try:
            value = datetime.datetime.fromisoformat(text)
        except ValueError:
            raise TraceError("%s: not a time: %r (ISO 8601, such as 2026-12-23T10:00:00Z)" % (what, value)) from None
    if isinstance(value, datetime.datetime):
        if value.tzinfo is None:
            value = value.astimezone()
        d = value - _EPOCH
        return (d.days * 86400 + d.seconds) * 1_000_000_000 + d.microseconds * 1000 + extra_ns
    raise TraceError("%s: not a time: %r" % (what, value))


def _many(value):
    if value is None:
        return None
    if isinstance(value, (str, bytes, int)):
        return [value]
    return list(value)


def _guid_text(value):
    s = str(value).strip().lower()
    if len(s) == 38 and s[0] == "{" and s[-1] == "}":
        s = s[1:-1]
    if not re.fullmatch(r"[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}", s):
        raise TraceError("provider: not a GUID: %r" % (value,))
    return s


def _comm(path):
    """The executable's name in a trace file's name: <exe>-YYYYMMDD-HHMMSS-<session>-<pid>-<n>.etl."""
    name = os.path.basename(path)
    if name.endswith(".etl"):
        name = name[:-4]
    parts = name.rsplit("-", 5)
    return parts[0] if len(parts) == 6 else name


class _Selection:
    """The filters of `vorlogctl dump`: several values of one filter are
    alternatives, different filters must all match."""

    def __init__(self, since=None, until=None, process=None, thread=None, event=None, provider=None, level=None,
                 comm=None):
        self.since = None if since is None else _to_ns(since, "since")
        self.until = None if until is None else _to_ns(until, "until")
        self.process = None if process is None else frozenset(int(p) for p in _many(process))
        self.thread = None if thread is None else frozenset(int(t) for t in _many(thread))
        self.provider = None if provider is None else frozenset(_guid_text(p) for p in _many(provider))
        self.ids, self.names = None, None
        if event is not None:
            self.ids, self.names = set(), []
            for e in _many(event):
                if isinstance(e, int) or (isinstance(e, str) and e.isdigit()):
                    self.ids.add(int(e))
                else:
                    self.names.append(str(e))
        self.levels = None if level is None else _level_range(level)
        self.comm = None if comm is None else [str(c) for c in _many(comm)]

    def file(self, path):
        return self.comm is None or any(fnmatch.fnmatchcase(_comm(path), c) for c in self.comm)

    def event(self, e):
        """Decides on the raw event, before anything is decoded."""
        t = e.TimeNs
        if (self.since is not None and t < self.since) or (self.until is not None and t > self.until):
            return False
        if self.process is not None and e.ProcessId not in self.process:
            return False
        if self.thread is not None and e.ThreadId not in self.thread:
            return False
        if self.levels is not None:
            lv = e.Descriptor.Level
            # Level 0 events are recorded at every level, so every level shows them.
            if lv != 0 and not self.levels[0] <= lv <= self.levels[1]:
                return False
        if self.provider is not None and e.Provider.text() not in self.provider:
            return False
        if self.ids is not None:
            if not e.Typed and e.Descriptor.Id in self.ids:
                return True
            if not e.Name:
                return False
            name = e.Name.decode("utf-8", "replace")
            return any(fnmatch.fnmatchcase(name, n) for n in self.names)
        return True

    def loss(self, process, thread, time_ns):
        """A loss could have been of any provider, name or level: only its
        process, thread and time select it."""
        if (self.since is not None and time_ns < self.since) or (self.until is not None and time_ns > self.until):
            return False
        if self.process is not None and process not in self.process:
            return False
        return self.thread is None or thread in self.thread


_ALL = _Selection()


class TraceFile:
    """One trace file, checked whole when opened; iterate it for its events,
    or call records() for its events and losses."""
    __slots__ = {
        "path": "the file's path",
        "version": "the format version, (major, minor)",
        "file_number": "the file's number in its session: 1, 2, ... as the session rolls",
        "process": "id of the process that wrote the file",
        "logger": "the session's logger name",
        "session_start_ns": "when the session started, ns since 1970 UTC",
        "event_count": "events the file holds",
        "events_lost": "events the session could not record, as the file's losses count them",
        "missing_sequences": "events absent from the file and counted by no loss (damage)",
        "problems": "the file's problems (damage, a cut end), one line of text each",
        "live": "True when a writer still wrote the file when it was opened: a later open may find more",
        "_handle": "the reader",
    }

    def __init__(self, path):
        self._handle = None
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
        self.process = info.ProcessId
        self.events_lost = info.EventsLost
        self.missing_sequences = info.MissingSequences
        self.event_count = info.Events
        self.session_start_ns = info.SessionStartNs
        self.logger = info.LoggerName.decode("utf-8", "replace")
        live = ctypes.c_uint32()
        lib.VorlogTraceIsLive(handle, ctypes.byref(live))
        self.live = bool(live.value)
        self.problems = []
        text = ctypes.create_string_buffer(1024)
        for i in range(info.Problems):
            if lib.VorlogTraceGetProblem(handle, i, text, len(text)) == 0:
                self.problems.append(text.value.decode("utf-8", "replace"))

    @property
    def pid(self):
        """Deprecated: process."""
        warnings.warn("vorlog: TraceFile.pid is TraceFile.process now", DeprecationWarning, stacklevel=2)
        return self.process

    @property
    def session_start(self):
        """session_start_ns as a datetime, UTC."""
        return _datetime(self.session_start_ns)

    def close(self):
        """Lets the file go; iterating it afterwards gives nothing."""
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

    def warn(self, losses=True):
        """Issues the file's problems, and its lost events when losses, as TraceWarning."""
        for p in self.problems:
            warnings.warn("%s: %s" % (self.path, p), TraceWarning, stacklevel=3)
        if losses and self.events_lost:
            warnings.warn("%s: %d events lost by the session" % (self.path, self.events_lost), TraceWarning,
                          stacklevel=3)
        if self.missing_sequences:
            warnings.warn("%s: %d events missing and not accounted for" % (self.path, self.missing_sequences),
                          TraceWarning, stacklevel=3)

    def __iter__(self):
        return self._read(_ALL, losses=False)

    def records(self, **selection):
        """The file's events (Event) and losses (Loss) in time order; takes
        the selection of vorlog.records()."""
        return _merged([self], _Selection(**selection), True, {})

    def _read(self, sel, losses, last_event=None, seen=None):
        # last_event: (process, thread) -> time of its last event, shared by
        # the files of one merge so that a loss at the start of a file finds
        # the event before it in an earlier file. seen: what a follower has
        # handed out already ({thread: next sequence}, {loss keys}).
        if not sel.file(self.path) or (sel.process is not None and self.process not in sel.process):
            return
        lib = _library()
        e, f, l, kind = _Event(), _Field(), _Loss(), ctypes.c_uint32()
        path = self.path
        if last_event is None:
            last_event = {}
        next_seq, lost_seen = seen if seen is not None else (None, None)
        while self._handle:
            rc = lib.VorlogTraceNextRecord(self._handle, ctypes.byref(kind), ctypes.byref(e), ctypes.byref(l))
            if rc == _ERROR_NO_MORE_ITEMS:
                return
            if rc != 0:
                raise TraceError("%s: reading an event failed (error %d)" % (path, rc))
            if kind.value == _RECORD_LOSS:
                if not losses or not sel.loss(l.ProcessId, l.ThreadId, l.TimeNs):
                    continue
                if lost_seen is not None:
                    key = (l.ThreadId, l.FirstSequence)
                    if key in lost_seen:
                        continue
                    lost_seen.add(key)
                # Without an event before it in this file, the span begins
                # where the merge has seen the thread last (_merged fills it).
                yield Loss(path, l.ProcessId, l.ThreadId, l.Count, l.FirstSequence, l.BeginNs or None, l.TimeNs)
                continue
            last_event[(e.ProcessId, e.ThreadId)] = e.TimeNs
            if next_seq is not None:
                if e.Sequence < next_seq.get(e.ThreadId, 0):
                    continue  # handed out in an earlier round
                next_seq[e.ThreadId] = e.Sequence + 1
            if not sel.event(e):
                continue
            fields = {}
            for i in range(e.FieldCount):
                if lib.VorlogTraceGetField(self._handle, i, ctypes.byref(f)) == 0:
                    fields[f.Name.decode("utf-8", "replace")] = _field_value(f)
            d = e.Descriptor
            t = e.TimeNs
            yield Event(file=path, time=_datetime(t), time_us=t // 1000, time_ns=t, process=e.ProcessId,
                        thread=e.ThreadId, sequence=e.Sequence, provider=e.Provider.text(),
                        name=e.Name.decode("utf-8", "replace") if e.Name else None, id=d.Id, version=d.Version,
                        level=d.Level, opcode=d.Opcode, task=d.Task, keywords=d.Keyword, fields=fields,
                        payload=_bytes(e.Payload, e.PayloadSize))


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


def _files(inputs, empty_ok=False):
    paths = []
    for item in inputs:
        item = os.fspath(item)
        if os.path.isdir(item):
            found = sorted(glob.glob(os.path.join(glob.escape(item), "*.etl")))
            if not found and not empty_ok:
                raise TraceError("%s: no trace files (*.etl) in the directory" % item)
            paths += found
        elif any(c in item for c in "*?[") and not os.path.exists(item):
            found = sorted(glob.glob(item))
            if not found and not empty_ok:
                raise TraceError("%s: no file matches" % item)
            paths += found
        else:
            paths.append(item)
    return paths


def _inputs(inputs):
    if len(inputs) == 1 and isinstance(inputs[0], (list, tuple)):
        inputs = tuple(inputs[0])
    return inputs or (session_directory(),)


def _key(r):
    return (r["time_ns"], r["process"], r["thread"], r["sequence"]) if type(r) is Event else (
        r.end_ns, r.process, r.thread, r.first_sequence)


def _merged(files, sel, losses, last_event, seen=None):
    start = {f.path: f.session_start_ns for f in files}
    last, kept = None, set()
    for r in heapq.merge(*[f._read(sel, losses, last_event, seen[f.path] if seen else None) for f in files],
                         key=_key):
        # A record of a block that lies in two files (written again by the
        # session that adopted a killed host's) comes once: its copies have
        # the same key and session, so they meet here one after the other.
        key = _key(r)
        if key != last:
            last, kept = key, set()
        copy = (type(r), start[r.file if type(r) is Loss else r["file"]])
        if copy in kept:
            continue
        kept.add(copy)
        if type(r) is Loss and r.begin_ns is None:
            # Filled only now: the merge reads each file one record ahead, so
            # a file's last events before this loss are seen by this point,
            # and none after it yet.
            begin = last_event.get((r.process, r.thread), 0)
            r.begin_ns = begin if 0 < begin <= r.end_ns else min(start[r.file], r.end_ns)
        yield r


def events(*inputs, **selection):
    """The events (Event) of trace files, directories (their *.etl files) and
    glob patterns, merged in time order; with no input, this login session's
    trace directory. Takes the selection of records(). Lost events are issued
    as a TraceWarning per file; records() gives them in their place."""
    sel = _Selection(**selection)
    files = [TraceFile(p) for p in _files(_inputs(inputs)) if sel.file(p)]
    try:
        for f in files:
            f.warn()
        yield from _merged(files, sel, False, {})
    finally:
        for f in files:
            f.close()


def records(*inputs, **selection):
    """The events (Event) and losses (Loss) of trace files, directories and
    glob patterns, merged in time order; with no input, this login session's
    trace directory. A loss stands where the session recorded it, among the
    events, as `vorlogctl dump` shows its lost= lines.

    The selection, as `vorlogctl dump`'s options (a list for several values:
    any of them; different filters: all of them):
      since, until   the time range, inclusive: ns since 1970 UTC (int), a
                     datetime (naive: local time), a timedelta from now
                     (timedelta(minutes=-10)), or ISO 8601 text
                     ("2026-12-23T10:00:00Z"; no zone: local time)
      process        process id(s)
      thread         thread id(s)
      event          a typed event's name (* and ? match) or a raw event's id
      provider       the provider's GUID text (braces and case do not matter)
      level          a level and every more severe one ("warning", 3), or a
                     range ("err..warning", (2, 3)); names: critical, error,
                     warning, information, verbose and journalctl's (emerg,
                     alert, crit, err, notice, info, debug). Level 0 events
                     show at every level, as the session records them at any.
      comm           the executable's name (* and ? match), from the trace
                     file's name
    A loss is selected by its process, thread and time only: the events it
    counts could have been of any provider, name or level.
    """
    sel = _Selection(**selection)
    files = [TraceFile(p) for p in _files(_inputs(inputs)) if sel.file(p)]
    try:
        for f in files:
            f.warn(losses=False)
        yield from _merged(files, sel, True, {})
    finally:
        for f in files:
            f.close()


def _successor(path):
    """DIR/NAME-7.etl -> DIR/NAME-8.etl; None when the name has no number."""
    m = re.fullmatch(r"(.*-)(\d+)\.etl", path)
    return "%s%d.etl" % (m.group(1), int(m.group(2)) + 1) if m else None


class Follow:
    """The records (Event, Loss) of a live session as they reach its files,
    as `vorlogctl dump --follow` shows them: what the inputs hold already
    (the last `last` of it, or all), then each new record, in time order
    within each poll. A directory input is followed by every trace file that
    appears in it, a file by its successors (NAME-N.etl, NAME-(N+1).etl...).

    Iteration ends after `timeout` seconds without a new record (None: no
    limit), or once stop() was called (or the `stop` threading.Event was set)
    and what is there has been read a last time. The files are read again
    every `poll` seconds. A file read whole after its writer let go is read
    no more; its problems are issued as TraceWarning.
    """

    def __init__(self, inputs, last=None, timeout=None, stop=None, poll=0.2, **selection):
        self._inputs = [os.fspath(i) for i in _inputs(inputs)]
        self._sel = _Selection(**selection)
        self._last = last
        self._timeout = timeout
        self._poll = poll
        self._stop = stop if stop is not None else threading.Event()
        self._gen = None

    def stop(self):
        """Ends the iteration after one last read; may be called from any thread."""
        self._stop.set()

    def __iter__(self):
        if self._gen is None:
            self._gen = self._run()
        return self._gen

    def __next__(self):
        return next(iter(self))

    def _run(self):
        order, state = [], {}  # path -> [done, ({thread: next sequence}, {loss keys})]
        last_event = {}
        first = True
        idle_since = _time.monotonic()

        sessions = {}

        def track(p):
            if p not in state:
                state[p] = [False]
                order.append(p)

        for i in self._inputs:
            if not os.path.isdir(i) and not any(c in i for c in "*?["):
                track(i)
        while True:
            stopping = self._stop.is_set()
            for p in _files([i for i in self._inputs if os.path.isdir(i) or any(c in i for c in "*?[")],
                            empty_ok=True):
                track(p)
            for p in list(order):
                n = _successor(p)
                if n and os.path.exists(n):
                    track(n)
            files = []
            for p in order:
                if state[p][0] or not self._sel.file(p) or os.path.isdir(p):  # a directory input not there at first
                    continue
                try:
                    files.append(TraceFile(p))
                except TraceError as e:
                    if os.path.exists(p):  # a file that is no trace; one not there yet may come
                        warnings.warn(str(e), TraceWarning, stacklevel=2)
                        state[p][0] = True
            news = False
            try:
                # What was handed out is kept by session, not by file: a
                # block found again in a later file is not handed out twice.
                merged = _merged(files, self._sel, True, last_event,
                                 {f.path: sessions.setdefault((f.process, f.session_start_ns), ({}, set()))
                                  for f in files})
                if first and self._last is not None:
                    merged = collections.deque(merged, maxlen=self._last) if self._last > 0 else ()
                for r in merged:
                    news = True
                    yield r
            finally:
                for f in files:
                    if not f.live:  # read whole after its writer let go
                        state[f.path][0] = True
                        f.warn(losses=False)
                    f.close()
            first = False
            if stopping:
                return
            now = _time.monotonic()
            if news:
                idle_since = now
            elif self._timeout is not None and now - idle_since >= self._timeout:
                return
            wait = self._poll if self._timeout is None else max(0.0, min(self._poll, idle_since + self._timeout - now))
            if hasattr(self._stop, "wait"):
                self._stop.wait(wait)
            else:
                _time.sleep(wait)


def follow(*inputs, last=None, timeout=None, stop=None, poll=0.2, **selection):
    """Follows a live session's trace directory (or files), as `vorlogctl
    dump --follow`: a Follow, an iterator of Event and Loss that waits for
    new records. It ends after `timeout` seconds without news, or after
    Follow.stop() (or `stop`, a threading.Event, being set); `last` keeps
    only the last records of what is there already. Takes the selection of
    records()."""
    return Follow(inputs, last=last, timeout=timeout, stop=stop, poll=poll, **selection)
