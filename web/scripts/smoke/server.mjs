// Static server for the smoke check: serves dist like the shell does (index.html for unknown paths,
// the production content-security policy on HTML), optionally adding the IPC stand-in script.
import http from "node:http";
import fs from "node:fs";
import path from "node:path";
import { harveloVersion } from "../version.mjs";
const dist = process.argv[2];
const withFake = process.argv[3] === "fake";
const csp = "default-src 'self' ipc: https://ipc.localhost; connect-src 'self' ipc: https://ipc.localhost https://*.supabase.co wss://*.supabase.co; style-src 'self' 'unsafe-inline' https://fonts.googleapis.com; font-src 'self' data: https://fonts.gstatic.com; img-src 'self' data: blob: harvelo: asset: https://asset.localhost; script-src 'self'; frame-src 'none'; object-src 'none'; base-uri 'self'";
const types = { ".js": "text/javascript", ".css": "text/css", ".html": "text/html", ".png": "image/png", ".svg": "image/svg+xml", ".ico": "image/x-icon", ".webmanifest": "application/manifest+json" };
http.createServer((req, res) => {
  const url = new URL(req.url, "http://x");
  if (url.pathname === "/fake-ipc.js") {
    res.writeHead(200, { "content-type": "text/javascript" });
    const script = fs.readFileSync(new URL("./fake-ipc.js", import.meta.url), "utf8");
    return res.end(script.replace("@HARVELO_VERSION@", harveloVersion()));
  }
  let file = path.join(dist, url.pathname);
  if (!file.startsWith(dist) || !fs.existsSync(file) || fs.statSync(file).isDirectory()) file = path.join(dist, "index.html");
  let body = fs.readFileSync(file);
  const ext = path.extname(file);
  const headers = { "content-type": types[ext] || "application/octet-stream" };
  if (ext === ".html") {
    headers["content-security-policy"] = csp;
    if (withFake) body = Buffer.from(body.toString().replace("<head>", '<head><script src="/fake-ipc.js"></script>'));
  }
  res.writeHead(200, headers);
  res.end(body);
}).listen(Number(process.argv[4] || 8765), "127.0.0.1");
