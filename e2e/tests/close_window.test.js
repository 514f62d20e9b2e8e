// The end of a working day: the window is closed in the middle of a block. The block is kept
// and goes up after the next start.
import test from "node:test";
import assert from "node:assert/strict";
import { FakeService, contract } from "../lib/fake_service.js";
import { road, test_settings } from "../lib/tracker.js";
import { check_interval_post, check_upload, interval_secs } from "../lib/checks.js";

const TOKEN = "tfp_Cl0se.window-token";

test("closing the window mid-block keeps the block, which goes up after the next start", async (t) => {
  const fake = await new FakeService({ tokens: [TOKEN], contracts: [contract("c-1", { gig_title: "Evening wrap-up" })] }).start();
  t.after(() => fake.stop());

  await road(t, { settings: test_settings(fake.base, { interval_secs: 600 }), device_token: TOKEN }, async (world) => {
    let page = await world.launch();
    await page.pick_contract("Evening wrap-up");
    await page.fill('input[aria-label="Memo"]', "Last task of the day");
    world.start_activity();
    await page.click("Start tracking");
    // A few seconds into a ten-minute block.
    await page.wait_text(/00:00:0[6-9]/, 30000);

    await world.close_window();
    world.stop_activity();
    assert.equal(fake.intervals.length, 0, "nothing was sent before the close");

    page = await world.launch();
    await page.wait_text("What are you working on?");
    assert.equal((await page.invoke("status")).tracking, false, "the closed session does not come back as running");
    await fake.wait_for(() => fake.intervals.length >= 1, { timeout_ms: 60000, what: "the closed block to arrive" });
    assert.equal(fake.intervals.length, 1);
    const [interval] = fake.intervals;
    check_interval_post(interval, { contract_id: "c-1", source: "tracker", memo: "Last task of the day", minutes: 1 });
    const billed = interval_secs(interval);
    assert.ok(billed >= 6 && billed < 60, `the seconds tracked before the close are billed (${billed} s)`);
    const upload = fake.uploads.find((u) => u.id === interval.screenshot_file_id);
    assert.ok(upload, "the block arrives with its screenshot");
    check_upload(upload, { width: 640, height: 400 });
    await page.until(async () => (await page.invoke("status")).queued === 0, 10000, "the queue to empty");
  });
});
