// Prints an envelope made by the service's own JavaScript package, as a page's error-report
// library would hand it over: "event" (an event of a Node.js page with its own release,
// distribution, environment, request headers and an attachment) or "session" (a session
// update only).
import { createAttachmentEnvelopeItem, createEnvelope, serializeEnvelope } from '@sentry/core';

const kind = process.argv[2] ?? 'event';
const sdk = { name: 'sentry.javascript.browser', version: '10.27.0' };
let envelope;
if (kind === 'event') {
  const event = {
    event_id: 'a1b2c3d4e5f60718293a4b5c6d7e8f90',
    platform: 'node',
    level: 'error',
    release: 'page@9.9.9',
    dist: 'page-dist-7',
    environment: 'page-env',
    server_name: 'page-host',
    message: 'page failure',
    exception: { values: [{ type: 'TypeError', value: 'x is undefined',
                            stacktrace: { frames: [{ filename: 'app:///main.js', function: 'go', lineno: 3 }] } }] },
    request: { url: 'harvelo://localhost/', headers: { 'User-Agent': 'Mozilla/5.0 page', 'user-agent': 'lower case stays', Referer: 'harvelo://localhost/feed' } },
    tags: { page: 'start' },
  };
  envelope = createEnvelope({ event_id: event.event_id, sent_at: new Date().toISOString(), sdk }, [
    [{ type: 'event' }, event],
    createAttachmentEnvelopeItem({ filename: 'state.txt', data: 'page state\nline 2', contentType: 'text/plain' }),
    [{ type: 'client_report' }, { timestamp: Date.now() / 1000, discarded_events: [] }],
  ]);
} else {
  envelope = createEnvelope({ sent_at: new Date().toISOString(), sdk }, [
    [{ type: 'session' }, { sid: '0f1e2d3c4b5a69788796a5b4c3d2e1f0', init: true, started: '2025-03-04T09:05:07.000Z',
                            timestamp: '2025-03-04T09:05:07.000Z', status: 'ok', errors: 0,
                            attrs: { release: 'page@9.9.9', environment: 'page-env' } }],
  ]);
}
const out = serializeEnvelope(envelope);
process.stdout.write(typeof out === 'string' ? out : Buffer.from(out));
