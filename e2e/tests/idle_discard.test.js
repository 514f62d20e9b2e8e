// Idle: after the idle stop, Escape (as "Discard") drops the idle stretch; nothing of it is
// ever sent, while manual time added afterwards is.
import test from "node:test";
import assert from "node:assert/strict";
import { Key } from "selenium-webdriver";
import { FakeService, contract } from "../lib/fake_service.js";
import { road, test_settings } from "../lib/tracker.js";
import { check_interval_post, interval_secs } from "../lib/checks.js";

const TOKEN = "tfp_1dle.discard-token";

test("an idle stop discards the idle stretch on Escape", async (t) => {
  const fake = await new FakeService({ tokens: [TOKEN], contracts: [contract("c-1", { gig_title: "Research spike" })] }).start();
  t.after(() => fake.stop());

  // idle_timeout_secs 0 still stops after the 60-second floor.
  await road(t, { settings: test_settings(fake.base), device_token: TOKEN }, async (world) => {
    const page = await world.launch();
    await page.pick_contract("Research spike");
    await page.fill('input[aria-label="Memo"]', "Reading the brief");
    await page.click("Start tracking");
    await page.wait_text("this session");

    await page.wait_text("You were away — keep this time?", 100000);
    // Focus starts on "Keep this time"; Escape anywhere in the dialog discards.
    await page.until(
      () => page.session.executeScript("return document.activeElement?.textContent === 'Keep this time';"),
      5000,
      "the focus on “Keep this time”",
    );
    await page.press(Key.ESCAPE);
    await page.wait_text("What are you working on?");
    assert.equal((await page.invoke("status")).idle_pending_secs, 0);

    // Manual time queued afterwards is the one and only interval that arrives.
    await page.click("＋ Add time manually");
    await page.fill('input[aria-label="minutes"]', "5");
    await page.fill('input[aria-label="Reason"]', "Marker after discard");
    await page.click("Add to selected contract");
    await page.wait_text("Added 5 min — it will sync shortly.");
    const marker = await fake.wait_for(() => fake.intervals.find((i) => i.source === "manual"), {
      timeout_ms: 40000,
      what: "the marker interval",
    });
    check_interval_post(marker, { contract_id: "c-1", source: "manual", memo: "Marker after discard", minutes: 5 });
    assert.equal(fake.intervals.filter((i) => i.source === "manual").length, 1, "the discarded idle stretch was never sent");
    // Only the session's first (active) second was billed as a tracked block.
    for (const block of fake.intervals.filter((i) => i.source === "tracker")) assert.equal(interval_secs(block), 1);
  });
});
