// Timings of run report pages in Debian's chromium, for bench/report_bench.py:
//   node page_timings.mjs PAGE.html [PAGE.html ...]
// prints one JSON object per page: first paint and load in milliseconds from
// navigation start, and the time to the next frame after each filter button,
// one search keystroke and opening the diff card.
import { pathToFileURL } from 'node:url';

import { launch, missingBrowser, timeToNextFrame } from './chromium.mjs';

const why = missingBrowser();
if (why) {
  console.error(`cannot time pages: ${why}`);
  process.exit(2);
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
    const result = { page: file, ...nav };
    for (const filter of ['fail', 'pass', 'skip', 'all']) {
      result[`filter_${filter}_ms`] = await timeToNextFrame(page,
        `document.querySelector('.filter-btn[data-filter="${filter}"]').click()`);
    }
    result.search_keystroke_ms = await timeToNextFrame(page, `
      const box = document.getElementById('search-input');
      box.value = box.value + 'o';
      box.dispatchEvent(new Event('input', { bubbles: true }));`);
    result.search_clear_ms = await timeToNextFrame(page, `
      const box = document.getElementById('search-input');
      box.value = '';
      box.dispatchEvent(new Event('input', { bubbles: true }));`);
    if (await page.$('.card.diff summary')) {
      result.diff_open_ms = await timeToNextFrame(page, `document.querySelector('.card.diff summary').click()`);
    }
    console.log(JSON.stringify(result));
    await page.close();
  }
} finally {
  await browser.close();
}
