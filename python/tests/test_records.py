"""Losses in the stream, the selection on input, the documentation and the
live source of the Python reader, with vorlogctl dump --json as the reference.

Needs VORLOG_TRACE_HOST, VORLOGCTL, VORLOG_LOST_FIXTURE (the build's programs)
and VORLOG_LIBRARY, as ctest sets them.
"""
import datetime
import json
import os
import pydoc
import shutil
import subprocess
import tempfile
import threading
import unittest
import warnings

import vorlog

# The fixture's session starts at this wall-clock time; its records sit at
# these offsets (see tests/trace/lost_fixture.cpp).
START = 1_700_000_000_000_000_000


def us(n):
    return START + int(n * 1000)


def dump(*args):
    out = subprocess.run([os.environ["VORLOGCTL"], "dump", "--json", *args], capture_output=True, text=True)
    if out.returncode not in (0, 1):  # 1: a file with losses or damage still dumps
        raise AssertionError("vorlogctl dump %s: %s" % (" ".join(args), out.stderr))
    return [json.loads(l) for l in out.stdout.splitlines()]


def shape(r):
    """A record as (kind, time_ns, process, thread, sequence or first sequence, count), from either side."""
    if isinstance(r, vorlog.Loss):
        return ("lost", r.time_ns, r.process, r.thread, r.first_sequence, r.count)
    if "lost" in r:
        return ("lost", r["time_ns"], r["process"], r["thread"], r["first_sequence"], r["lost"])
    return ("event", r["time_ns"], r["process"], r["thread"], r["sequence"], 1)


def host_env(tmp):
    env = dict(os.environ, TMPDIR=tmp, VORLOG_REGISTRY_DIR=os.path.join(tmp, "registry"),
               VORLOG_OBJECT_NAMESPACE="pyrec%d" % os.getpid(), VORLOG_DBWIN_SOCKET=os.path.join(tmp, "dbwin"))
    env.pop("NOLT_SETTINGS_FILE", None)
    os.makedirs(os.path.join(tmp, "registry"), exist_ok=True)
    return env


class Quiet(unittest.TestCase):
    def setUp(self):
        w = warnings.catch_warnings()
        w.__enter__()
        self.addCleanup(w.__exit__, None, None, None)
        warnings.simplefilter("ignore", vorlog.TraceWarning)


class LossTest(Quiet):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp()
        subprocess.run([os.environ["VORLOG_LOST_FIXTURE"], cls.tmp], check=True)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp)

    def test_losses_stand_where_dump_shows_them(self):
        got = list(vorlog.records(self.tmp))
        self.assertEqual([shape(r) for r in got], [shape(r) for r in dump(self.tmp)])
        losses = [r for r in got if isinstance(r, vorlog.Loss)]
        self.assertEqual(sum(l.count for l in losses), 17)
        self.assertEqual([(l.file, l.time_us) for l in losses],
                         [(r["file"], r["time_us"]) for r in dump(self.tmp) if "lost" in r])

    def test_each_loss_spans_from_its_threads_last_event_to_where_it_was_recorded(self):
        losses = [r for r in vorlog.records(self.tmp) if isinstance(r, vorlog.Loss)]
        # (thread, count, first sequence, begin, end)
        expected = [
            (2, 3, 0, START, us(500)),          # its first events: from the session's start
            (1, 5, 4, us(300), us(1000)),       # after event 3
            (1, 9, 11, us(1000.010), us(3000)),  # after event 10, in the file before
        ]
        self.assertEqual([(l.thread, l.count, l.first_sequence, l.begin_ns, l.end_ns) for l in losses], expected)
        for l in losses:
            self.assertEqual(l.process, 77)
            self.assertEqual(l.time_ns, l.end_ns)
            self.assertLessEqual(l.begin, l.end)
            self.assertIn("%d events of process 77 thread %d" % (l.count, l.thread), repr(l))

    def test_a_file_alone_knows_the_span_of_its_own_gaps(self):
        second = sorted(os.path.join(self.tmp, f) for f in os.listdir(self.tmp))[1]
        with vorlog.TraceFile(second) as f:
            (loss,) = [r for r in f.records() if isinstance(r, vorlog.Loss)]
            session_start = f.session_start_ns
        self.assertEqual(loss.begin_ns, session_start, "the event before it is in a file not read")

    def test_events_alone_leave_the_losses_to_warnings(self):
        with warnings.catch_warnings(record=True) as seen:
            warnings.simplefilter("always")
            got = list(vorlog.events(self.tmp))
        self.assertTrue(all(isinstance(e, vorlog.Event) for e in got))
        self.assertEqual(len(got), 10)
        said = [str(w.message) for w in seen if issubclass(w.category, vorlog.TraceWarning)]
        self.assertEqual(sorted(int(m.split(": ")[1].split()[0]) for m in said), [8, 9], said)

    def test_selection_matches_the_dump_for_losses_and_events(self):
        cases = [
            ({"thread": 1}, ["--tid", "1"]),
            ({"thread": 2}, ["--tid", "2"]),
            ({"process": 77}, ["--pid", "77"]),
            ({"process": 78}, ["--pid", "78"]),
            ({"event": 2}, ["--event", "2"]),
            ({"event": "2"}, ["--event", "2"]),
            ({"since": us(500), "until": us(3000)}, ["--since", "2023-11-14T22:13:20.0005Z",
                                                     "--until", "2023-11-14T22:13:20.003Z"]),
            ({"since": "2023-11-14T22:13:20.000500001Z"}, ["--since", "2023-11-14T22:13:20.000500001Z"]),
            ({"until": datetime.datetime(2023, 11, 14, 22, 13, 20, 1000, datetime.timezone.utc)},
             ["--until", "2023-11-14T22:13:20.001Z"]),
            ({"provider": "{B3B2B1B0-B5B4-B7B6-B8B9-BABBBCBDBEBF}"},
             ["--provider", "b3b2b1b0-b5b4-b7b6-b8b9-babbbcbdbebf"]),
            ({"provider": "00000000-0000-0000-0000-000000000000"},
             ["--provider", "00000000-0000-0000-0000-000000000000"]),
            ({"level": "error"}, ["--level", "error"]),
            ({"level": "info"}, ["--level", "information"]),
        ]
        for selection, args in cases:
            with self.subTest(selection=selection):
                self.assertEqual([shape(r) for r in vorlog.records(self.tmp, **selection)],
                                 [shape(r) for r in dump(*args, self.tmp)])

    def test_several_values_are_alternatives_and_filters_all_apply(self):
        everything = [shape(r) for r in dump(self.tmp)]
        cases = [
            ({"thread": [2, 3]}, lambda s: s[3] in (2, 3)),
            ({"thread": [1, 3], "event": 2}, lambda s: s[3] == 3 or (s[0] == "lost" and s[3] == 1)),
            ({"thread": 1, "until": us(1000)}, lambda s: s[3] == 1 and s[1] <= us(1000)),
            ({"comm": "ho*"}, lambda s: True),
            ({"comm": ["other", "host"]}, lambda s: True),
            ({"comm": "other"}, lambda s: False),
        ]
        for selection, keep in cases:
            with self.subTest(selection=selection):
                self.assertEqual([shape(r) for r in vorlog.records(self.tmp, **selection)],
                                 [s for s in everything if keep(s)])

    def test_levels_by_our_names_journalctls_and_ranges(self):
        # The fixture's events are all of level 4 (information).
        cases = [("warning", 0), ("information", 10), ("notice", 10), ("debug", 10), ("err..warning", 0),
                 ("info..debug", 10), ((4, 4), 10), ("crit", 0), (3, 0), (4, 10), ("5", 10)]
        for level, n in cases:
            with self.subTest(level=level):
                self.assertEqual(sum(1 for _ in vorlog.events(self.tmp, level=level)), n)

    def test_a_selection_that_makes_no_sense_is_refused(self):
        cases = [{"level": "loud"}, {"level": 300}, {"provider": "not-a-guid"}, {"since": "last tuesday"},
                 {"until": True}]
        for selection in cases:
            with self.subTest(selection=selection):
                with self.assertRaises(vorlog.TraceError):
                    list(vorlog.records(self.tmp, **selection))

    def test_help_shows_what_each_attribute_means(self):
        cases = [
            (vorlog.TraceFile, ["events_lost", "session_start_ns", "missing_sequences", "live", "process",
                                "events the session could not record"]),
            (vorlog.Loss, ["count", "thread", "process", "begin_ns", "end_ns", "first_sequence",
                           "the thread's last recorded event before"]),
            (vorlog.Event, ["process", "thread", "keywords", "time_ns", "fields"]),
            (vorlog.records, ["since", "until", "provider", "level", "comm", "journalctl"]),
            (vorlog.follow, ["timeout", "stop"]),
        ]
        for obj, words in cases:
            text = pydoc.render_doc(obj, renderer=pydoc.plaintext)
            for w in words:
                with self.subTest(obj=obj.__name__, word=w):
                    self.assertIn(w, text)


class FollowTest(Quiet):
    def setUp(self):
        super().setUp()
        self.tmp = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.tmp)

    def test_a_finished_directory_gives_its_records_and_the_timeout_ends_it(self):
        subprocess.run([os.environ["VORLOG_LOST_FIXTURE"], self.tmp], check=True)
        whole = [shape(r) for r in vorlog.records(self.tmp)]
        self.assertEqual([shape(r) for r in vorlog.follow(self.tmp, timeout=0.3, poll=0.05)], whole)
        self.assertEqual([shape(r) for r in vorlog.follow(self.tmp, last=3, timeout=0.3, poll=0.05)], whole[-3:])
        self.assertEqual([shape(r) for r in vorlog.follow(self.tmp, thread=2, timeout=0.3, poll=0.05)],
                         [s for s in whole if s[3] == 2])

    def test_stop_ends_it_after_one_last_read(self):
        subprocess.run([os.environ["VORLOG_LOST_FIXTURE"], self.tmp], check=True)
        stop = threading.Event()
        stop.set()
        f = vorlog.follow(self.tmp, stop=stop)  # no timeout: only the stop ends it
        self.assertEqual(len(list(f)), 13)
        g = vorlog.follow(self.tmp)
        it = iter(g)
        first = next(it)
        g.stop()
        self.assertEqual([shape(first)] + [shape(r) for r in it], [shape(r) for r in vorlog.records(self.tmp)])

    def test_a_directory_that_appears_later_is_followed(self):
        staged, target = os.path.join(self.tmp, "staged"), os.path.join(self.tmp, "later")
        os.mkdir(staged)
        subprocess.run([os.environ["VORLOG_LOST_FIXTURE"], staged], check=True)
        f = vorlog.follow(target, poll=0.02)
        got = []
        reader = threading.Thread(target=lambda: got.extend(f))
        reader.start()
        try:
            os.rename(staged, target)  # whole at once: no file is seen half written
        finally:
            f.stop()
            reader.join()
        self.assertEqual([shape(r) for r in got], [shape(r) for r in vorlog.records(target)])

    def test_a_live_session_is_followed_and_each_record_comes_once(self):
        env = host_env(self.tmp)
        host = subprocess.Popen([os.environ["VORLOG_TRACE_HOST"], "--threads", "3", "--events", "60",
                                 "--pace-ms", "15"], env=env, stdout=subprocess.PIPE, text=True)
        lines = []
        for line in host.stdout:
            lines.append(line)
            if line.startswith("trace directory "):
                break
        directory = lines[-1].split(None, 2)[2].strip()
        self.assertTrue(os.path.isdir(directory), lines)
        followed = []
        f = vorlog.follow(directory, poll=0.05)

        def stop_when_done():
            host.stdout.read()
            host.wait()
            f.stop()

        watcher = threading.Thread(target=stop_when_done)
        watcher.start()
        try:
            for r in f:
                followed.append(r)
        finally:
            watcher.join()
        self.assertEqual(host.returncode, 0)
        reference = [shape(r) for r in dump(directory)]
        self.assertGreater(len(reference), 180)
        # Each record once; in time order within each poll, so compare as sets with counts.
        self.assertEqual(sorted(shape(r) for r in followed), sorted(reference))
        self.assertEqual(len(followed), len(reference))


if __name__ == "__main__":
    unittest.main()
