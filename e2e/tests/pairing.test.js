// First start and pairing: the token found on the clipboard, a refused token, the service
// down, a good pairing, then sign out and pair again with a pasted token.
import test from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { FakeService, contract } from "../lib/fake_service.js";
import { road, test_settings } from "../lib/tracker.js";

const FIRST_TOKEN = "tfp_k3y9Q.first-device_token";
const SECOND_TOKEN = "tfd_Z8x2.second-device";
const PAIRING_FAILED = "Pairing failed — check the token. ";

test("first start pairs with the token found on the clipboard, after a refusal and an outage", async (t) => {
  const fake = await new FakeService({
    tokens: [FIRST_TOKEN, SECOND_TOKEN],
    contracts: [contract("c-1", { gig_title: "Landing page build" })],
  }).start();
  t.after(() => fake.stop());

  // The clipboard holds the token with blanks around it, as copied from a web page.
  await road(t, { settings: test_settings(fake.base), clipboard: `  ${FIRST_TOKEN}\n` }, async (world) => {
    const page = await world.launch();
    await page.wait_text("Pair this device");
    await page.wait_text("· found on your clipboard");
    assert.equal(await page.value("#device-token"), FIRST_TOKEN, "the trimmed clipboard token fills the field");
    assert.equal(fake.requests().length, 0, "nothing goes to the service before pairing");

    // The service refuses the token: the fixed pairing text, and nothing is stored.
    fake.script("token", () => ({ status: 401, body: { error: "invalid_device_token" } }));
    await page.click("Pair device");
    const refused = await page.wait_text(PAIRING_FAILED + "That pairing code isn't valid");
    assert.match(
      refused,
      /Pairing failed — check the token\. That pairing code isn't valid — it may have expired or already been used\. Open \S+ → Settings → Devices and copy a fresh one\./,
    );
    assert.equal(fs.existsSync(path.join(world.data_dir, "device_token")), false, "a refused token is not stored");
    assert.equal(fake.requests("token").at(-1).json.device_token, FIRST_TOKEN, "the token is sent trimmed");
    await page.wait_text("Pair this device");

    // The service is down: the network text.
    fake.script("token", undefined);
    fake.set_reachable(false);
    await page.click("Pair device");
    await page.wait_text(PAIRING_FAILED + "couldn't reach Tallyfern to sign in — check your internet connection");
    assert.equal(fs.existsSync(path.join(world.data_dir, "device_token")), false);
    assert.ok(fake.refused_connections > 0, "the program tried to reach the service");

    // Back up: pairing succeeds and the contract list follows.
    fake.set_reachable(true);
    await page.click("Pair device");
    await page.wait_text("What are you working on?");
    await page.wait_text("Landing page build");
    assert.ok(!(await page.has_text("Pairing failed")), "a new attempt clears the error banner");
    const token_file = path.join(world.data_dir, "device_token");
    assert.equal(fs.readFileSync(token_file, "utf8"), FIRST_TOKEN);
    assert.equal(fs.statSync(token_file).mode & 0o777, 0o600, "the token file is private");
    const exchange = fake.requests("token").at(-1);
    assert.equal(exchange.status, 200);
    assert.equal(exchange.headers.authorization, undefined, "the exchange carries no bearer token");
    assert.match(exchange.headers["user-agent"], /^TallyfernTracker\/\d/);
    const listed = fake.requests("contracts").at(-1);
    assert.equal(listed.search, "?role=seller&status=active&actionable=1");
    assert.match(listed.headers.authorization, /^Bearer access-\d+$/);

    // Sign out from the top bar: the token file goes, the pairing screen comes back.
    await page.click("Sign out");
    await page.wait_text("Pair this device");
    assert.equal(fs.existsSync(token_file), false, "sign-out removes the token file");

    // The screen starts afresh and finds the old token on the clipboard again.
    await page.wait_text("· found on your clipboard");
    assert.equal(await page.value("#device-token"), FIRST_TOKEN);

    // Pair again with another token taken by the paste button.
    await world.set_clipboard(SECOND_TOKEN);
    await page.click("Paste from clipboard");
    await page.until(async () => (await page.value("#device-token")) === SECOND_TOKEN, 10000, "the pasted token");
    await page.click("Pair device");
    await page.wait_text("What are you working on?");
    assert.equal(fs.readFileSync(token_file, "utf8"), SECOND_TOKEN);
    assert.equal(fake.requests("token").at(-1).json.device_token, SECOND_TOKEN);
  });
});
