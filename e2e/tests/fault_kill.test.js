// A crash during tracking loses nothing that was finished: after `kill -9` and a restart,
// every block the queue had taken is still there and goes up.
import test from "node:test";
import assert from "node:assert/strict";
import { FakeService, contract } from "../lib/fake_service.js";
import { road, test_settings } from "../lib/tracker.js";
import { check_interval_post, check_upload } from "../lib/checks.js";

const TOKEN = "tfp_K1ll.nine-token";

test("kill -9 during tracking, then a restart, uploads every finished block", async (t) => {
  const fake = await new FakeService({ tokens: [TOKEN], contracts: [contract("c-1", { gig_title: "Migration" })] }).start();
  t.after(() => fake.stop());

  await road(t, { settings: test_settings(fake.base), device_token: TOKEN }, async (world) => {
    let page = await world.launch();
    await page.pick_contract("Migration");
    await page.fill('input[aria-label="Memo"]', "Moving tables");
    // The service is away while the blocks are recorded, so they wait in the queue.
    fake.set_reachable(false);
    world.start_activity();
    await page.click("Start tracking");
    await page.wait_tile("Queued", (v) => v === "2", 100000, "two finished blocks");
    const finished = (await page.invoke("recent_screenshots")).map((shot) => shot.client_id);
    assert.equal(finished.length, 2);

    // Mid-way through the third block the process dies without any chance to clean up.
    await world.kill_program();
    world.stop_activity();
    fake.set_reachable(true);

    page = await world.launch();
    await page.wait_text("What are you working on?");
    const status = await page.invoke("status");
    assert.equal(status.tracking, false, "a crashed session does not come back as running");
    assert.ok(status.queued >= 2, "the finished blocks are still queued after the restart");

    await fake.wait_for(() => fake.intervals.length >= 2, { timeout_ms: 60000, what: "both blocks to arrive" });
    assert.deepEqual(
      fake.intervals.map((i) => i.client_interval_id).sort(),
      [...finished].sort(),
      "exactly the finished blocks arrive; the unfinished one is gone with the process",
    );
    for (const interval of fake.intervals) {
      check_interval_post(interval, { contract_id: "c-1", source: "tracker", memo: "Moving tables", minutes: 1 });
      const upload = fake.uploads.find((u) => u.id === interval.screenshot_file_id);
      assert.ok(upload, "each block arrives with its screenshot");
      check_upload(upload, { width: 640, height: 400 });
    }
    assert.ok(Date.parse(fake.intervals[0].started_at) < Date.parse(fake.intervals[1].started_at), "oldest first");
    await page.until(async () => (await page.invoke("status")).queued === 0, 10000, "the queue to empty");
  });
});
