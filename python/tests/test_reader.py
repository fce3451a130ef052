"""The Python reader against the example host's trace files, with vorlogctl
dump --json, a decoder of its own, as the reference.

Needs VORLOG_TRACE_HOST and VORLOGCTL (the build's programs) and
VORLOG_LIBRARY (the libvorlog.so to read with), as ctest sets them.
"""
import json
import os
import shutil
import subprocess
import tempfile
import unittest
import warnings

import vorlog


def host_run(tmp, threads=3, events=40):
    """Runs the example host with everything it touches below tmp; returns its trace directory."""
    env = dict(os.environ, TMPDIR=tmp, VORLOG_REGISTRY_DIR=os.path.join(tmp, "registry"),
               VORLOG_OBJECT_NAMESPACE="pytest%d" % os.getpid(), VORLOG_DBWIN_SOCKET=os.path.join(tmp, "dbwin"))
    env.pop("NOLT_SETTINGS_FILE", None)
    os.makedirs(os.path.join(tmp, "registry"), exist_ok=True)
    out = subprocess.run([os.environ["VORLOG_TRACE_HOST"], "--threads", str(threads), "--events", str(events),
                          "--pace-ms", "0"], env=env, check=True, capture_output=True, text=True).stdout
    return next(l.split(": ", 1)[1] for l in out.splitlines() if l.startswith("trace directory: ")), env


class ReaderTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp()
        cls.dir, cls.env = host_run(cls.tmp)
        dump = subprocess.run([os.environ["VORLOGCTL"], "dump", "--json", cls.dir], check=True,
                              capture_output=True, text=True).stdout
        cls.reference = [json.loads(l) for l in dump.splitlines()]

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp)

    def test_events_match_the_dump_field_by_field(self):
        got = list(vorlog.events(self.dir))
        self.assertEqual(len(got), len(self.reference))
        self.assertGreater(sum(1 for e in got if e["name"]), 0, "typed events")
        self.assertGreater(sum(1 for e in got if e["name"] is None), 0, "raw events")
        for mine, ref in zip(got, self.reference):
            # Every key of the dump's JSON but its diagnostics, by the same name.
            for key in set(ref) - {"schema", "problem", "time", "keywords", "payload", "fields", "name"}:
                self.assertEqual(mine[key], ref[key], key)
            self.assertEqual("0x%016x" % mine["keywords"], ref["keywords"])
            self.assertEqual(mine["name"], ref.get("name"))
            self.assertEqual(mine["fields"], ref.get("fields", {}))
            if "payload" in ref:
                self.assertEqual(mine["payload"].hex(), ref["payload"])
            self.assertEqual(mine["time"].strftime("%Y-%m-%dT%H:%M:%S.%f"), ref["time"][:26])

    def test_the_keys_of_earlier_versions_still_read_with_a_deprecation_warning(self):
        e = next(iter(vorlog.events(self.dir)))
        for old, new in (("pid", "process"), ("tid", "thread"), ("keyword", "keywords")):
            with self.subTest(key=old):
                with self.assertWarnsRegex(DeprecationWarning, '"%s" is "%s"' % (old, new)):
                    self.assertEqual(e[old], e[new])
        with self.assertRaises(KeyError):
            e["no such key"]
        with vorlog.TraceFile(e["file"]) as f, self.assertWarns(DeprecationWarning):
            self.assertEqual(f.pid, f.process)

    def test_files_directories_and_patterns_give_the_same_events(self):
        files = sorted(os.path.join(self.dir, f) for f in os.listdir(self.dir) if f.endswith(".etl"))
        whole = list(vorlog.events(self.dir))
        self.assertEqual(list(vorlog.events(*files)), whole)
        self.assertEqual(list(vorlog.events(files)), whole)
        self.assertEqual(list(vorlog.events(os.path.join(self.dir, "*.etl"))), whole)

    def test_no_input_is_this_sessions_directory(self):
        old = os.environ.get("TMPDIR")
        os.environ["TMPDIR"] = self.tmp + "/"
        try:
            self.assertEqual(os.path.realpath(vorlog.session_directory()), os.path.realpath(self.dir))
            self.assertEqual(len(list(vorlog.events())), len(self.reference))
        finally:
            if old is None:
                del os.environ["TMPDIR"]
            else:
                os.environ["TMPDIR"] = old

    def test_a_cut_file_warns_and_still_gives_its_intact_events(self):
        src = sorted(f for f in os.listdir(self.dir) if f.endswith(".etl"))[0]
        with open(os.path.join(self.dir, src), "rb") as f:
            data = f.read()
        cut = os.path.join(self.tmp, "cut.etl")
        with open(cut, "wb") as f:
            f.write(data[:len(data) - 300])  # inside the last block, which ends the file
        with warnings.catch_warnings(record=True) as seen:
            warnings.simplefilter("always")
            got = list(vorlog.events(cut))
        self.assertTrue(any(issubclass(w.category, vorlog.TraceWarning) and "cut.etl" in str(w.message)
                            for w in seen), [str(w.message) for w in seen])
        self.assertGreater(len(got), 0)
        self.assertLess(len(got), len([e for e in self.reference if e["file"].endswith(src)]))

    def test_a_file_copied_beside_its_original_gives_each_event_once(self):
        # As a block written again by an adopting session lies in two files.
        copies = tempfile.mkdtemp(dir=self.tmp)
        for f in os.listdir(self.dir):
            if f.endswith(".etl"):
                shutil.copy(os.path.join(self.dir, f), os.path.join(copies, f))
                shutil.copy(os.path.join(self.dir, f), os.path.join(copies, "again-" + f))
        def keys(records):
            return [(r["time_ns"], r["process"], r["thread"], r["sequence"]) if type(r) is vorlog.Event else
                    (r.end_ns, r.process, r.thread, r.first_sequence, r.count) for r in records]
        self.assertEqual(len(list(vorlog.events(copies))), len(self.reference))
        self.assertEqual(keys(vorlog.events(copies)), keys(vorlog.events(self.dir)))
        self.assertEqual(keys(vorlog.records(copies)), keys(vorlog.records(self.dir)))

    def test_a_follower_gives_a_copy_found_on_a_later_poll_once(self):
        copies = tempfile.mkdtemp(dir=self.tmp)
        files = sorted(f for f in os.listdir(self.dir) if f.endswith(".etl"))
        for f in files:
            shutil.copy(os.path.join(self.dir, f), os.path.join(copies, f))
        followed = vorlog.follow(copies, timeout=0.5, poll=0.05)
        first = [next(followed) for _ in range(len(self.reference))]
        # Between two polls, the copy appears: nothing in it is new.
        for f in files:
            shutil.copy(os.path.join(self.dir, f), os.path.join(copies, "again-" + f))
        self.assertEqual(list(followed), [])
        self.assertEqual(len(first), len(self.reference))

    def test_inputs_that_are_no_trace_raise_a_clear_error(self):
        not_trace = os.path.join(self.tmp, "notes.etl")
        with open(not_trace, "w") as f:
            f.write("not a trace\n")
        empty = tempfile.mkdtemp(dir=self.tmp)
        cases = [
            (not_trace, "not a vorlog trace file"),
            (os.path.join(self.tmp, "missing.etl"), "no such file"),
            (empty, "no trace files"),
            (os.path.join(empty, "*.etl"), "no file matches"),
        ]
        for path, says in cases:
            with self.subTest(path=path):
                with self.assertRaisesRegex(vorlog.TraceError, says):
                    list(vorlog.events(path))


if __name__ == "__main__":
    unittest.main()
