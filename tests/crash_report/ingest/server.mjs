// A local ingest server for the crash-report tests. Listens on 127.0.0.1 (a free port), prints
// "port <n>" once, then one JSON line per envelope received, read with the service's own
// JavaScript package:
//   {"path", "auth", "contentType", "headers": <envelope header>,
//    "items": [{"headers": <item header>, "json": <payload> | "base64": <payload>}]}
// Answers: --mode ok (200), silent (accepts and never answers), 429 (the first
// --count answers are 429 with "Retry-After: <--retry-after>", then 200).
import http from 'node:http';
import { parseEnvelope } from '@sentry/core';

const args = Object.fromEntries(
  process.argv.slice(2).reduce((pairs, a, i, all) => (a.startsWith('--') ? [...pairs, [a.slice(2), all[i + 1]]] : pairs), []),
);
const mode = args.mode ?? 'ok';
let limited = Number(args.count ?? 1);
const MAX_BODY = 64 * 1024 * 1024;

function itemRecord([headers, payload]) {
  const bytes = typeof payload === 'string' ? Buffer.from(payload) : payload instanceof Uint8Array ? Buffer.from(payload) : null;
  if (bytes === null) return { headers, json: payload };
  if (headers.type === 'attachment') return { headers, base64: bytes.toString('base64') };
  try {
    return { headers, json: JSON.parse(bytes.toString('utf8')) };
  } catch {
    return { headers, base64: bytes.toString('base64') };
  }
}

const server = http.createServer((req, res) => {
  const chunks = [];
  let size = 0;
  req.on('data', (c) => {
    size += c.length;
    if (size <= MAX_BODY) chunks.push(c);
  });
  req.on('end', () => {
    const body = Buffer.concat(chunks);
    const record = { path: req.url, method: req.method, auth: req.headers['x-sentry-auth'] ?? null,
                     contentType: req.headers['content-type'] ?? null };
    try {
      const [headers, items] = parseEnvelope(new Uint8Array(body));
      Object.assign(record, { headers, items: items.map(itemRecord) });
    } catch (e) {
      Object.assign(record, { error: String(e), raw: body.toString('base64') });
    }
    process.stdout.write(JSON.stringify(record) + '\n');
    if (mode === 'silent') return;  // the connection stays open, unanswered
    if (mode === '429' && limited > 0) {
      limited -= 1;
      res.writeHead(429, { 'Retry-After': String(args['retry-after'] ?? '1') });
      res.end();
      return;
    }
    res.writeHead(200, { 'Content-Type': 'application/json' });
    res.end('{}');
  });
});
server.listen(0, '127.0.0.1', () => process.stdout.write(`port ${server.address().port}\n`));
process.stdin.on('end', () => process.exit(0));  // ends with the test that started it
process.stdin.resume();
