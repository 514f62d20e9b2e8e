// Places that cannot be written: the queue falls back to the temporary directory and the
// program carries on. (Tests run as root, so "cannot be written" is made by the file system's
// shape rather than by permissions.)
import test from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { FakeService, contract } from "../lib/fake_service.js";
import { road, test_settings } from "../lib/tracker.js";
import { check_interval_post } from "../lib/checks.js";

const TOKEN = "tfp_R34d.only-token";
const FALLBACK_QUEUE = "tallyfern-tracker-queue.db";

test("a data directory beneath a regular file: the queue opens in the temporary directory", async (t) => {
  const blocker = fs.mkdtempSync(path.join(os.tmpdir(), "tallyfern-e2e-blocker-"));
  t.after(() => fs.rmSync(blocker, { recursive: true, force: true }));
  const file = path.join(blocker, "not-a-folder");
  fs.writeFileSync(file, "a regular file where the data folder's parent should be");

  await road(t, { data_home: path.join(file, "share") }, async (world) => {
    const page = await world.launch();
    // No settings and no token can be read: the defaults, not paired, and the page works.
    await page.wait_text("Pair this device");
    assert.ok(fs.existsSync(path.join(world.tmp, FALLBACK_QUEUE)), "the queue lives in $TMPDIR");
    assert.equal(fs.statSync(file).isFile(), true, "nothing was created beneath the file");
    const status = await page.invoke("status");
    assert.equal(status.queued, 0);
    assert.equal(status.tracking, false);
    // Manual time cannot be added unpaired; the command answers instead of failing silently.
    await assert.rejects(page.invoke("add_manual_time", { contractId: "c-1", minutes: 5, memo: "x" }), /not paired/);
  });
});

test("a queue file that cannot be created: tracking goes on with the fallback queue", async (t) => {
  const fake = await new FakeService({ tokens: [TOKEN], contracts: [contract("c-1", { gig_title: "Offline desk" })] }).start();
  t.after(() => fake.stop());

  await road(t, { settings: test_settings(fake.base), device_token: TOKEN }, async (world) => {
    // A folder where the queue database should be: SQLite cannot open it as a file.
    fs.mkdirSync(path.join(world.data_dir, "queue.db"));
    const page = await world.launch();
    await page.pick_contract("Offline desk");
    assert.ok(fs.existsSync(path.join(world.tmp, FALLBACK_QUEUE)), "the queue lives in $TMPDIR");

    world.start_activity();
    const held = fake.hold("upload");
    await page.click("Start tracking");
    await page.wait_tile("Queued", (v) => v === "1", 60000, "the first block in the fallback queue");
    held();
    const block = await fake.wait_for(() => fake.intervals[0], { timeout_ms: 40000, what: "the block to arrive" });
    check_interval_post(block, { contract_id: "c-1", source: "tracker", minutes: 1 });
    assert.ok(block.screenshot_file_id, "with its screenshot");
    await page.click("Stop tracking");
    world.stop_activity();
    assert.equal(fs.statSync(path.join(world.data_dir, "queue.db")).isDirectory(), true);
  });
});
