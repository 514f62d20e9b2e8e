// What the service's refusals look like on the tracking screen: a 409 keeps the row with the
// waiting note; a refused device token signs the device out; pairing again carries on, signed in.
import test from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { FakeService, contract } from "../lib/fake_service.js";
import { road, test_settings } from "../lib/tracker.js";

const TOKEN = "tfp_S1gn.out-token";
const NEW_TOKEN = "tfp_P41r.again-token";
const CAP_TEXT = "Weekly cap reached — ask the buyer for more hours";

test("a 409 shows the waiting note, a refused token the signed-out banner, and pairing again works", async (t) => {
  // Access tokens of 60 s are never reused, so every sync pass checks the device token.
  const fake = await new FakeService({
    tokens: [TOKEN, NEW_TOKEN],
    access_lifetime: 60,
    contracts: [contract("c-1", { gig_title: "Support rota" })],
  }).start();
  t.after(() => fake.stop());

  // Idle detection off: the session neither stops nor leaves idle notes while the test waits.
  const settings = test_settings(fake.base, { skip_idle: false, capture_screenshots: false });
  await road(t, { settings, device_token: TOKEN }, async (world) => {
    const page = await world.launch();
    fake.script("interval", () => ({ status: 409, body: { error: { message: CAP_TEXT } } }));

    await page.pick_contract("Support rota");
    await page.click("＋ Add time manually");
    await page.fill('input[aria-label="Reason"]', "On call");
    await page.click("Add to selected contract");
    await page.wait_text("Added 30 min — it will sync shortly.");
    await page.click("Start tracking");
    await page.wait_text("this session");

    // The service keeps refusing with 409: the row stays and the muted waiting note shows.
    await page.wait_text(`Waiting to sync — ${CAP_TEXT}`, 45000);
    assert.ok(Number(await page.tile("Queued")) >= 1, "the refused row stays queued");
    assert.ok(fake.requests("interval").every((r) => r.status === 409));
    assert.equal(fake.intervals.length, 0);

    // The cap is lifted: the next pass delivers everything and the note goes.
    fake.script("interval", undefined);
    await fake.wait_for(() => fake.intervals.find((i) => i.memo === "On call"), { timeout_ms: 40000, what: "the held row" });
    await page.wait_text_gone("Waiting to sync", 30000);
    await page.wait_tile("Synced", (v) => v === "just now", 10000);

    // The pairing is revoked on the web: the next pass's exchange is refused, and the banner
    // poll (every 30 s) shows the signed-out banner; the sync note stays quiet meanwhile.
    fake.revoke(TOKEN);
    const banner = await page.wait_text("You’re signed out.", 90000);
    assert.match(banner, /This device’s sign-in expired or was removed from your account\. Your tracked time is saved — sign in again and it syncs automatically\./);
    assert.ok(!banner.includes("this device is no longer signed in"), "the sync note gives way to the banner");
    const refused = fake.requests("token").filter((r) => r.status === 401);
    assert.ok(refused.length > 0 && refused.every((r) => r.json.device_token === TOKEN));

    // "Sign in again": signed out (token file gone, session stopped), the pairing screen.
    await page.click("Sign in again");
    await page.wait_text("Pair this device");
    assert.ok(!(await page.has_text("You’re signed out.")));
    assert.equal(fs.existsSync(path.join(world.data_dir, "device_token")), false);
    assert.equal((await page.invoke("status")).tracking, false);

    // Typing a new token pairs the device again.
    await page.fill("#device-token", NEW_TOKEN);
    await page.click("Pair device");
    await page.wait_text("What are you working on?");
    assert.equal(fs.readFileSync(path.join(world.data_dir, "device_token"), "utf8"), NEW_TOKEN);
    // The new pairing counts at once: the banner poll, which ran as the contracts came up, finds
    // the device signed in, so no banner invites the user to sign out again.
    assert.equal((await page.invoke("status")).pairing_expired, false);
    assert.ok(!(await page.has_text("You’re signed out.")), "the signed-out banner is gone after pairing");
  });
});
