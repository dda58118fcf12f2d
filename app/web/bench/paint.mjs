// First contentful paint of each page in headless Chromium, the fake bridge answering at once:
// the median of 10 loads per page, each in a fresh context, from navigation start.
import { fixture, launch, openPage } from "../tests/support/harness.mjs";

const LOADS = Number(process.env.VURN_PAINT_LOADS ?? 10);
const pages = [
  ["/setup.html", { status: { value: fixture("needs_setup") } }],
  ["/app.html", { status: { value: fixture("serving") } }],
  ["/connect-prompt.html", {
    prompt_view: { value: { app: "claude", name: "Claude", step: "invite", lasts: "always", dont_ask: false, reason: null, restart: null, host: null, session: true } },
  }],
];

const browser = await launch();
let worst = 0;
for (const [path, replies] of pages) {
  const times = [];
  for (let i = 0; i < LOADS; i++) {
    const o = await openPage(browser, path, { replies });
    const fcp = await o.page.evaluate(
      () =>
        new Promise((resolve) => {
          const seen = performance.getEntriesByName("first-contentful-paint")[0];
          if (seen) return resolve(seen.startTime);
          new PerformanceObserver((list) => resolve(list.getEntries()[0].startTime)).observe({ type: "paint", buffered: true });
        }),
    );
    times.push(fcp);
    await o.context.close();
  }
  times.sort((a, b) => a - b);
  const median = times[Math.floor(times.length / 2)];
  worst = Math.max(worst, median);
  console.log(`${path.padEnd(22)} first contentful paint: median ${median.toFixed(1)} ms (min ${times[0].toFixed(1)}, max ${times.at(-1).toFixed(1)}, ${LOADS} loads)`);
}
await browser.close();
console.log(worst <= 300 ? "goal met: every median at most 300 ms" : "goal missed: a median above 300 ms");
process.exit(worst <= 300 ? 0 : 1);
