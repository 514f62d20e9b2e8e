// Idle: no input for the 60-second floor stops tracking and asks; "Keep this time" turns the
// idle stretch into a manual interval that the service receives.
import test from "node:test";
import assert from "node:assert/strict";
import { FakeService, contract } from "../lib/fake_service.js";
import { road, test_settings } from "../lib/tracker.js";
import { check_interval_post, interval_secs } from "../lib/checks.js";

const TOKEN = "tfp_1dle.keep-token";

test("an idle stop keeps the idle stretch as manual time on Keep", async (t) => {
  const fake = await new FakeService({ tokens: [TOKEN], contracts: [contract("c-1", { gig_title: "Research spike" })] }).start();
  t.after(() => fake.stop());

  const settings = test_settings(fake.base, { idle_timeout_secs: 60 });
  await road(t, { settings, device_token: TOKEN }, async (world) => {
    const page = await world.launch();
    await page.pick_contract("Research spike");
    await page.fill('input[aria-label="Memo"]', "Reading the brief");
    await page.click("Start tracking");
    await page.wait_text("this session");

    // Nobody touches the keyboard or the mouse: first the warning, then the question.
    const warned = await page.wait_text(/No activity for 0:\d\d — tracking auto-stops in 0:\d\d if you stay idle\./, 40000);
    assert.match(warned, /Idle time isn’t counted\./);
    const asked = await page.wait_text("You were away — keep this time?", 90000);
    assert.match(asked, /Tracking stopped after 1:00 with no keyboard or mouse activity\./);
    assert.match(asked, /Keep it as manual time, or discard it\./);
    const status = await page.invoke("status");
    assert.equal(status.idle_stopped, true);
    assert.equal(status.idle_pending_secs, 60);
    assert.equal(status.tracking, false);

    await page.click("Keep this time");
    await page.wait_text("What are you working on?");

    const kept = await fake.wait_for(() => fake.intervals.find((i) => i.source === "manual"), {
      timeout_ms: 40000,
      what: "the kept idle time",
    });
    check_interval_post(kept, { contract_id: "c-1", source: "manual", memo: "Reading the brief — idle time kept", minutes: 1 });
    assert.equal(interval_secs(kept), 60, "the kept stretch covers the idle run");
    assert.equal(kept.activity_pct, 0);
    assert.equal("screenshot_file_id" in kept, false, "manual time carries no screenshot key");
    // The session's first reading counts as active, so the first block bills that one second;
    // the rest of the idle run bills nothing.
    const tracked = fake.intervals.filter((i) => i.source === "tracker");
    assert.ok(tracked.length <= 1, "idle blocks bill nothing");
    for (const block of tracked) assert.equal(interval_secs(block), 1);
  });
});
