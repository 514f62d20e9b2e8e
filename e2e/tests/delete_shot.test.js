// Deleting a recent screenshot voids its block: the row leaves the queue and never reaches
// the service, while the blocks around it still do.
import test from "node:test";
import assert from "node:assert/strict";
import { FakeService, contract } from "../lib/fake_service.js";
import { road, test_settings } from "../lib/tracker.js";

const TOKEN = "tfp_D3l.shot-token";

test("a deleted screenshot's block leaves the queue and is never uploaded", async (t) => {
  const fake = await new FakeService({ tokens: [TOKEN], contracts: [contract("c-1", { gig_title: "Design review" })] }).start();
  t.after(() => fake.stop());

  await road(t, { settings: test_settings(fake.base), device_token: TOKEN }, async (world) => {
    const page = await world.launch();
    // Uploads fail fast until the block is deleted, so no pass can carry it meanwhile.
    fake.script("upload", () => ({ status: 503, body: "maintenance" }));
    await page.pick_contract("Design review");
    world.start_activity();
    await page.click("Start tracking");

    await page.wait_text(/Recent screenshots/i, 60000);
    const [queued] = await page.invoke("recent_screenshots");
    assert.match(queued.data_url, /^data:image\/png;base64,/);
    await page.wait_tile("Queued", (v) => v === "1", 5000);

    await page.click("×");
    await page.wait_text_gone(/Recent screenshots/i, 5000);
    await page.wait_tile("Queued", (v) => v === "0", 5000);
    fake.script("upload", undefined);

    // The next block is recorded and uploaded as usual; the deleted one never is.
    const next = await fake.wait_for(() => fake.intervals[0], { timeout_ms: 90000, what: "the next block" });
    assert.notEqual(next.client_interval_id, queued.client_id);
    await page.click("Stop tracking");
    await page.wait_text("What are you working on?");
    world.stop_activity();
    assert.ok(fake.intervals.every((i) => i.client_interval_id !== queued.client_id), "the deleted block was never posted");
    assert.equal(fake.uploads.length, fake.intervals.length, "only the delivered blocks' screenshots were accepted");
  });
});
