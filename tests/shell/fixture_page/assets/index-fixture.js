// Drives the bridge from the page side and reports every outcome through the "report"
// command, which the window test records.
const bridge = window.__TALLYFERN__;
const report = (kind, value) => bridge.invoke("report", { kind, value });

async function outcome(cmd, args) {
  try {
    return { resolved: await bridge.invoke(cmd, args) };
  } catch (error) {
    return { rejected: error };
  }
}

async function main() {
  // The style sheet may still be arriving while this module runs.
  if (document.readyState !== "complete") {
    await new Promise((resolve) => window.addEventListener("load", resolve, { once: true }));
  }
  await report("style", getComputedStyle(document.body).backgroundColor);
  await report("echo", await outcome("echo", { text: "hi" }));
  // A call answered with an unchanged value hands back the value the page already holds.
  const answers = [];
  for (let i = 0; i < 3; i += 1) answers.push(await bridge.invoke("sequence", { of: "values" }));
  await report("repeated", {
    values: answers,
    second_is_third: answers[1] === answers[2],
    first_is_second: answers[0] === answers[1],
    frozen: Object.isFrozen(answers[2]) && Object.isFrozen(answers[2].list),
  });
  // A changed list that keeps elements the page holds is built from them: the same objects.
  const lists = [];
  for (let i = 0; i < 3; i += 1) lists.push(await bridge.invoke("listing", {}));
  await report("listed", {
    ids: lists.map((list) => list.map((element) => element.id)),
    kept_in_second: lists[1][1] === lists[0][0] && lists[1][2] === lists[0][1],
    kept_in_third: lists[2][0] === lists[1][1],
    frozen: Object.isFrozen(lists[1]) && Object.isFrozen(lists[1][0]),
  });
  // Calls that travel together are answered together, each with its own value or error; a
  // value the page holds comes back as that very value. They run in order, each once the one
  // before it has succeeded: the call after a failure is answered without running.
  const together = await bridge.invokeAll([
    ["echo", { text: "both" }],
    ["sequence", { of: "values" }],
    ["no_such_command", {}],
    ["echo", { text: "never" }],
  ]);
  await report("together", { answers: together, held: together[1].value === answers[2] });
  // Calls together whose first one is answered only after the window has gone; nothing waits.
  bridge.invokeAll([["hold", {}], ["after", {}]]);
  await report("unknown", await outcome("no_such_command", {}));
  await report("dropped", await outcome("drop", {}));
  await report("acl", await outcome("plugin:clipboard-manager|write_text", { text: "x" }));
  await report("clipboard", await outcome("plugin:clipboard-manager|read_text", {}));
  await report("opener", await outcome("plugin:opener|open_url", { url: "file:///etc/passwd" }));
  bridge.listen("rt-event", (payload) => {
    report("event", payload).then(() => {
      if (payload.seq !== 2) return;
      // The window must not leave the program's origin.
      location.href = "https://example.invalid/";
      setTimeout(() => report("still-here", location.href), 300);
    });
  });
}

main();
