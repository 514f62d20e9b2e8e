import { describe, expect, it } from "vitest";
import {
  counts_as_logged,
  format_clock,
  format_duration,
  format_idle,
  format_money,
  format_synced,
  format_time_of_day,
  local_today,
  parse_date_time,
} from "../src/logic/format";

describe("format_duration", () => {
  it.each([
    [0, "0m"],
    [59.4, "59m"],
    [59.5, "1h 0m"],
    [61, "1h 1m"],
    [-5, "0m"],
    [600, "10h 0m"],
    [Number.NaN, "0m"],
  ])("%s minutes → %s", (minutes, text) => {
    expect(format_duration(minutes)).toBe(text);
  });
});

describe("format_clock", () => {
  it.each([
    [0, "00:00:00"],
    [3725, "01:02:05"],
    [3725.9, "01:02:05"],
    [360_000, "100:00:00"],
    [-3, "00:00:00"],
  ])("%s seconds → %s", (seconds, text) => {
    expect(format_clock(seconds)).toBe(text);
  });
});

describe("format_idle", () => {
  it.each([
    [59, "0:59"],
    [600, "10:00"],
    [3600, "60:00"],
    [61.7, "1:01"],
    [-1, "0:00"],
  ])("%s seconds → %s", (seconds, text) => {
    expect(format_idle(seconds)).toBe(text);
  });
});

describe("format_money", () => {
  const money = (amount: number, code: string) =>
    new Intl.NumberFormat(undefined, { style: "currency", currency: code }).format(amount);

  it.each([
    [4500, "USD", money(45, "USD")],
    [undefined, "EUR", money(0, "EUR")],
    [1999, "", money(19.99, "USD")],
    [-300, "USD", money(-3, "USD")],
  ])("%s cents in %j", (cents, code, text) => {
    expect(format_money(cents, code)).toBe(text);
  });

  it("shows the amount with the code when the locale does not know the code", () => {
    expect(format_money(1250, "X1")).toBe("12.50 X1");
  });
});

describe("parse_date_time", () => {
  it.each([
    ["2024-03-05T10:20:30+00:00", Date.UTC(2024, 2, 5, 10, 20, 30)],
    ["2024-03-05T10:20:30.123456789+00:00", Date.UTC(2024, 2, 5, 10, 20, 30, 123)],
    ["2024-03-05T10:20:30Z", Date.UTC(2024, 2, 5, 10, 20, 30)],
    ["2024-03-05T12:20:30+02:00", Date.UTC(2024, 2, 5, 10, 20, 30)],
    ["", null],
    ["1", null],
    ["yesterday", null],
    ["2024-13-45T99:99:99Z", null],
  ])("%j", (text, millis) => {
    expect(parse_date_time(text)).toBe(millis);
  });
});

describe("format_time_of_day and format_synced", () => {
  const at = "2024-03-05T10:20:30Z";
  const local = new Date(Date.UTC(2024, 2, 5, 10, 20, 30)).toLocaleTimeString(undefined, {
    hour: "2-digit",
    minute: "2-digit",
  });
  const t = Date.UTC(2024, 2, 5, 10, 20, 30);

  it("writes the local time of day or a dash", () => {
    expect(format_time_of_day(at)).toBe(local);
    expect(format_time_of_day("not a time")).toBe("—");
  });

  it.each([
    ["a minute ago or more", t + 60_000, local],
    ["under a minute ago", t + 59_999, "just now"],
    ["in the future", t - 5_000, "just now"],
  ])("%s", (_name, now, text) => {
    expect(format_synced(at, now)).toBe(text);
  });

  it("dashes a text that is no date-time", () => {
    expect(format_synced("garbage", t)).toBe("—");
  });
});

describe("counts_as_logged and local_today", () => {
  it.each([
    ["submitted", 1],
    ["approved", 1],
    ["billed", 1],
    ["draft", 0],
    ["", 0],
    ["Approved", 0],
  ])("%j counts %i", (status, count) => {
    expect(counts_as_logged(status)).toBe(count);
  });

  it("writes the local date with padded parts", () => {
    expect(local_today(new Date(2024, 0, 7, 23, 59))).toBe("2024-01-07");
  });
});
