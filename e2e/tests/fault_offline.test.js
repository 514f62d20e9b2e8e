// The service unreachable for several sync passes: nothing is lost, the page says why, and
// once the service is back every queued interval goes up in the order it was recorded.
import test from "node:test";
import assert from "node:assert/strict";
import { FakeService, contract } from "../lib/fake_service.js";
import { road, test_settings } from "../lib/tracker.js";
import { check_interval_post } from "../lib/checks.js";

const TOKEN = "tfp_0ff.line-token";

test("an unreachable service for several passes, then back, uploads everything in order", async (t) => {
  const fake = await new FakeService({ tokens: [TOKEN], contracts: [contract("c-1", { gig_title: "Field work" })] }).start();
  t.after(() => fake.stop());

  await road(t, { settings: test_settings(fake.base), device_token: TOKEN }, async (world) => {
    const page = await world.launch();
    await page.pick_contract("Field work");
    fake.set_reachable(false);

    // Three manual entries, then two tracked blocks, all while the service cannot be reached.
    await page.click("＋ Add time manually");
    for (const [minutes, reason] of [["10", "first"], ["20", "second"], ["30", "third"]]) {
      await page.fill('input[aria-label="minutes"]', minutes);
      await page.fill('input[aria-label="Reason"]', reason);
      await page.click("Add to selected contract");
      await page.wait_text(`Added ${minutes} min — it will sync shortly.`);
      // Rows are ordered by the second they were queued in; keep them in distinct seconds.
      await new Promise((r) => setTimeout(r, 1100));
    }
    world.start_activity();
    await page.fill('input[aria-label="Memo"]', "Site survey");
    await page.click("Start tracking");
    await page.wait_text("this session");

    // Each failed pass leaves its reason in the amber note.
    await page.wait_text(/sync: \S/, 45000);
    await page.wait_tile("Queued", (v) => v === "5", 100000, "five queued rows");
    await page.click("Stop tracking");
    // The contract list cannot load either: its error shows in the banner.
    await page.wait_text("Loading contracts…");
    await page.until(() => page.session.executeScript("return !!document.querySelector('.banner.error');"), 20000, "the error banner");
    world.stop_activity();
    assert.ok(fake.refused_connections >= 3, `several passes failed to connect (${fake.refused_connections})`);
    assert.equal(fake.intervals.length, 0);

    fake.set_reachable(true);
    await page.click("Refresh");
    await page.wait_text("What are you working on?");
    await fake.wait_for(() => fake.intervals.length >= 5, { timeout_ms: 60000, what: "every row to arrive" });
    const [a, b, c, d, e] = fake.intervals;
    check_interval_post(a, { contract_id: "c-1", source: "manual", memo: "first", minutes: 10 });
    check_interval_post(b, { contract_id: "c-1", source: "manual", memo: "second", minutes: 20 });
    check_interval_post(c, { contract_id: "c-1", source: "manual", memo: "third", minutes: 30 });
    check_interval_post(d, { contract_id: "c-1", source: "tracker", memo: "Site survey", minutes: 1 });
    check_interval_post(e, { contract_id: "c-1", source: "tracker", memo: "Site survey", minutes: 1 });
    assert.ok(Date.parse(d.started_at) < Date.parse(e.started_at), "tracked blocks in the order they were recorded");
    for (const block of [d, e]) {
      const upload = fake.uploads.find((u) => u.id === block.screenshot_file_id);
      assert.ok(upload && upload.at <= block.at, "each block's screenshot goes up before it");
    }
    const posts = fake.requests("interval").filter((r) => r.status === 200);
    assert.equal(new Set(posts.map((r) => r.json.intervals[0].client_interval_id)).size, posts.length, "nothing was posted twice");
  });
});
