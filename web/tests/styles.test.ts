import { readFileSync } from "node:fs";
import { describe, expect, it } from "vitest";

// The test runner hands style sheets to tests as empty modules, so the sheet is read from disk
// and parsed by the document's own CSS parser.
function style_sheet(): CSSStyleSheet {
  const here = import.meta.url;
  const sheet = new CSSStyleSheet();
  // The URL itself, not its pathname: a checkout whose path holds a space keeps it escaped there.
  sheet.replaceSync(readFileSync(new URL("../src/styles.css", here), "utf8"));
  return sheet;
}

/** The rules of `rules` written for exactly `selector`. */
function rules_for(rules: CSSRuleList, selector: string): CSSStyleRule[] {
  return Array.from(rules).filter(
    (rule): rule is CSSStyleRule => rule instanceof CSSStyleRule && rule.selectorText === selector,
  );
}

function reduced_motion_rules(sheet: CSSStyleSheet): CSSRuleList[] {
  return Array.from(sheet.cssRules)
    .filter(
      (rule): rule is CSSMediaRule =>
        rule instanceof CSSMediaRule && rule.media.mediaText === "(prefers-reduced-motion: reduce)",
    )
    .map((rule) => rule.cssRules);
}

describe("bar fills", () => {
  it("ease to a new width over 0.4 s", () => {
    const transitions = rules_for(style_sheet().cssRules, ".fill").map((rule) => rule.style.transition);
    expect(transitions).toContain("width 0.4s ease");
  });

  it("jump to a new width where the desktop asks for less motion", () => {
    const transitions = reduced_motion_rules(style_sheet()).flatMap((rules) =>
      rules_for(rules, ".fill").map((rule) => rule.style.transition),
    );
    expect(transitions).toEqual(["none"]);
  });
});
