// Debian's chromium driven by playwright-core: never a downloaded browser,
// a fresh profile per launch, nothing reached but the pages it is given.
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

export const CHROMIUM = '/usr/bin/chromium';
// CTest's code for a skipped test.
export const SKIP = 77;

// The reason the browser cannot run here, or null.
export function missingBrowser() {
  if (!existsSync(CHROMIUM)) return `${CHROMIUM} is not installed (Debian package chromium; scripts/deps installs it)`;
  try {
    createRequire(import.meta.url).resolve('playwright-core');
  } catch {
    return 'playwright-core is not installed in tests/browser (scripts/deps runs npm ci there)';
  }
  return null;
}

// Playwright's own 30 s for a launch, a load or a wait is near what a
// loaded machine takes; two minutes only catch a hang.
const HANG_MS = 120000;

// A browser context on a fresh profile; close() also removes the profile.
export async function launch() {
  const { chromium } = await import('playwright-core');
  const profile = mkdtempSync(join(tmpdir(), 'velkin-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
    viewport: { width: 1280, height: 900 },
    timeout: HANG_MS,
  });
  context.setDefaultTimeout(HANG_MS);
  return {
    context,
    async close() {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

// Milliseconds from running `act` in the page until the next frame has been
// produced, the time a person waits for the page to answer.
export async function timeToNextFrame(page, act) {
  return page.evaluate(async (source) => {
    const start = performance.now();
    // eslint-disable-next-line no-new-func
    new Function(source)();
    await new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
    return performance.now() - start;
  }, act);
}
