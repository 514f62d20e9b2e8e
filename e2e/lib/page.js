// What a person sees and does in the tracker's window, through WebDriver.
import { By, Key } from "selenium-webdriver";

const POLL_MS = 250;

function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

// Finds a button (or link button) by its visible text, white space collapsed.
const FIND_BUTTON = `
  const wanted = arguments[0];
  const norm = (s) => s.replace(/\\s+/g, " ").trim();
  return Array.from(document.querySelectorAll("button"))
    .find((b) => norm(b.textContent) === wanted && b.offsetParent !== null) || null;
`;

// The value of a counter tile by its label ("Queued", "Last shot", "Synced").
const READ_TILE = `
  const wanted = arguments[0];
  const tile = Array.from(document.querySelectorAll(".tile"))
    .find((t) => t.querySelector(".muted")?.textContent.trim() === wanted);
  return tile ? tile.querySelector(".tile-value").textContent.trim() : null;
`;

export class Page {
  constructor(session) {
    this.session = session;
  }

  /** The whole text the window shows. */
  async text() {
    return this.session.executeScript("return document.body ? document.body.innerText : '';");
  }

  /** Waits until the page has rendered something past its loading text. */
  async wait_ready(timeout_ms = 30000) {
    await this.until(async () => {
      const text = await this.text();
      return text.includes("Tallyfern") && !/^\s*Tallyfern\s*Tracker\s*Loading…\s*$/.test(text) ? text : false;
    }, timeout_ms, "the page to render");
  }

  /** Polls `check` until it gives a truthy value. */
  async until(check, timeout_ms, what) {
    const deadline = Date.now() + timeout_ms;
    let last;
    for (;;) {
      try {
        last = await check();
        if (last) return last;
      } catch (error) {
        last = error;
      }
      if (Date.now() > deadline) {
        throw new Error(`timed out after ${timeout_ms} ms waiting for ${what}` + (last instanceof Error ? ` (${last.message})` : ""));
      }
      await sleep(POLL_MS);
    }
  }

  /** Waits for `wanted` (text or RegExp) in the window; gives the whole text. */
  async wait_text(wanted, timeout_ms = 20000) {
    return this.until(
      async () => {
        const text = await this.text();
        const seen = wanted instanceof RegExp ? wanted.test(text) : text.includes(wanted);
        return seen ? text : false;
      },
      timeout_ms,
      `the window to show ${JSON.stringify(String(wanted))}`,
    );
  }

  async wait_text_gone(wanted, timeout_ms = 20000) {
    return this.until(
      async () => {
        const text = await this.text();
        const seen = wanted instanceof RegExp ? wanted.test(text) : text.includes(wanted);
        return seen ? false : text;
      },
      timeout_ms,
      `the window to stop showing ${JSON.stringify(String(wanted))}`,
    );
  }

  async has_text(wanted) {
    const text = await this.text();
    return wanted instanceof RegExp ? wanted.test(text) : text.includes(wanted);
  }

  async find_button(label) {
    return this.session.executeScript(FIND_BUTTON, label);
  }

  /** Waits for the button and tells whether it can be pressed. */
  async button_enabled(label, timeout_ms = 20000) {
    const button = await this.until(() => this.find_button(label), timeout_ms, `the button "${label}"`);
    return button.isEnabled();
  }

  /** Presses a button once it is shown and enabled. */
  async click(label, timeout_ms = 20000) {
    const button = await this.until(
      async () => {
        const found = await this.find_button(label);
        return found && (await found.isEnabled()) ? found : false;
      },
      timeout_ms,
      `an enabled button "${label}"`,
    );
    await button.click();
  }

  async element(css, timeout_ms = 20000) {
    return this.until(
      async () => {
        const found = await this.session.findElements(By.css(css));
        return found.length > 0 ? found[0] : false;
      },
      timeout_ms,
      `an element ${css}`,
    );
  }

  async elements(css) {
    return this.session.findElements(By.css(css));
  }

  /** Replaces a field's text the way a person does: select all, then type. */
  async fill(css, text) {
    const field = await this.element(css);
    await field.click();
    await field.sendKeys(Key.chord(Key.CONTROL, "a"), Key.BACK_SPACE);
    if (text !== "") await field.sendKeys(text);
  }

  async value(css) {
    const field = await this.element(css);
    return field.getAttribute("value");
  }

  /** Chooses a contract row by its title. */
  async pick_contract(title) {
    const row = await this.until(
      () =>
        this.session.executeScript(
          `return Array.from(document.querySelectorAll("label.row"))
             .find((r) => r.querySelector(".row-title")?.textContent === arguments[0]) || null;`,
          title,
        ),
      20000,
      `the contract row "${title}"`,
    );
    await row.click();
  }

  /** The text of one contract row (title, rate line and chips). */
  async contract_row_text(title) {
    return this.session.executeScript(
      `const row = Array.from(document.querySelectorAll("label.row"))
         .find((r) => r.querySelector(".row-title")?.textContent === arguments[0]);
       return row ? row.innerText : null;`,
      title,
    );
  }

  async tile(label) {
    return this.session.executeScript(READ_TILE, label);
  }

  /** Waits until a counter tile satisfies `check(value)`. */
  async wait_tile(label, check, timeout_ms, what) {
    return this.until(
      async () => {
        const value = await this.tile(label);
        return value !== null && check(value) ? value : false;
      },
      timeout_ms,
      what ?? `the "${label}" counter`,
    );
  }

  /**
   * Calls one of the program's commands through the page's own bridge, for facts the window
   * does not print (the queued rows' ids); roads assert what the window shows first.
   */
  async invoke(command, args = {}) {
    const reply = await this.session.executeAsyncScript(
      `const done = arguments[arguments.length - 1];
       window.__TALLYFERN__.invoke(arguments[0], arguments[1]).then(
         (value) => done({ ok: true, value }),
         (error) => done({ ok: false, error: String(error && error.message ? error.message : error) }));`,
      command,
      args,
    );
    if (!reply.ok) throw new Error(`${command} failed: ${reply.error}`);
    return reply.value;
  }

  /** Presses a key in whatever element has the focus. */
  async press(key) {
    await this.session.switchTo().activeElement().sendKeys(key);
  }

  /** The recent screenshot tiles: their activity badges and image sources. */
  async shots() {
    return this.session.executeScript(
      `return Array.from(document.querySelectorAll(".shot")).map((s) => ({
         badge: s.querySelector(".shot-badge")?.textContent ?? "",
         src: s.querySelector("img")?.getAttribute("src") ?? "",
       }));`,
    );
  }
}
