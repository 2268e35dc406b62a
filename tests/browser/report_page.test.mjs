// The run report in a real browser: a generated report's filters, search,
// call blocks and diff card behave as the page promises, and a report of
// hostile recorded values runs no script but its own.
//
// Needs VELKIN_BINARY and VELKIN_SOURCE_DIR (CTest sets both). Without
// chromium or the driver it fails naming what is missing; a developer who
// lacks them may skip it (exit 77) with VELKIN_ALLOW_MISSING_DEPS=1, never in
// CI (CI=true).
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';

import { launch, missingBrowser, SKIP } from './chromium.mjs';

const why = missingBrowser();
if (why) {
  const ci = process.env.CI ?? '';
  if (process.env.VELKIN_ALLOW_MISSING_DEPS === '1' && ['', '0', 'false'].includes(ci)) {
    console.log(`SKIP: ${why}`);
    process.exit(SKIP);
  }
  console.error(`missing dependency: ${why} (VELKIN_ALLOW_MISSING_DEPS=1 skips this check, outside CI)`);
  process.exit(1);
}
const VELKIN = process.env.VELKIN_BINARY;
const SOURCE = process.env.VELKIN_SOURCE_DIR;
assert.ok(VELKIN && SOURCE, 'VELKIN_BINARY and VELKIN_SOURCE_DIR must be set');

const work = mkdtempSync(join(tmpdir(), 'velkin-report-page-'));
const store = join(work, 'rec.db');
const ids = JSON.parse(execFileSync('python3', ['-c', `
import json, sys
sys.path.insert(0, sys.argv[1])
import report_store
report_store.create_store(sys.argv[2], sys.argv[3])
baseline, run = report_store.fill(sys.argv[3], 300)
long_path = report_store.add_long_path_call(sys.argv[3], run, 20000, "tests/test_long.py::test_long_path")
print(json.dumps({"baseline": baseline, "run": run, "hostile": report_store.add_hostile_session(sys.argv[3]),
                  "longPath": long_path}))
`, join(SOURCE, 'bench'), VELKIN, store]).toString());

// The text of each written page, by its address.
const written = {};
function report(session, extra = []) {
  const out = join(work, `report-${session}.html`);
  execFileSync(VELKIN, ['analyze', 'report', '--db', store, '--session-id', String(session), '-o', out, ...extra]);
  const url = pathToFileURL(out).href;
  written[url] = readFileSync(out, 'utf8');
  return url;
}

const tests = [];
const test = (name, body) => tests.push({ name, body });

// What the page shows: for each test block its outcome and whether it is
// hidden, and the module groups that are hidden.
function pageState(page) {
  return page.evaluate(() => ({
    tests: Array.from(document.querySelectorAll('details.test'), (t) => ({
      outcome: t.getAttribute('data-outcome'),
      search: t.getAttribute('data-search'),
      shown: !t.classList.contains('hidden') && getComputedStyle(t).display !== 'none',
    })),
    emptyGroupsShown: Array.from(document.querySelectorAll('.module')).filter(
      (m) => !m.classList.contains('hidden') && !m.querySelector('details.test:not(.hidden)')).length,
    hiddenGroupsWithTests: Array.from(document.querySelectorAll('.module.hidden')).filter(
      (m) => m.querySelector('details.test:not(.hidden)')).length,
  }));
}

test('filters, search, a call and the diff card', async (context) => {
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.goto(report(ids.run, ['--baseline-session-id', String(ids.baseline), '--include-diff']));

  let state = await pageState(page);
  assert.ok(state.tests.length > 50, 'the generated run has tests');
  assert.ok(state.tests.every((t) => t.shown), 'nothing is filtered at start');
  const outcomes = new Set(state.tests.map((t) => t.outcome));
  for (const o of ['passed', 'failed', 'error', 'skipped', 'unknown']) assert.ok(outcomes.has(o), `a test ${o}`);

  const keeps = {
    fail: (o) => o === 'failed' || o === 'error',
    pass: (o) => o === 'passed',
    skip: (o) => o === 'skipped',
    all: () => true,
  };
  for (const [filter, keep] of Object.entries(keeps)) {
    await page.click(`.filter-btn[data-filter="${filter}"]`);
    state = await pageState(page);
    for (const t of state.tests) assert.equal(t.shown, keep(t.outcome), `filter ${filter}, outcome ${t.outcome}`);
    assert.equal(state.emptyGroupsShown, 0, `filter ${filter}: a group without visible tests is hidden`);
    assert.equal(state.hiddenGroupsWithTests, 0, `filter ${filter}: a group with visible tests shows`);
    assert.deepEqual(await page.$$eval('.filter-btn.active', (b) => b.map((x) => x.dataset.filter)), [filter]);
  }

  // "/" outside the box focuses it; typed inside, it is text. The query is
  // trimmed and lower-cased.
  await page.keyboard.press('/');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'search-input');
  await page.keyboard.type('  /API/V1/ORDERS ');
  state = await pageState(page);
  const matching = state.tests.filter((t) => t.search.includes('/api/v1/orders'));
  assert.ok(matching.length > 0 && matching.length < state.tests.length);
  for (const t of state.tests) assert.equal(t.shown, t.search.includes('/api/v1/orders'));
  assert.equal(await page.inputValue('#search-input'), '  /API/V1/ORDERS ');
  await page.fill('#search-input', '');
  state = await pageState(page);
  assert.ok(state.tests.every((t) => t.shown));

  // Failed tests are open, others folded; a call opens on a click and shows
  // both raw panes.
  assert.ok(await page.$eval('details.test.fail', (d) => d.open));
  assert.ok(!(await page.$eval('details.test.pass', (d) => d.open)));
  const call = page.locator('details.test.fail details.call').first();
  await call.locator('summary').click();
  assert.ok(await call.evaluate((d) => d.open));
  const panes = await call.locator('pre.raw').evaluateAll((ps) => ps.map((p) => p.getBoundingClientRect().height));
  assert.equal(panes.length, 2);
  assert.ok(panes.every((h) => h > 0), 'both raw panes are laid out');

  // A folded test draws none of its calls; opened, its call lines show,
  // each call still folded; folded again, they go.
  const folded = page.locator('details.test.pass').first();
  const callLines = () => folded.locator('details.call > summary').evaluateAll(
    (ss) => ss.map((s) => s.getBoundingClientRect().height));
  const closedLines = await callLines();
  assert.ok(closedLines.length > 0 && closedLines.every((h) => h === 0), `folded: ${closedLines}`);
  await folded.locator(':scope > summary').click();
  const openLines = await callLines();
  assert.ok(openLines.every((h) => h > 0), `opened: ${openLines}`);
  assert.ok(await folded.locator('pre.raw').evaluateAll((ps) => ps.every((p) => p.getBoundingClientRect().height === 0)),
    'the calls of an opened test stay folded');
  await folded.locator(':scope > summary').click();
  assert.ok((await callLines()).every((h) => h === 0));

  // The diff card is folded until opened; its table then shows at once,
  // and within a few frames holds every row exactly as written.
  const diff = page.locator('.card.diff details');
  assert.ok(!(await diff.evaluate((d) => d.open)));
  const writtenTable = await page.evaluate((html) => {
    const t = new DOMParser().parseFromString(html, 'text/html').querySelector('.diff-table');
    return { html: t.outerHTML, rows: t.tBodies[0].rows.length };
  }, written[page.url()]);
  assert.ok(writtenTable.rows > 200, `the generated diff has many rows (${writtenTable.rows})`);
  assert.equal(await page.$eval('.diff-table', (t) => t.outerHTML), writtenTable.html, 'the closed card holds every row');
  const firstFrame = await page.evaluate(async () => {
    document.querySelector('.card.diff summary').click();
    await new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
    return Array.from(document.querySelectorAll('.diff-table tbody > tr'), (r) => r.getBoundingClientRect().height);
  });
  assert.ok(firstFrame.length > 0 && firstFrame.slice(0, 10).every((h) => h > 0), 'the first rows show at once');
  assert.ok(await diff.evaluate((d) => d.open));
  await page.waitForFunction((n) => document.querySelectorAll('.diff-table tbody > tr').length >= n, writtenTable.rows);
  assert.equal(await page.$eval('.diff-table', (t) => t.outerHTML), writtenTable.html, 'the open card holds every row as written');
  // Folding and opening again keeps the table.
  await diff.locator('summary').click();
  await diff.locator('summary').click();
  assert.equal(await page.$eval('.diff-table', (t) => t.outerHTML), writtenTable.html);
  const table = await page.$eval('.diff-table', (t) => {
    const r = t.getBoundingClientRect();
    return { height: r.height, width: r.width, page: document.documentElement.clientWidth };
  });
  assert.ok(table.height > 0);
  assert.ok(table.width <= table.page, 'a long path does not push the diff table off the page');

  // A path of 20,000 characters: its summary line stays a few lines high in
  // the call block and in the diff table, with the whole path in the DOM.
  const long = await page.evaluate((path) => {
    const test = document.querySelector('details.test[data-search*="test_long_path"]');
    test.open = true;
    // Measured where a reader sees it: off screen, its module group is not
    // laid out, and a first geometry query there may answer 0.
    test.scrollIntoView();
    const inCall = Array.from(test.querySelectorAll('.path')).find((p) => p.textContent === path);
    const inDiff = Array.from(document.querySelectorAll('.diff-table code')).find((c) => c.textContent === path);
    return { call: inCall && inCall.getBoundingClientRect().height, diff: inDiff && inDiff.getBoundingClientRect().height };
  }, ids.longPath);
  assert.ok(long.call > 0 && long.call < 80, `call summary path height ${long.call}`);
  assert.ok(long.diff > 0 && long.diff < 80, `diff table path height ${long.diff}`);
  assert.deepEqual(errors, []);
  await page.close();
});

// The script reads the test blocks only after the load event; a filter used
// before that, here from a load handler that runs first, still filters.
test('a filter used while the page loads', async (context) => {
  const page = await context.newPage();
  await page.addInitScript(() => {
    window.addEventListener('load', () => document.querySelector('.filter-btn[data-filter="skip"]').click());
  });
  await page.goto(report(ids.run));
  const state = await pageState(page);
  assert.ok(state.tests.some((t) => t.outcome === 'skipped'));
  for (const t of state.tests) assert.equal(t.shown, t.outcome === 'skipped', `outcome ${t.outcome}`);
  assert.equal(state.emptyGroupsShown, 0);
  await page.click('.filter-btn[data-filter="all"]');
  assert.ok((await pageState(page)).tests.every((t) => t.shown));
  await page.close();
});

// Module groups and tests off screen are not laid out until reached: a link
// to a test's anchor must still scroll it into view.
test('a link to a test far down the page reaches it', async (context) => {
  const page = await context.newPage();
  const url = report(ids.run);
  await page.goto(url);
  const last = await page.$$eval('details.test', (ts) => ts[ts.length - 1].id);
  await page.goto(`${url}#${last}`);
  await page.waitForFunction(() => document.querySelector(':target') !== null);
  const box = await page.$eval(`#${last}`, (t) => {
    const r = t.getBoundingClientRect();
    return { top: r.top, height: r.height, view: window.innerHeight };
  });
  assert.ok(box.height > 0 && box.top >= 0 && box.top < box.view, `the linked test is in view: ${JSON.stringify(box)}`);
  await page.close();
});

test('hostile recorded values run nothing', async (context) => {
  const page = await context.newPage();
  const dialogs = [];
  page.on('dialog', (d) => { dialogs.push(d.message()); d.dismiss(); });
  await page.goto(report(ids.hostile));
  // Open everything a reader might open, hover and click the paths.
  await page.$$eval('details', (ds) => ds.forEach((d) => { d.open = true; }));
  for (const path of await page.locator('.path').all()) {
    await path.hover();
    await path.click();
  }
  await page.waitForTimeout(200);
  const found = await page.evaluate(() => ({
    pwned: window.__pwned,
    scripts: document.scripts.length,
    handlers: Array.from(document.querySelectorAll('*')).filter(
      (e) => Array.from(e.attributes).some((a) => a.name.startsWith('on'))).length,
    links: document.querySelectorAll('a, img, svg, iframe').length,
    title: document.title,
  }));
  assert.equal(found.pwned, undefined);
  assert.equal(found.scripts, 1, 'only the page\'s own script');
  assert.equal(found.handlers, 0);
  assert.equal(found.links, 0);
  assert.ok(found.title.includes('<script>window.__pwned=1</script>'), 'the name is shown as text');
  assert.deepEqual(dialogs, []);
  await page.close();
});

const browser = await launch();
let failed = 0;
try {
  for (const { name, body } of tests) {
    try {
      await body(browser.context);
      console.log(`ok - ${name}`);
    } catch (e) {
      failed++;
      console.log(`not ok - ${name}\n${e.stack}`);
    }
  }
} finally {
  await browser.close();
  rmSync(work, { recursive: true, force: true });
}
console.log(`${tests.length - failed} passed, ${failed} failed`);
process.exit(failed ? 1 : 0);
