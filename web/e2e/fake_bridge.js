// A stand-in for the shell's injected bridge, installed before the page's script runs. It keeps
// just enough state for a walk from pairing to the idle dialog; the test drives it via
// window.__fake.
(() => {
  const png = (() => {
    const canvas = document.createElement("canvas");
    canvas.width = 160;
    canvas.height = 100;
    const g = canvas.getContext("2d");
    g.fillStyle = "#345";
    g.fillRect(0, 0, 160, 100);
    g.fillStyle = "#9cf";
    g.fillRect(10, 10, 90, 12);
    g.fillRect(10, 30, 130, 8);
    return canvas.toDataURL("image/png");
  })();
  const started = Date.now();
  const fake = {
    paired: false,
    tracking: false,
    idle: false,
    deleted: new Set(),
    calls: [],
    // Calls sent alone, and messages that carried several calls together.
    alone: [],
    messages: 0,
    listeners: new Set(),
  };
  window.__fake = fake;
  const contracts = [
    { id: "c1", title: "Marketing site rebuild", rate_cents: 6500, currency: "USD", status: "active", agency_id: "",
      agency_name: "", weekly_hour_cap: 20, card_on_file: true, is_manual_track: true, current_week_id: "w1" },
    { id: "c2", title: "Logo refresh", rate_cents: 4000, currency: "EUR", status: "active", agency_id: "a1",
      agency_name: "Blue Team", weekly_hour_cap: 0, card_on_file: false, is_manual_track: false, current_week_id: "w1" },
  ];
  const settings = { api_base: "https://api.tallyfern.com", interval_secs: 600, screenshot_max_width: 1280,
    capture_screenshots: true, blur_screenshots: false, skip_idle: true, idle_timeout_secs: 600 };
  const status = () => ({
    tracking: fake.tracking && !fake.idle, contract_id: fake.tracking ? "c1" : "",
    seconds_elapsed: fake.tracking ? Math.floor((Date.now() - started) / 1000) + 3600 : 0,
    current_activity_pct: 64, last_screenshot_at: fake.tracking ? new Date(started).toISOString() : "",
    queued: 1, last_sync_error: "", last_synced_at: new Date(started).toISOString(), idle_seconds: 0,
    idle_stopped: fake.idle, idle_pending_secs: fake.idle ? 640 : 0, pairing_expired: false, pairing_expires_at: "",
  });
  const replies = {
    is_paired: () => fake.paired,
    pair: ({ token }) => {
      if (!token.startsWith("tfp_")) throw "That pairing code isn't valid";
      fake.paired = true;
      return null;
    },
    status,
    list_contracts: () => contracts,
    get_settings: () => settings,
    set_settings: () => null,
    start_tracking: () => {
      fake.tracking = true;
      return null;
    },
    stop_tracking: () => {
      fake.tracking = false;
      fake.idle = false;
      return null;
    },
    discard_idle_time: () => null,
    keep_idle_time: () => null,
    // As the native command: it keeps 1 … 1440 minutes and answers with those it queued.
    add_manual_time: ({ minutes }) => ({ minutes: Math.min(1440, Math.max(1, minutes)) }),
    delete_pending: ({ clientId }) => {
      fake.deleted.add(clientId);
      return null;
    },
    recent_screenshots: () =>
      fake.tracking
        ? [72, 41, 88]
            .map((pct, i) => ({ client_id: "s" + i, started_at: "", activity_pct: pct, data_url: png }))
            .filter((shot) => !fake.deleted.has(shot.client_id))
        : [],
    week_totals: () => ({ week_minutes: 1010, today_minutes: 185, cap_hours: 20, remaining_minutes: -1 }),
    has_screen_permission: () => true,
    has_input_permission: () => true,
    "plugin:clipboard-manager|read_text": () => "  tfp_AbC123.def-456\n",
    "plugin:opener|open_url": () => null,
  };
  // Replies cross the way the shell's bridge hands them over: each distinct call's last value is
  // kept frozen; an unchanged answer gives back that very value, and a changed list keeps the
  // elements that did not change as the very same objects.
  const deepFreeze = (value) => {
    if (value !== null && typeof value === "object" && !Object.isFrozen(value)) {
      Object.freeze(value);
      for (const key of Object.keys(value)) deepFreeze(value[key]);
    }
    return value;
  };
  const held = new Map();
  const handOver = (cmd, args, value) => {
    const key = JSON.stringify([cmd, args ?? {}]);
    const text = JSON.stringify(value);
    const last = held.get(key);
    if (last && last.text === text) return last.value;
    let next = value;
    if (last && Array.isArray(last.value) && Array.isArray(value)) {
      const kept = new Map(last.value.map((element) => [JSON.stringify(element), element]));
      next = value.map((element) => kept.get(JSON.stringify(element)) ?? element);
    }
    held.set(key, { text, value: deepFreeze(next) });
    return next;
  };
  const answer = (cmd, args) => {
    fake.calls.push(cmd);
    const reply = replies[cmd];
    if (!reply) throw `Command ${cmd} not found`;
    return handOver(cmd, args, reply(args));
  };
  window.__TALLYFERN__ = Object.freeze({
    invoke(cmd, args) {
      fake.alone.push(cmd);
      try {
        return Promise.resolve(answer(cmd, args));
      } catch (failure) {
        return Promise.reject(failure);
      }
    },
    // One message for several calls, as the shell runs them: in order, each once the one before
    // it has succeeded; the calls after a failure are answered without running.
    invokeAll(calls) {
      fake.messages += 1;
      const answers = [];
      let failed = false;
      for (const [cmd, args] of calls) {
        if (failed) {
          answers.push({ error: `Command ${cmd} not run: an earlier call failed` });
          continue;
        }
        try {
          answers.push({ value: answer(cmd, args) });
        } catch (error) {
          failed = true;
          answers.push({ error });
        }
      }
      return Promise.resolve(answers);
    },
    listen(event, handler) {
      const entry = { event, handler };
      fake.listeners.add(entry);
      return () => fake.listeners.delete(entry);
    },
  });
})();
