// Checks on what the fake service received, shared by the roads.
import assert from "node:assert/strict";
import { png_size } from "./fake_service.js";

export const UUID_V4 = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;
const RFC3339_UTC = /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00$/;

/** An interval post as the service must receive it: one interval, keys in sorted order. */
export function check_interval_post(interval, { contract_id, source, memo, minutes }) {
  const body = JSON.parse(interval.raw);
  assert.deepEqual(Object.keys(body), ["intervals", "source"], "the body's keys are sorted");
  assert.equal(body.intervals.length, 1, "one interval per request");
  const keys = Object.keys(body.intervals[0]);
  assert.deepEqual(keys, [...keys].sort(), "the interval's keys are sorted");
  assert.equal(interval.contract_id, contract_id);
  assert.equal(interval.source, source);
  assert.match(interval.client_interval_id, UUID_V4);
  assert.match(interval.started_at, RFC3339_UTC);
  assert.match(interval.ended_at, RFC3339_UTC);
  assert.equal(interval.worked_on, interval.started_at.slice(0, 10));
  if (memo !== undefined) assert.equal(interval.memo, memo);
  if (minutes !== undefined) assert.equal(interval.minutes, minutes);
  for (const key of ["activity_pct", "keystrokes", "mouse_clicks", "minutes"]) {
    assert.ok(Number.isInteger(interval[key]), `${key} is an integer`);
  }
  return body.intervals[0];
}

/** Seconds between an interval's start and end. */
export function interval_secs(interval) {
  return (Date.parse(interval.ended_at) - Date.parse(interval.started_at)) / 1000;
}

/** A screenshot upload: multipart with the announced length, a PNG of the scaled screen. */
export function check_upload(upload, { width, height }) {
  assert.equal(upload.folder, "tracker");
  assert.equal(upload.content_length, upload.body_length, "Content-Length announces the body");
  assert.equal(upload.body_length, upload.png.length + 245, "the multipart frame is 245 bytes");
  assert.match(upload.headers, /Content-Disposition: form-data; name="file"; filename="screenshot.png"\r\nContent-Type: image\/png/);
  assert.deepEqual(png_size(upload.png), { width, height }, "a PNG of the screen, scaled to the maximum width");
}
