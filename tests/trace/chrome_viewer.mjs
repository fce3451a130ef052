// Loads a Chrome trace-event JSON file into the trace engine of Chrome
// DevTools' Performance panel (npm @paulirish/trace_engine) and prints, as
// JSON, what the panel would draw: the processes' and threads' names and
// every entry of every thread track.
//
//   node chrome_viewer.mjs TRACE_ENGINE_DIR FILE.json
import fs from 'node:fs';
import path from 'node:path';
import url from 'node:url';

const [engineDir, file] = process.argv.slice(2);
const load = (rel) => import(url.pathToFileURL(path.join(engineDir, rel)).href);
const {polyfillDOMRect} = await load('analyze-trace.mjs');
const Trace = await load('models/trace/trace.js');
polyfillDOMRect();

const doc = JSON.parse(fs.readFileSync(file, 'utf8'));
const model = Trace.TraceModel.Model.createWithAllHandlers();
await model.parse(doc.traceEvents ?? doc);
const parsed = model.parsedTrace();
const data = parsed.data ?? parsed;

const processes = {};
for (const [pid, e] of data.Meta.processNames) processes[pid] = e.args.name;
const threads = [];
for (const [pid, p] of data.Renderer.processes) {
  for (const [tid, t] of p.threads) {
    threads.push({
      pid, tid, name: t.name ?? null,
      entries: t.entries.map((e) => ({name: e.name, ph: e.ph, ts: e.ts, dur: e.dur ?? null})),
    });
  }
}
process.stdout.write(JSON.stringify({processes, threads}) + '\n');
