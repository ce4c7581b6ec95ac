// Drives the built pages in WebKitGTK's MiniBrowser through WebKitWebDriver and checks the main
// paths: start page relay, compact page list, chime, geometry save, and no policy violations.
import assert from "node:assert/strict";
import { harveloVersion } from "../version.mjs";

const WD = process.env.WD_URL ?? "http://127.0.0.1:4445";
const base = process.argv[2];
const withFake = process.argv[3] !== "plain";
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function wd(method, p, body) {
  const r = await fetch(WD + p, { method, headers: { "content-type": "application/json" }, body: body ? JSON.stringify(body) : undefined });
  const j = await r.json();
  if (j.value && j.value.error) throw new Error(`${p}: ${JSON.stringify(j.value)}`);
  return j.value;
}

const session = await wd("POST", "/session", {
  capabilities: {
    alwaysMatch: {
      browserName: "MiniBrowser",
      "webkitgtk:browserOptions": { binary: process.env.MINIBROWSER ?? "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser", args: ["--automation"] },
    },
  },
});
const sid = session.sessionId;
const exec = (script) => wd("POST", `/session/${sid}/execute/sync`, { script, args: [] });
const execAsync = (script) => wd("POST", `/session/${sid}/execute/async`, { script, args: [] });

try {
  await wd("POST", `/session/${sid}/url`, { url: `${base}/` });
  await sleep(800);
  assert.deepEqual(await exec("return [document.querySelector('h1').textContent, document.querySelector('.version').textContent, typeof window.harveloDemo]"), ["Harvelo", `v${harveloVersion()}`, "object"]);

  if (withFake) {
    await execAsync(
      "const done = arguments[arguments.length - 1]; harveloDemo.setConnectionState('connected');" +
        "harveloDemo.relay([{id:'b',created_at:'2025-01-01T00:00:02Z'},{id:'a',created_at:'2025-01-01T00:00:01Z'}]).then(done);",
    );
    const calls = await exec("return __fake.log.filter(c => !c[0].startsWith('plugin:')).map(c => c[0] + ' ' + JSON.stringify(c[1]))");
    assert.deepEqual(calls, [
      'set_connection_state {"state":"connected"}',
      'broadcast_alert {"alert":{"id":"a","created_at":"2025-01-01T00:00:01Z"}}',
      'broadcast_alert {"alert":{"id":"b","created_at":"2025-01-01T00:00:02Z"}}',
    ]);
  }

  await wd("POST", `/session/${sid}/url`, { url: `${base}/feed/compact` });
  await sleep(2500);
  assert.equal(await exec("return typeof window.harveloPip"), "object");

  if (withFake) {
    const early = await exec("return __fake.log.map(c => c[0])");
    assert.ok(early.indexOf("pip_ready") > early.indexOf("plugin:event|listen"), "pip_ready after the subscriptions");
    assert.ok(early.indexOf("show_pip_window") > early.indexOf("set_pip_geometry"), "show after the stored geometry");
    await exec(
      "__fake.fire('pip://visibility', true); __fake.fire('harvelo://connection-state', 'connected');" +
        "__fake.fire('new-alert', {id:'1',symbol:'ES',type:'proximity',created_at:'2025-01-01T10:00:00Z'});" +
        "__fake.fire('new-alert', {id:'2',symbol:'NQ',type:'orderbook',created_at:'2025-01-01T10:00:01Z'});" +
        "__fake.fire('new-alert', {id:'1',symbol:'ES'});",
    );
    await sleep(400);
    const pip = await exec("return {alerts: harveloPip.alerts().map(a => a.id), state: harveloPip.connectionState(), visible: harveloPip.visible(), sounds: harveloPip.soundRequests(), rows: document.querySelectorAll('.pip-alert').length}");
    assert.deepEqual(pip, { alerts: ["2", "1"], state: "connected", visible: true, sounds: 1, rows: 2 });

    await exec("window.__pos = {x: 200, y: 100}");
    await sleep(2200);
    assert.deepEqual(await exec("return __fake.store.geometry"), { x: 100, y: 50, width: 300, height: 400 });

    await exec("__fake.fire('harvelo://user-changed', null)");
    await sleep(100);
    assert.equal(await exec("return harveloPip.alerts().length"), 0);
    assert.deepEqual(await exec("return window.__violations"), []);
  }
  console.log(`smoke (${withFake ? "desktop stand-in" : "plain browser"}): ok`);
} finally {
  await wd("DELETE", `/session/${sid}`);
}
