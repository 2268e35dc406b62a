// Timings of run report pages in Debian's chromium, for bench/report_bench.py:
//   node page_timings.mjs PAGE.html [PAGE.html ...]
// prints one JSON object per page: first paint, load and the end of the first
// frame after load in milliseconds from navigation start, and the time to the
// next frame after each filter button, one search keystroke and opening the
// diff card. Each action starts once the page has settled after the one
// before, as it would for a person reading the result first.
import { pathToFileURL } from 'node:url';

import { launch, missingBrowser, timeToNextFrame } from './chromium.mjs';

const why = missingBrowser();
if (why) {
  console.error(`cannot time pages: ${why}`);
  process.exit(2);
}
// A few frames and a pause: Chromium decides which blocks near the view to
// draw or skip only in the frames after a change, and an action timed before
// that would find the page in a state no reader acts on.
function settle(page) {
  return page.evaluate(() => new Promise((resolve) => {
    let frames = 0;
    const next = () => (++frames < 5 ? requestAnimationFrame(next) : setTimeout(resolve, 100));
    requestAnimationFrame(next);
  }));
}

const browser = await launch();
try {
  for (const file of process.argv.slice(2)) {
    const page = await browser.context.newPage();
    await page.goto(pathToFileURL(file).href, { waitUntil: 'load', timeout: 600000 });
    const nav = await page.evaluate(() => {
      const paint = performance.getEntriesByType('paint').find((p) => p.name === 'first-contentful-paint');
      const entry = performance.getEntriesByType('navigation')[0];
      return { first_paint_ms: paint ? paint.startTime : null, load_ms: entry.loadEventEnd };
    });
    // Headless chromium draws no frame after load until something asks for
    // one, so its once-per-page work after load (the page-text capture for
    // language detection) would land on whichever action is timed first.
    const ready = await page.evaluate(async () => {
      await new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
      return performance.now();
    });
    const result = { page: file, ...nav, ready_ms: ready };
    for (const filter of ['fail', 'pass', 'skip', 'all']) {
      await settle(page);
      result[`filter_${filter}_ms`] = await timeToNextFrame(page,
        `document.querySelector('.filter-btn[data-filter="${filter}"]').click()`);
    }
    await settle(page);
    result.search_keystroke_ms = await timeToNextFrame(page, `
      const box = document.getElementById('search-input');
      box.value = box.value + 'o';
      box.dispatchEvent(new Event('input', { bubbles: true }));`);
    await settle(page);
    result.search_clear_ms = await timeToNextFrame(page, `
      const box = document.getElementById('search-input');
      box.value = '';
      box.dispatchEvent(new Event('input', { bubbles: true }));`);
    if (await page.$('.card.diff summary')) {
      await settle(page);
      result.diff_open_ms = await timeToNextFrame(page, `document.querySelector('.card.diff summary').click()`);
    }
    console.log(JSON.stringify(result));
    await page.close();
  }
} finally {
  await browser.close();
}
