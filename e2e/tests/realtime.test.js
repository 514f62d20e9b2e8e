// Realtime: a payment method added by the buyer wakes the upload at once and enables Start;
// a dropped socket reconnects, announces itself, and the page reloads its contracts.
import test from "node:test";
import assert from "node:assert/strict";
import { FakeService, contract } from "../lib/fake_service.js";
import { road, test_settings } from "../lib/tracker.js";

const TOKEN = "tfp_R34l.time-token";
const SYNC_PERIOD_MS = 20000;

test("hourly_card_changed wakes the upload and enables Start; a dropped socket reloads the page", async (t) => {
  const fake = await new FakeService({
    tokens: [TOKEN],
    contracts: [contract("c-1", { gig_title: "Night shift", card_on_file: false }), contract("c-2", { gig_title: "Day shift" })],
  }).start();
  t.after(() => fake.stop());

  await road(t, { settings: test_settings(fake.base), device_token: TOKEN }, async (world) => {
    const page = await world.launch();
    await fake.wait_for_socket({ timeout_ms: 30000 });
    assert.match(fake.socket_log[0].token, /^access-\d+$/, "the socket carries the access token in its query");

    // One queued interval, whose first post fails: a pass has just ended.
    fake.script("interval", () => ({ status: 500, body: "busy" }));
    await page.pick_contract("Day shift");
    await page.click("＋ Add time manually");
    await page.fill('input[aria-label="Reason"]', "Standup");
    await page.click("Add to selected contract");
    await page.wait_text("Added 30 min — it will sync shortly.");
    await fake.wait_for(() => fake.requests("interval").length === 1, { timeout_ms: 40000, what: "the first post" });
    const failed_at = fake.requests("interval")[0].at;
    fake.script("interval", undefined);

    // The buyer adds a card for the night shift: the page enables Start at once…
    await page.pick_contract("Night shift");
    assert.equal(await page.button_enabled("Waiting for the buyer's payment method"), false);
    assert.match(await page.contract_row_text("Night shift"), /No card on file/);
    fake.push({ type: "event", action: "hourly_card_changed", ids: { contract_id: "c-1" }, data: { card_on_file: true } });
    assert.equal(await page.button_enabled("Start tracking", 5000), true);
    assert.ok(!/No card on file/.test(await page.contract_row_text("Night shift")));

    // …and the sync loop starts a pass without waiting out its period.
    const posted = await fake.wait_for(() => fake.intervals[0], { timeout_ms: SYNC_PERIOD_MS, what: "the woken pass" });
    assert.ok(
      posted.at - failed_at < SYNC_PERIOD_MS / 2,
      `the retry came ${posted.at - failed_at} ms after the failed pass, well inside the 20 s period`,
    );
    assert.equal(posted.memo, "Standup");

    // A new contract appears on the service; the socket drops; the reconnection reloads the list.
    fake.contracts.push(contract("c-3", { gig_title: "Weekend shift" }));
    const lists_before = fake.requests("contracts").length;
    const sockets_before = fake.socket_log.length;
    fake.drop_sockets();
    await fake.wait_for(() => fake.socket_log.length > sockets_before && fake.sockets.size > 0, {
      timeout_ms: 20000,
      what: "the realtime client to reconnect",
    });
    await page.wait_text("Weekend shift", 15000);
    assert.ok(fake.requests("contracts").length > lists_before, "the page asked for the contracts again");

    // A message whose type is not "event" is not forwarded: the page never sees it.
    fake.push({ type: "notice", action: "hourly_card_changed", ids: { contract_id: "c-3" }, data: { card_on_file: false } });
    await new Promise((r) => setTimeout(r, 1500));
    assert.ok(!/No card on file/.test(await page.contract_row_text("Weekend shift")));
    fake.push({ type: "event", action: "hourly_card_changed", ids: { contract_id: "c-3" }, data: { card_on_file: false } });
    await page.until(async () => /No card on file/.test(await page.contract_row_text("Weekend shift")), 5000, "the chip to come back");
  });
});
