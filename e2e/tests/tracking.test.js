// The typical road: pick a contract, track with a memo in 30-second blocks, and watch the
// blocks leave the queue through real screenshot uploads and interval posts.
import test from "node:test";
import assert from "node:assert/strict";
import { FakeService, contract } from "../lib/fake_service.js";
import { road, test_settings } from "../lib/tracker.js";
import { check_interval_post, check_upload, interval_secs } from "../lib/checks.js";

const TOKEN = "tfp_Tr4ck.road-token";

test("tracking records 30-second blocks with screenshots and the sync loop uploads them", async (t) => {
  const fake = await new FakeService({
    tokens: [TOKEN],
    contracts: [
      contract("c-1", { gig_title: "Checkout redesign", rate_cents: 6000, weekly_hour_cap: 10 }),
      contract("c-2", { gig_title: "Logo refresh", card_on_file: false }),
      contract("c-3", { gig_title: "Data cleanup", is_manual_track: false }),
    ],
    agencies: [
      { id: "ag-1", name: "Blue Team", my_role: "owner" },
      { id: "ag-2", name: "Other Crew", my_role: "member" },
    ],
    agency_contracts: {
      "ag-1": [contract("c-4", { gig_title: "Agency retainer", agency_id: "ag-1" })],
      "ag-2": [contract("c-5", { gig_title: "Not mine to list" })],
    },
    week_usage: { "c-1": { logged_minutes: 90, today_minutes: 30, effective_cap_hours: 10, remaining_minutes: 510 } },
  }).start();
  t.after(() => fake.stop());

  await road(t, { settings: test_settings(fake.base), device_token: TOKEN }, async (world) => {
    const page = await world.launch();
    await page.wait_text("What are you working on?");

    // The list: own contracts, then the owned agency's; chips tell card, manual time and agency.
    await page.wait_text("Agency retainer");
    assert.match(await page.contract_row_text("Checkout redesign"), /\$\s?60\.00\/hr · 10h\/wk cap[\s\S]*Personal/);
    assert.match(await page.contract_row_text("Logo refresh"), /No card on file/);
    assert.match(await page.contract_row_text("Data cleanup"), /Tracked only/);
    assert.match(await page.contract_row_text("Agency retainer"), /🏢 Blue Team/);
    assert.ok(!(await page.has_text("Not mine to list")), "an agency where the user is a member is not listed");
    assert.deepEqual(
      fake.requests("contracts").map((r) => r.query.agency_id ?? "own"),
      ["own", "ag-1"],
      "only the own list and the owned agency's list are asked for",
    );

    // A contract without a card cannot be started.
    await page.pick_contract("Logo refresh");
    assert.equal(await page.button_enabled("Waiting for the buyer's payment method"), false);
    await page.wait_text("You can’t start yet.");

    await page.pick_contract("Checkout redesign");
    await page.fill('input[aria-label="Memo"]', "  Wiring the checkout form  ");
    world.start_activity();
    const started = Date.now();
    // Screenshot uploads wait until the page has been seen showing the queued block.
    const release_uploads = fake.hold("upload");
    await page.click("Start tracking");

    // The tracking screen: the contract's head, the clock running, the weekly card.
    await page.wait_text("this session");
    await page.wait_text("Checkout redesign");
    await page.wait_text(/00:00:0[1-9]/, 10000);
    const week = await page.wait_text("This week");
    assert.match(week, /This week\s*1h 30m\s*\/ 10h cap/);
    assert.match(week, /Today\s*30m/);
    assert.equal(fake.requests("week_usage").at(-1).path, "/v1/hourly/c-1/week-usage");

    // First block: queued with its screenshot, shown in the recent screenshots.
    await page.wait_tile("Last shot", (v) => v !== "—", 60000, "the first screenshot");
    await page.wait_text(/Recent screenshots/i, 45000);
    const [shot] = await page.shots();
    assert.match(shot.src, /^data:image\/png;base64,/);
    assert.match(shot.badge, /^\d+%$/);
    assert.equal(await page.tile("Queued"), "1");
    await fake.wait_for(() => fake.requests("upload").length > 0, { timeout_ms: 30000, what: "the first upload" });
    release_uploads();

    // Within a sync period it is uploaded and posted, and the page says so.
    const first = await fake.wait_for(() => fake.intervals[0], { timeout_ms: 90000, what: "the first interval" });
    check_interval_post(first, { contract_id: "c-1", source: "tracker", memo: "Wiring the checkout form", minutes: 1 });
    assert.equal(interval_secs(first), 30, "a block at the 30-second floor bills 30 seconds");
    assert.ok(first.activity_pct >= 80, `pointer movement every second counts as activity (${first.activity_pct}%)`);
    assert.equal(fake.uploads.length, 1);
    check_upload(fake.uploads[0], { width: 640, height: 400 });
    assert.equal(first.screenshot_file_id, fake.uploads[0].id, "the interval names its uploaded screenshot");
    assert.ok(fake.uploads[0].at <= first.at, "the screenshot goes before its interval");
    assert.ok(Date.parse(first.started_at) >= started - 5000);
    for (const entry of fake.requests().filter((r) => r.route === "upload" || r.route === "interval")) {
      assert.match(entry.headers.authorization, /^Bearer access-\d+$/);
    }
    await page.wait_tile("Synced", (v) => v === "just now", 10000, "“Synced” to advance");
    await page.wait_tile("Queued", (v) => v === "0", 10000, "the queue to drain");

    // Second block: a newer screenshot shows the toast; it follows the first one up.
    await page.wait_text("📸 Screenshot captured", 60000);
    const second = await fake.wait_for(() => fake.intervals[1], { timeout_ms: 90000, what: "the second interval" });
    check_interval_post(second, { contract_id: "c-1", source: "tracker", memo: "Wiring the checkout form", minutes: 1 });
    assert.notEqual(second.client_interval_id, first.client_interval_id);
    assert.ok(Date.parse(second.started_at) >= Date.parse(first.ended_at), "blocks follow each other");
    assert.equal(second.screenshot_file_id, fake.uploads[1].id);
    check_upload(fake.uploads[1], { width: 640, height: 400 });

    // Stop a few seconds into the third block: that block so far is recorded like any other,
    // with its screenshot, and follows the others up.
    const billed = interval_secs(first) + interval_secs(second);
    await page.until(async () => (await page.invoke("status")).seconds_elapsed >= billed + 3, 30000, "the third block to run");
    await page.click("Stop tracking");
    await page.wait_text("What are you working on?");
    world.stop_activity();
    const third = await fake.wait_for(() => fake.intervals[2], { timeout_ms: 60000, what: "the stopped block" });
    check_interval_post(third, { contract_id: "c-1", source: "tracker", memo: "Wiring the checkout form", minutes: 1 });
    assert.ok(interval_secs(third) >= 1 && interval_secs(third) < 30, `the block so far is billed (${interval_secs(third)} s)`);
    assert.ok(Date.parse(third.started_at) >= Date.parse(second.ended_at), "it follows the second block");
    assert.equal(third.screenshot_file_id, fake.uploads[2].id);
    check_upload(fake.uploads[2], { width: 640, height: 400 });
  });
});
