// A loopback fake of the Tallyfern service: the HTTP endpoints the tracker calls and its
// realtime WebSocket, with scripted replies per route and a log of every request it received.
import http from "node:http";
import { WebSocketServer } from "ws";

const JSON_TYPE = "application/json";

/** Contract records as the service lists them; tests override fields per case. */
export function contract(id, fields = {}) {
  return {
    id,
    gig_title: `Contract ${id}`,
    rate_cents: 4500,
    currency: "USD",
    status: "active",
    weekly_hour_cap: 0,
    card_on_file: true,
    is_manual_track: true,
    current_week_id: "2025-W01",
    ...fields,
  };
}

/** Reads a PNG's width and height from its header, or null when the bytes are no PNG. */
export function png_size(bytes) {
  const signature = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
  if (bytes.length < 24 || !bytes.subarray(0, 8).equals(signature)) return null;
  if (bytes.toString("latin1", 12, 16) !== "IHDR") return null;
  return { width: bytes.readUInt32BE(16), height: bytes.readUInt32BE(20) };
}

/** Splits a multipart/form-data body into its parts (headers as text, content as bytes). */
function multipart_parts(body, content_type) {
  const match = /boundary=([^;]+)/.exec(content_type || "");
  if (!match) return null;
  const delimiter = Buffer.from(`--${match[1]}`);
  const parts = [];
  let at = body.indexOf(delimiter);
  if (at !== 0) return null;
  for (;;) {
    const after = at + delimiter.length;
    if (body.toString("latin1", after, after + 2) === "--") break;
    if (body.toString("latin1", after, after + 2) !== "\r\n") return null;
    const header_end = body.indexOf("\r\n\r\n", after + 2);
    if (header_end < 0) return null;
    const next = body.indexOf(Buffer.concat([Buffer.from("\r\n"), delimiter]), header_end + 4);
    if (next < 0) return null;
    parts.push({
      headers: body.toString("utf8", after + 2, header_end),
      content: body.subarray(header_end + 4, next),
    });
    at = next + 2;
  }
  return parts;
}

function pick_reply(reply) {
  if (typeof reply === "function") return reply;
  return () => reply;
}

export class FakeService {
  /**
   * @param {object} options
   *   contracts: the own contract list; agencies, agency_contracts: { [agency id]: list };
   *   week_usage: { [contract id]: reply }; tokens: accepted device tokens (all when absent);
   *   access_lifetime: `expires_in` of issued access tokens.
   */
  constructor(options = {}) {
    this.contracts = options.contracts ?? [contract("c-1")];
    this.agencies = options.agencies ?? [];
    this.agency_contracts = options.agency_contracts ?? {};
    this.week_usage = options.week_usage ?? {};
    this.accepted_tokens = options.tokens ? new Set(options.tokens) : null;
    this.access_lifetime = options.access_lifetime ?? 3600;
    this.device_expires_at = options.device_expires_at ?? "";
    this.log = [];
    this.uploads = [];
    this.intervals = [];
    this.refused_connections = 0;
    this.reachable = true;
    this.issued = new Set();
    this.revoked_devices = new Set();
    this.overrides = new Map();
    this.gates = new Map();
    this.sockets = new Set();
    this.socket_log = [];
    this.waiters = new Set();
    this.next_file = 1;
    this.next_access = 1;
  }

  async start() {
    this.server = http.createServer((request, response) => this.#on_request(request, response));
    this.connections = new Set();
    this.server.on("connection", (socket) => {
      if (!this.reachable) {
        this.refused_connections += 1;
        socket.destroy();
        this.#wake();
        return;
      }
      this.connections.add(socket);
      socket.on("close", () => this.connections.delete(socket));
    });
    this.wss = new WebSocketServer({ noServer: true });
    this.server.on("upgrade", (request, socket, head) => this.#on_upgrade(request, socket, head));
    await new Promise((resolve) => this.server.listen(0, "127.0.0.1", resolve));
    this.port = this.server.address().port;
    this.base = `http://127.0.0.1:${this.port}`;
    return this;
  }

  async stop() {
    for (const socket of this.sockets) socket.terminate();
    for (const socket of this.connections) socket.destroy();
    this.wss?.close();
    await new Promise((resolve) => this.server.close(resolve));
  }

  // ------------------------------------------------------------------ scripting

  /**
   * Replaces the reply of one route: `reply` is { status, body, headers } or a function of the
   * logged request that returns one (or undefined to fall through to the default reply).
   * Routes: token, contracts, agencies, week_usage, manual_track, card_request, upload, interval.
   */
  script(route, reply) {
    if (reply === undefined) this.overrides.delete(route);
    else this.overrides.set(route, pick_reply(reply));
  }

  /**
   * Holds every request of a route unanswered until the returned function is called (it is
   * logged at once, so a test can see it arrive).
   */
  hold(route) {
    let release;
    const promise = new Promise((resolve) => (release = resolve));
    this.gates.set(route, { promise });
    return () => {
      this.gates.delete(route);
      release();
    };
  }

  /** Makes every new and open connection fail at once (the service is unreachable), or heals. */
  set_reachable(reachable) {
    this.reachable = reachable;
    if (!reachable) {
      for (const socket of this.connections) socket.destroy();
      for (const socket of this.sockets) socket.terminate();
    }
  }

  /** The service stops accepting this device token (the pairing was revoked on the web). */
  revoke(device_token) {
    this.revoked_devices.add(device_token);
    this.issued.clear();
  }

  // ------------------------------------------------------------------ realtime

  /** Sends one event to every open realtime connection. */
  push(event) {
    const text = typeof event === "string" ? event : JSON.stringify(event);
    for (const socket of this.sockets) socket.send(text);
    return this.sockets.size;
  }

  /** Ends every realtime connection without a closing handshake. */
  drop_sockets() {
    for (const socket of this.sockets) socket.terminate();
  }

  // ------------------------------------------------------------------ reading the log

  requests(route) {
    return this.log.filter((entry) => route === undefined || entry.route === route);
  }

  /** Waits until `check()` gives a truthy value (re-checked on every request), or fails. */
  async wait_for(check, { timeout_ms = 60000, what = "the service to see it" } = {}) {
    const deadline = Date.now() + timeout_ms;
    for (;;) {
      const found = check();
      if (found) return found;
      const left = deadline - Date.now();
      if (left <= 0) throw new Error(`timed out waiting for ${what}`);
      await new Promise((resolve) => {
        const waiter = () => {
          clearTimeout(timer);
          this.waiters.delete(waiter);
          resolve();
        };
        const timer = setTimeout(waiter, Math.min(left, 500));
        this.waiters.add(waiter);
      });
    }
  }

  /** Waits until a realtime connection is open. */
  wait_for_socket(options = {}) {
    return this.wait_for(() => this.sockets.size > 0, { what: "a realtime connection", ...options });
  }

  #wake() {
    for (const waiter of [...this.waiters]) waiter();
  }

  // ------------------------------------------------------------------ HTTP

  #on_request(request, response) {
    const chunks = [];
    request.on("data", (chunk) => chunks.push(chunk));
    request.on("end", async () => {
      const raw = Buffer.concat(chunks);
      const url = new URL(request.url, this.base);
      const entry = {
        at: Date.now(),
        method: request.method,
        path: url.pathname,
        query: Object.fromEntries(url.searchParams),
        search: url.search,
        headers: request.headers,
        raw,
        text: raw.toString("utf8"),
        route: this.#route_of(request.method, url.pathname),
      };
      if ((request.headers["content-type"] || "").startsWith(JSON_TYPE)) {
        try {
          entry.json = JSON.parse(entry.text);
        } catch {
          entry.json = undefined;
        }
      }
      this.log.push(entry);
      this.#wake();
      const gate = this.gates.get(entry.route);
      if (gate) await gate.promise;
      const reply = this.#reply(entry);
      entry.status = reply.status;
      const body =
        reply.body === undefined ? "" : typeof reply.body === "string" ? reply.body : JSON.stringify(reply.body);
      response.writeHead(reply.status, {
        "content-type": typeof reply.body === "string" ? "text/plain" : JSON_TYPE,
        ...(reply.headers ?? {}),
      });
      response.end(body);
      this.#wake();
    });
  }

  #route_of(method, path) {
    if (method === "POST" && path === "/v1/auth/device/token") return "token";
    if (method === "GET" && path === "/v1/hourly") return "contracts";
    if (method === "GET" && path === "/v1/agencies/mine") return "agencies";
    if (method === "POST" && path === "/v1/files") return "upload";
    let match = /^\/v1\/hourly\/([^/]+)\/(week-usage|manual-track-requests|card\/request|intervals)$/.exec(path);
    if (match) {
      const kind = { "week-usage": "week_usage", "manual-track-requests": "manual_track", "card/request": "card_request", intervals: "interval" }[match[2]];
      const wanted = { week_usage: "GET", manual_track: "POST", card_request: "POST", interval: "POST" }[kind];
      if (method === wanted) return kind;
    }
    return "unknown";
  }

  #authorised(entry) {
    const header = entry.headers.authorization || "";
    const token = header.startsWith("Bearer ") ? header.slice(7) : "";
    return this.issued.has(token);
  }

  #reply(entry) {
    if (entry.route === "unknown") return { status: 404, body: { error: { message: "no such route" } } };
    const override = this.overrides.get(entry.route);
    if (override) {
      const scripted = override(entry);
      if (scripted !== undefined) return scripted;
    }
    if (entry.route === "token") return this.#exchange(entry);
    if (!this.#authorised(entry)) return { status: 401, body: { error: { message: "access token expired" } } };
    entry.contract_id = entry.path.split("/")[3];
    switch (entry.route) {
      case "contracts": {
        const agency = entry.query.agency_id;
        const list = agency === undefined ? this.contracts : this.agency_contracts[agency] ?? [];
        return { status: 200, body: { data: list } };
      }
      case "agencies":
        return { status: 200, body: { data: this.agencies } };
      case "week_usage":
        return { status: 200, body: this.week_usage[entry.contract_id] ?? { logged_minutes: 0, today_minutes: 0 } };
      case "manual_track":
      case "card_request":
        return { status: 201, body: {} };
      case "upload":
        return this.#upload(entry);
      case "interval":
        return this.#interval(entry);
      default:
        return { status: 404, body: {} };
    }
  }

  #exchange(entry) {
    const token = entry.json?.device_token;
    const known = this.accepted_tokens === null || this.accepted_tokens.has(token);
    if (typeof token !== "string" || !known || this.revoked_devices.has(token)) {
      return { status: 401, body: { error: "invalid_device_token" } };
    }
    const access = `access-${this.next_access++}`;
    this.issued.add(access);
    const body = { access_token: access, expires_in: this.access_lifetime };
    if (this.device_expires_at !== "") body.device_expires_at = this.device_expires_at;
    return { status: 200, body };
  }

  #upload(entry) {
    const parts = multipart_parts(entry.raw, entry.headers["content-type"]);
    const file = parts?.find((part) => /name="file"/.test(part.headers));
    if (!file) return { status: 400, body: { error: { message: "no file part" } } };
    const id = `file-${this.next_file++}`;
    this.uploads.push({
      id,
      at: entry.at,
      headers: file.headers,
      png: Buffer.from(file.content),
      content_length: Number(entry.headers["content-length"]),
      body_length: entry.raw.length,
      folder: entry.query.folder,
    });
    return { status: 201, body: { id } };
  }

  #interval(entry) {
    const body = entry.json;
    const interval = body?.intervals?.[0];
    if (!interval) return { status: 422, body: { error: { message: "no interval" } } };
    this.intervals.push({ contract_id: entry.contract_id, source: body.source, raw: entry.text, at: entry.at, ...interval });
    return {
      status: 200,
      body: { results: [{ client_interval_id: interval.client_interval_id, error: null, log: { id: this.intervals.length } }] },
    };
  }

  // ------------------------------------------------------------------ WebSocket

  #on_upgrade(request, socket, head) {
    const url = new URL(request.url, this.base);
    if (!this.reachable) {
      socket.destroy();
      return;
    }
    if (url.pathname !== "/v1/realtime/ws" || !this.issued.has(url.searchParams.get("token") ?? "")) {
      socket.end("HTTP/1.1 401 Unauthorized\r\nConnection: close\r\n\r\n");
      return;
    }
    this.wss.handleUpgrade(request, socket, head, (ws) => {
      this.sockets.add(ws);
      this.socket_log.push({ at: Date.now(), headers: request.headers, token: url.searchParams.get("token") });
      ws.on("close", () => {
        this.sockets.delete(ws);
        this.#wake();
      });
      ws.on("error", () => {});
      this.#wake();
    });
  }
}
