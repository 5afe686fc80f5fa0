// A broker that speaks MQTT 3.1.1 only, for the web page's cases: aedes (the test dependency
// web/package-lock.json pins) with plain MQTT on 127.0.0.1 for the bridge, and on a second
// port of 127.0.0.1 the page's files and MQTT over WebSockets, as mosquitto's http_dir has them.
// Says "listening" on stdout once both listen; ends with its parent (stdin closed) or SIGTERM.
//
//     node aedes_broker.js MODULES PAGE MQTT_PORT WS_PORT
"use strict";
const fs = require("node:fs");
const http = require("node:http");
const net = require("node:net");
const path = require("node:path");

const { pathToFileURL } = require("node:url");

const [modules, page, mqttPort, wsPort] = process.argv.slice(2);
// aedes is an ES module, imported by where its package says it is; ws is CommonJS.
const load = (name) => import(pathToFileURL(require.resolve(name, { paths: [modules] })).href);

const TYPES = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".svg": "image/svg+xml",
  ".png": "image/png",
  ".webmanifest": "application/manifest+json",
  ".md": "text/plain; charset=utf-8",
};

// The page's own files and nothing else: no listing, no path out of its folder.
function serve(request, response) {
  const url = new URL(request.url, "http://localhost");
  const name = url.pathname === "/" ? "index.html" : decodeURIComponent(url.pathname.slice(1));
  const file = path.resolve(page, name);
  if (!file.startsWith(path.resolve(page) + path.sep) || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
    response.writeHead(404).end();
    return;
  }
  response.writeHead(200, { "Content-Type": TYPES[path.extname(file)] || "application/octet-stream" });
  fs.createReadStream(file).pipe(response);
}

async function main() {
  const { Aedes } = await load("aedes");
  const { WebSocketServer, createWebSocketStream } = require(require.resolve("ws", { paths: [modules] }));
  const broker = await Aedes.createBroker();
  const tcp = net.createServer(broker.handle);
  const web = http.createServer(serve);
  const wss = new WebSocketServer({ server: web });
  wss.on("connection", (socket, request) => broker.handle(createWebSocketStream(socket), request));
  await Promise.all([
    new Promise((ok) => tcp.listen(Number(mqttPort), "127.0.0.1", ok)),
    new Promise((ok) => web.listen(Number(wsPort), "127.0.0.1", ok)),
  ]);
  process.stdout.write("listening\n");
  const stop = () => process.exit(0);
  process.on("SIGTERM", stop);
  process.stdin.on("end", stop);
  process.stdin.resume();
}

main().catch((error) => {
  process.stderr.write(`aedes_broker: ${error.stack}\n`);
  process.exit(1);
});
