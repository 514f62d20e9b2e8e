// Loads the built page in a real browser with a fake bridge and walks pairing → contracts →
// tracking → idle dialog, keeping a screenshot of each screen for review.
import { createHash } from "node:crypto";
import { existsSync, mkdirSync, readFileSync } from "node:fs";
import { createServer } from "node:http";
import { dirname, extname, join, normalize } from "node:path";
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const here = dirname(fileURLToPath(import.meta.url));
const dist = join(here, "..", "dist");
const shots = process.env.TALLYFERN_SHOTS_DIR ?? join(here, "..", "e2e-shots");
const browserPath = process.env.CHROMIUM_PATH ?? ["/usr/bin/chromium", "/usr/bin/chromium-browser"].find(existsSync);

const TYPES = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css" };

// The same policy the desktop shell sends with the page, so a violation shows up here first.
function policy() {
  const script = readFileSync(join(dist, "index.html"), "utf8").match(/src="(\/assets\/[^"]+\.js)"/)[1];
  const hash = createHash("sha256").update(readFileSync(join(dist, script))).digest("base64");
  return [
    `default-src 'self' 'sha256-${hash}'`,
    "img-src 'self' data: https:",
    "connect-src 'self' https://api.tallyfern.com https://*.tallyfern.com",
    "style-src 'self' 'unsafe-inline'",
  ].join("; ");
}

let server;
let browser;
let origin;

before(async () => {
  assert.ok(browserPath, "Chromium not found (install Debian's chromium or set CHROMIUM_PATH)");
  const csp = policy();
  server = createServer((req, res) => {
    const path = normalize(new URL(req.url, "http://x").pathname === "/" ? "/index.html" : new URL(req.url, "http://x").pathname);
    const file = join(dist, path);
    if (!file.startsWith(dist) || !existsSync(file)) {
      res.writeHead(404).end();
      return;
    }
    const headers = { "Content-Type": TYPES[extname(file)] ?? "application/octet-stream" };
    if (path === "/index.html") headers["Content-Security-Policy"] = csp;
    res.writeHead(200, headers).end(readFileSync(file));
  });
  await new Promise((ready) => server.listen(0, "127.0.0.1", ready));
  origin = `http://127.0.0.1:${server.address().port}`;
  // No session bus: the browser must not reach the services of the desktop the walk runs on.
  const env = { ...process.env, DBUS_SESSION_BUS_ADDRESS: `unix:path=${join(here, "no-session-bus")}` };
  browser = await chromium.launch({ executablePath: browserPath, args: ["--no-sandbox"], env });
  mkdirSync(shots, { recursive: true });
});

after(async () => {
  await browser?.close();
  await new Promise((done) => (server ? server.close(done) : done()));
});

test("pairing, contracts, tracking and the idle dialog", async () => {
  const page = await browser.newPage({ viewport: { width: 440, height: 680 } });
  const problems = [];
  page.on("pageerror", (error) => problems.push(error.message));
  page.on("console", (message) => {
    if (message.type() === "error" && !message.text().startsWith("Failed to load resource")) problems.push(message.text());
  });
  // Browsers ask for a favicon on their own; the page itself must load everything it names.
  page.on("response", (response) => {
    if (response.status() >= 400 && !response.url().endsWith("/favicon.ico")) problems.push(`${response.status()} ${response.url()}`);
  });
  await page.addInitScript({ path: join(here, "fake_bridge.js") });
  await page.addInitScript(() =>
    document.addEventListener("securitypolicyviolation", (e) => console.error(`CSP: ${e.violatedDirective}`)),
  );
  // WebKit relays every MessageChannel message through its network process, so the page's
  // scheduling must not open one.
  await page.addInitScript(() => {
    const Native = window.MessageChannel;
    window.__messageChannels = 0;
    window.MessageChannel = class extends Native {
      constructor() {
        super();
        window.__messageChannels += 1;
      }
    };
  });

  await page.goto(`${origin}/index.html`);
  await page.getByText("· found on your clipboard").waitFor();
  assert.equal(await page.getByRole("textbox", { name: /Paste it here/ }).inputValue(), "tfp_AbC123.def-456");
  await page.screenshot({ path: join(shots, "1-pair.png") });

  await page.getByRole("button", { name: "Pair device" }).click();
  await page.getByText("What are you working on?").waitFor();
  await page.getByText("Logo refresh").click();
  await page.getByRole("button", { name: "Waiting for the buyer's payment method" }).waitFor();
  await page.getByText("Marketing site rebuild").click();
  await page.screenshot({ path: join(shots, "2-pick.png") });

  // A double click on Add adds the time once, and its confirmation stays.
  const count = (cmd) => page.evaluate((name) => window.__fake.calls.filter((call) => call === name).length, cmd);
  await page.getByRole("button", { name: "＋ Add time manually" }).click();
  await page.getByRole("textbox", { name: "Reason" }).fill("Client call");
  await page.getByRole("button", { name: "Add to selected contract" }).dblclick();
  assert.equal(await count("add_manual_time"), 1, "one double click, one add");
  await page.getByRole("status").waitFor();
  assert.equal(await page.getByRole("status").textContent(), "Added 30 min — it will sync shortly.");

  await page.getByRole("button", { name: "Start tracking" }).click();
  await page.getByRole("button", { name: "Stop tracking" }).waitFor();
  await page.getByText("Recent screenshots").waitFor();
  await page.screenshot({ path: join(shots, "3-tracking.png") });
  assert.equal(await page.evaluate(() => window.__messageChannels), 0, "the page opened a MessageChannel");
  // The once-a-second poll is one message carrying `status` and then `recent_screenshots`.
  const sent = await page.evaluate(() => ({ alone: window.__fake.alone, messages: window.__fake.messages }));
  assert.ok(sent.messages > 0, "the poll sent no message carrying its calls together");
  assert.ok(!sent.alone.includes("recent_screenshots"), "recent_screenshots was sent on its own");

  // The activity meter and the weekly bar (amber here, near the cap) ease to a new width over
  // 0.4 s, and not at all for a user who asks the desktop for less motion.
  const fills = () =>
    page.evaluate(() =>
      ["Activity", "This week against the cap"].map((label) => {
        const fill = document.querySelector(`[aria-label="${label}"] .fill`);
        const style = getComputedStyle(fill);
        return {
          warn: fill.classList.contains("warn"),
          transition: [style.transitionProperty, style.transitionDuration, style.transitionTimingFunction],
        };
      }),
    );
  for (const [reducedMotion, transition] of [
    ["reduce", ["none", "0s", "ease"]],
    ["no-preference", ["width", "0.4s", "ease"]],
  ]) {
    await page.emulateMedia({ reducedMotion });
    assert.deepEqual(await fills(), [
      { warn: false, transition },
      { warn: true, transition },
    ], `bars with reduced motion "${reducedMotion}"`);
  }

  // Each screenshot fills its tile edge to edge, and the tile keeps its 16:10 shape of its own.
  const tiles = await page.evaluate(() =>
    [...document.querySelectorAll(".shot")].map((tile) => {
      const picture = tile.querySelector("img").getBoundingClientRect();
      const box = tile.getBoundingClientRect();
      return {
        offset: [picture.left - box.left - tile.clientLeft, picture.top - box.top - tile.clientTop],
        size: [picture.width, picture.height],
        inside: [tile.clientWidth, tile.clientHeight],
      };
    }),
  );
  assert.equal(tiles.length, 3);
  // clientWidth and clientHeight are whole pixels, so a picture edge-to-edge is within one.
  const within_pixel = (a, b) => a.every((value, i) => Math.abs(value - b[i]) < 1);
  for (const tile of tiles) {
    assert.ok(within_pixel(tile.offset, [0, 0]), `a picture offset by ${tile.offset}`);
    assert.ok(within_pixel(tile.size, tile.inside), `a picture of ${tile.size} in a tile of ${tile.inside}`);
    const [width, height] = tile.inside;
    assert.ok(Math.abs(height - (width * 10) / 16) <= 2, `a tile of ${width} × ${height}`);
  }

  // A double click on the first tile's "×" deletes that screenshot alone, although the next
  // tile may have slid under the pointer by the second click.
  // Each click reaches the bridge as it is handled, so both have been counted by now.
  await page.locator(".shot-delete").first().dblclick();
  assert.equal(await count("delete_pending"), 1, "one double click, one delete");
  await page.waitForFunction(() => document.querySelectorAll(".shot").length === 2);

  await page.evaluate(() => {
    window.__fake.idle = true;
  });
  const dialog = page.getByRole("alertdialog", { name: "You were away — keep this time?" });
  await dialog.waitFor();
  assert.equal(await page.evaluate(() => document.activeElement?.textContent), "Keep this time");
  await page.screenshot({ path: join(shots, "4-idle.png") });

  // Focus left on the backdrop or on the dialog's text: Tab and Shift+Tab still reach only the
  // dialog's buttons, never the top bar, the banners or the screen behind.
  const focused = () =>
    page.evaluate(() => {
      const element = document.activeElement;
      return { text: element?.textContent ?? "", inDialog: !!element?.closest('[role="alertdialog"]') };
    });
  for (const [where, keys] of [
    [{ x: 6, y: 6 }, ["Tab", "Tab", "Tab"]],
    [{ x: 6, y: 6 }, ["Shift+Tab", "Shift+Tab", "Shift+Tab"]],
    [null, ["Shift+Tab", "Tab", "Tab"]],
  ]) {
    if (where) await page.mouse.click(where.x, where.y);
    else await dialog.getByText("with no keyboard or mouse activity", { exact: false }).click();
    for (const key of keys) {
      await page.keyboard.press(key);
      const now = await focused();
      assert.ok(now.inDialog, `${key} moved focus out of the dialog, to "${now.text}"`);
    }
  }

  // A click on the dialog's heading leaves focus on the body; Escape still discards.
  await dialog.getByText("You were away — keep this time?").click();
  assert.equal(await page.evaluate(() => document.activeElement === document.body), true);
  await page.keyboard.press("Escape");
  await page.getByText("What are you working on?").waitFor();
  // Focus goes on to the first control of the screen that follows.
  await page.waitForFunction(() => document.activeElement?.matches('input[type="radio"]'));
  assert.equal(
    await page.evaluate(() => document.activeElement === document.querySelector(".pane input, .pane button")),
    true,
  );
  const calls = await page.evaluate(() => window.__fake.calls);
  assert.ok(calls.indexOf("discard_idle_time") < calls.lastIndexOf("stop_tracking"));
  assert.ok(!calls.includes("keep_idle_time"));
  assert.deepEqual(problems, []);
  await page.close();
});
