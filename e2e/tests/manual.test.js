// Manual time: the page's checks, a good entry that the service receives, a contract that
// bills tracked time only (and asks for manual entry), and the buyer reminder.
import test from "node:test";
import assert from "node:assert/strict";
import { FakeService, contract } from "../lib/fake_service.js";
import { road, test_settings } from "../lib/tracker.js";
import { check_interval_post, interval_secs } from "../lib/checks.js";

const TOKEN = "tfp_M4nual.entry-token";

test("manual time needs a reason, reaches the service, and is refused by a tracked-only contract", async (t) => {
  const fake = await new FakeService({
    tokens: [TOKEN],
    contracts: [
      contract("c-1", { gig_title: "Client calls" }),
      contract("c-2", { gig_title: "Fixed scope work", is_manual_track: false }),
      contract("c-3", { gig_title: "New buyer", card_on_file: false }),
    ],
  }).start();
  t.after(() => fake.stop());

  await road(t, { settings: test_settings(fake.base), device_token: TOKEN }, async (world) => {
    const page = await world.launch();
    await page.pick_contract("Client calls");
    await page.click("＋ Add time manually");
    await page.wait_text("Manual time has no screenshot or activity, so it’s flagged for the buyer.");
    assert.equal(await page.value('input[aria-label="minutes"]'), "30");

    // Without a reason, and with too few minutes, the page refuses before asking anything.
    await page.fill('input[aria-label="minutes"]', "45");
    await page.click("Add to selected contract");
    await page.wait_text("A reason is required for manual time.");
    await page.fill('input[aria-label="Reason"]', "   ");
    await page.click("Add to selected contract");
    await page.wait_text("A reason is required for manual time.");
    await page.fill('input[aria-label="minutes"]', "0.4");
    await page.fill('input[aria-label="Reason"]', "Call with the buyer");
    await page.click("Add to selected contract");
    await page.wait_text("Enter minutes (1 or more).");
    assert.equal((await page.invoke("status")).queued, 0, "nothing was queued by the refused presses");

    // With a reason: queued, confirmed, the form reset, and posted by the next sync pass.
    await page.fill('input[aria-label="minutes"]', "45");
    await page.fill('input[aria-label="Reason"]', "  Call with the buyer  ");
    await page.click("Add to selected contract");
    await page.wait_text("Added 45 min — it will sync shortly.");
    assert.equal(await page.value('input[aria-label="minutes"]'), "30");
    assert.equal(await page.value('input[aria-label="Reason"]'), "");
    const posted = await fake.wait_for(() => fake.intervals[0], { timeout_ms: 40000, what: "the manual interval" });
    check_interval_post(posted, { contract_id: "c-1", source: "manual", memo: "Call with the buyer", minutes: 45 });
    assert.equal(interval_secs(posted), 45 * 60);
    assert.equal(posted.activity_pct, 0);
    assert.equal("screenshot_file_id" in posted, false);
    assert.equal(fake.uploads.length, 0);

    // A tracked-only contract offers no manual form, only a request to the buyer.
    await page.pick_contract("Fixed scope work");
    await page.wait_text("Tracked time only.");
    assert.equal(await page.find_button("＋ Add time manually"), null);
    await page.click("Request manual time entry");
    await page.wait_text("Request sent — the buyer approves it on the contract page.");
    const asked = fake.requests("manual_track").at(-1);
    assert.equal(asked.path, "/v1/hourly/c-2/manual-track-requests");
    assert.equal(asked.text, '{"reason":""}');

    // The native side refuses it as well, with its own text.
    await assert.rejects(
      page.invoke("add_manual_time", { contractId: "c-2", minutes: 10, memo: "sneaky" }),
      /this engagement bills tracked time only — ask the buyer to allow manual time entry on the contract page/,
    );

    // The buyer approves: the realtime event unlocks manual entry at once.
    await fake.wait_for_socket({ timeout_ms: 30000 });
    fake.push({ type: "event", action: "hourly_manual_track_decided", ids: { contract_id: "c-2" }, data: { status: "approved" } });
    // (The form stays open from before, so its button shows at once.)
    assert.equal(await page.button_enabled("Add to selected contract", 10000), true);
    assert.ok(!/Tracked only/.test(await page.contract_row_text("Fixed scope work")));
    assert.ok(!(await page.has_text("Tracked time only.")));

    // A contract without a card: the reminder reaches the service.
    await page.pick_contract("New buyer");
    await page.click("Remind the buyer");
    await page.wait_text("Sent — the buyer has been asked to add a payment method.");
    const reminded = fake.requests("card_request").at(-1);
    assert.equal(reminded.path, "/v1/hourly/c-3/card/request");
    assert.equal(reminded.text, "{}");
  });
});
