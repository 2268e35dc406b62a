// The fixed pieces of the run report: page skeleton, stylesheet, filter script
// and the outcome tables. Inlined so the page opens from disk or mail alone.
#include <array>
#include <utility>

#include "analyzer/pagewright/pagewright.hpp"
#include "analyzer/pagewright/parts.hpp"

namespace velkin::pagewright {

// append_page finds the four placeholders with plain find() calls and copies the stretches between
// them, so this is no format string and its braces need no doubling. They must stand in the order
// title, css, body, js, since the lengths are differences of their unsigned offsets. Their own
// lengths, 7, 5, 6 and 4, are written into that code too, so renaming {css} here means changing
// the 5 there. The title is escaped on insertion, while the other three go in as they are. The
// script comes after the body, so the elements it looks up exist when it runs.
const std::string_view HTML_TEMPLATE =
    "<!doctype html>\n"
    "<html lang=\"en\">\n"
    "<head>\n"
    "<meta charset=\"utf-8\">\n"
    "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">\n"
    "<title>{title}</title>\n"
    "<style>{css}</style>\n"
    "</head>\n"
    "<body>\n"
    "{body}\n"
    "<script>{js}</script>\n"
    "</body>\n"
    "</html>\n";

// Class names here are a contract with the renderers and the script. pass, fail, err and skip come
// from OUTCOMES below, unk is the fallback of append_test, and the script toggles hidden and held.
// hidden needs !important to beat display rules of equal or higher weight, such as those on test
// blocks. With rows laid out as grids, the colspan attribute has no effect by itself, so the span
// 2 rule makes a baseline-only row fill its last two columns. The sizes 38px, 600px and 42px stand
// in for boxes not yet laid out. The text goes inside a style element, so it must not contain that
// element's closing tag.
const std::string_view CSS = R"CSS(
*, *::before, *::after { box-sizing: border-box; }
body { margin: 0; padding: 24px; background: #f6f7f9; color: #1d2129;
  font-family: -apple-system, BlinkMacSystemFont, "Segoe UI", Roboto, "PingFang SC", "Hiragino Sans GB", "Microsoft YaHei", sans-serif;
  font-size: 14px; line-height: 1.5; }
code { font-family: ui-monospace, SFMono-Regular, Menlo, monospace; font-size: 12px; }
.card { background: #fff; border-radius: 8px; padding: 16px 20px; margin-bottom: 16px;
  box-shadow: 0 1px 2px rgba(15, 23, 42, 0.06), 0 1px 3px rgba(15, 23, 42, 0.04); }
.card.warn { background: #fffbeb; color: #78350f; }
.row.top { display: flex; justify-content: space-between; align-items: flex-start; gap: 12px; flex-wrap: wrap; }
.session-name { font-size: 18px; font-weight: 600; }
.muted { color: #6b7280; font-size: 13px; }
.muted.right { text-align: right; }
.bar { display: flex; height: 8px; border-radius: 4px; overflow: hidden; background: #eef0f3; margin: 12px 0; }
.bar-seg { display: block; height: 100%; }
.bar-seg.pass { background: #16a34a; }
.bar-seg.fail { background: #dc2626; }
.bar-seg.err { background: #b45309; }
.bar-seg.skip { background: #6b7280; }
.bar-seg.unk { background: #94a3b8; }
.counts { display: flex; flex-wrap: wrap; gap: 6px; align-items: center; }
.counts.inline { display: inline-flex; margin-left: 8px; }
.chip { display: inline-block; font-size: 12px; padding: 3px 8px; border-radius: 999px;
  background: #eef2ff; color: #1e3a8a; white-space: nowrap; }
.chip.pass { background: #dcfce7; color: #14532d; }
.chip.fail { background: #fee2e2; color: #7f1d1d; }
.chip.err { background: #fef3c7; color: #78350f; }
.chip.skip { background: #e5e7eb; color: #374151; }
.chip.unk { background: #e2e8f0; color: #334155; }
.chip.warn { background: #fef3c7; color: #78350f; }
.chip.muted { background: #f3f4f6; color: #6b7280; }
.section-title { font-weight: 600; }
.module { margin-top: 12px; }
.module-name { font-size: 13px; color: #475569; margin-bottom: 6px;
  font-family: ui-monospace, SFMono-Regular, Menlo, monospace; }
details.test { border: 1px solid #e5e7eb; border-radius: 6px; background: #fafafa; margin-bottom: 6px; }
details.test > summary { display: flex; align-items: center; gap: 8px; padding: 8px 12px; font-size: 13px;
  cursor: pointer; list-style: none; }
details.test > summary::-webkit-details-marker { display: none; }
details.test:target { box-shadow: 0 0 0 2px #2563eb; }
.icon { font-weight: bold; width: 16px; text-align: center; flex: none; }
.icon.pass { color: #16a34a; }
.icon.fail { color: #dc2626; }
.icon.err { color: #b45309; }
.icon.skip { color: #6b7280; }
.test-name { flex: 1; min-width: 0; word-break: break-all;
  font-family: ui-monospace, SFMono-Regular, Menlo, monospace; }
.meta { color: #6b7280; font-size: 12px; white-space: nowrap; }
.test-body { padding: 4px 12px 12px; }
.calls { margin-top: 8px; }
.longrepr { background: #fef2f2; color: #7f1d1d; border-radius: 4px; padding: 8px 10px; font-size: 12px;
  line-height: 1.4; white-space: pre-wrap; overflow-x: auto; margin: 0 0 8px;
  font-family: ui-monospace, SFMono-Regular, Menlo, monospace; }
details.call { border: 1px solid #e5e7eb; border-left: 3px solid #94a3b8; border-radius: 4px; background: #fff;
  margin-bottom: 6px; }
details.call > summary { display: flex; align-items: center; gap: 8px; padding: 6px 10px; font-size: 12px;
  cursor: pointer; list-style: none; }
details.call > summary::-webkit-details-marker { display: none; }
details.call.s2xx { border-left-color: #16a34a; }
details.call.s3xx { border-left-color: #3b82f6; }
details.call.s4xx { border-left-color: #f59e0b; background: #fffbeb; }
details.call.s5xx { border-left-color: #dc2626; background: #fef2f2; }
details.call.unk { border-left-color: #94a3b8; }
.method { font-weight: bold; min-width: 56px; font-family: ui-monospace, SFMono-Regular, Menlo, monospace; }
.m-get { color: #1d4ed8; }
.m-post { color: #15803d; }
.m-put { color: #b45309; }
.m-delete { color: #b91c1c; }
.m-patch { color: #6d28d9; }
.path { flex: 1; min-width: 0; word-break: break-all; font-family: ui-monospace, SFMono-Regular, Menlo, monospace; }
.status { font-weight: 600; font-size: 11px; padding: 1px 6px; border-radius: 3px; }
.status.s2xx { background: #dcfce7; color: #14532d; }
.status.s3xx { background: #dbeafe; color: #1e3a8a; }
.status.s4xx { background: #fef3c7; color: #78350f; }
.status.s5xx { background: #fee2e2; color: #7f1d1d; }
.status.unk { background: #e2e8f0; color: #334155; }
.call-body.raw-panes { display: grid; grid-template-columns: 1fr 1fr; gap: 10px; padding: 8px 10px 10px; }
@media (max-width: 900px) { .call-body.raw-panes { grid-template-columns: 1fr; } }
.pane { min-width: 0; }
.pane-label { font-size: 11px; font-weight: 600; text-transform: uppercase; letter-spacing: 0.06em; margin-bottom: 4px; }
.pane.req .pane-label { color: #1d4ed8; }
.pane.rsp .pane-label { color: #15803d; }
.raw { background: #0f172a; color: #e2e8f0; font-size: 12px; line-height: 1.45; max-height: 460px; overflow: auto;
  white-space: pre-wrap; word-break: break-word; margin: 0; padding: 10px 12px; border-radius: 4px;
  font-family: ui-monospace, SFMono-Regular, Menlo, "SF Mono", Consolas, monospace; }
.empty-calls { background: #fffbeb; border: 1px solid #fde68a; color: #78350f; border-radius: 6px;
  padding: 10px 12px; font-size: 13px; }
.empty-title { font-weight: 600; margin-bottom: 4px; }
.empty-hint { color: #92400e; }
.empty-list { margin: 6px 0 0; padding-left: 18px; }
.empty-calls code { background: #fef3c7; padding: 0 4px; border-radius: 3px; }
.diff-table { width: 100%; border-collapse: collapse; font-size: 12px; margin-top: 10px; }
.diff-table th, .diff-table td { padding: 6px 8px; border-bottom: 1px solid #e5e7eb; text-align: left; vertical-align: top; }
.diff-table tr.missing td { color: #6b7280; }
.issues { margin: 0; padding-left: 16px; }
.small { font-size: 12px; }
details.card > summary, .card.diff summary { cursor: pointer; }
.toolbar { display: flex; flex-wrap: wrap; gap: 8px; align-items: center; flex: 1; justify-content: flex-end; }
.search-input { flex: 1; min-width: 200px; padding: 6px 10px; font-size: 13px; border: 1px solid #d1d5db;
  border-radius: 6px; outline: none; }
.search-input:focus { border-color: #2563eb; box-shadow: 0 0 0 3px rgba(37, 99, 235, 0.2); }
.filter-btns { display: flex; gap: 4px; }
.filter-btn { font-size: 12px; padding: 4px 10px; border: 1px solid #d1d5db; border-radius: 6px; background: #fff;
  color: #1d2129; cursor: pointer; }
.filter-btn:hover { background: #f3f4f6; }
.filter-btn.active { background: #1d4ed8; border-color: #1d4ed8; color: #fff; }
.hidden { display: none !important; }
/* A module group off screen is skipped whole: a filter or a search that
   changes hundreds of its tests costs nothing until it is scrolled to.
   Test blocks are skipped one by one too: a filter that widens the groups
   in view would otherwise lay out every test of each, a thousand or more. */
details.test { content-visibility: auto; contain-intrinsic-size: auto 38px; }
.module { content-visibility: auto; contain-intrinsic-size: auto 600px; }
details.call:not([open]) > .call-body { display: none; }
/* Chromium walks the whole page once more in a frame where an element with
   a counter appears (summary has the list-item one by default) or one with
   style containment goes (a closed block's content is content-visibility:
   hidden by default). Summaries count nothing here and closed content is
   not displayed, so only hiding test blocks costs such a walk, once per
   frame, where showing and hiding each cost one per kind of block. */
summary { counter-increment: none; }
details.test:not([open])::details-content, details.call:not([open])::details-content { display: none; }
.path, .test-name, .diff-table td > code { display: -webkit-box; -webkit-box-orient: vertical;
  -webkit-line-clamp: 3; line-clamp: 3; overflow: hidden; }
/* The diff table's rows as grid rows of fixed columns: a row lays out
   without measuring the others, and rows off screen are not laid out. */
.diff-table, .diff-table thead, .diff-table tbody { display: block; }
.diff-table tr { display: grid; grid-template-columns: 80px minmax(0, 1fr) 64px minmax(0, 45%); }
.diff-table tbody tr { content-visibility: auto; contain-intrinsic-size: auto 42px; }
.diff-table td[colspan="2"] { grid-column: span 2; }
.diff-table td { overflow-wrap: anywhere; word-break: break-all; }
/* Rows waiting to be moved into view after the card first opens. */
.diff-table tbody.held { display: none; }
)CSS";

// A test shows when both the button filter and the search text accept it, and a module hides once
// none of its tests show. The query is lowercased because data-search was written in lowercase.
// The fail filter takes failed and error together, as the toolbar's count does, and unknown tests
// appear under "all" alone. moveRows counts child nodes, which equals rows because append_diff
// writes no whitespace between them. With 1000 diff rows, the click moves 100 and three later
// frames move 300 each, after which the emptied body is removed. On that click diff.open is still
// false, since the handler runs before the toggle.
const std::string_view JS = R"JS(
(function () {
  var search = document.getElementById('search-input');
  var buttons = Array.prototype.slice.call(document.querySelectorAll('.filter-btn'));
  var filter = 'all';
  // Read once: the attributes never change, and a pass over thousands of
  // tests must touch the DOM only where a block's state changes. Reading
  // them walks the whole page; the page is complete without it, so it waits
  // until after the load event, or until a filter needs it first.
  var groups = null, tests = null;
  function collect() {
    if (tests) return;
    groups = Array.prototype.map.call(document.querySelectorAll('.module'), function (m) {
      return { el: m, shown: 0, hidden: false };
    });
    var groupOf = new Map(groups.map(function (g, i) { return [g.el, i]; }));
    tests = Array.prototype.map.call(document.querySelectorAll('details.test'), function (t) {
      var m = t.parentElement ? t.parentElement.closest('.module') : null;
      return {
        el: t,
        outcome: t.getAttribute('data-outcome') || '',
        text: t.getAttribute('data-search') || '',
        group: m && groupOf.has(m) ? groupOf.get(m) : -1,
        hidden: false
      };
    });
  }
  window.addEventListener('load', function () { setTimeout(collect, 0); });

  function outcomeMatches(outcome) {
    if (filter === 'fail') return outcome === 'failed' || outcome === 'error';
    if (filter === 'pass') return outcome === 'passed';
    if (filter === 'skip') return outcome === 'skipped';
    return true;
  }

  function apply() {
    collect();
    var query = search ? search.value.trim().toLowerCase() : '';
    var i, g;
    for (i = 0; i < groups.length; i++) groups[i].shown = 0;
    for (i = 0; i < tests.length; i++) {
      var t = tests[i];
      var shown = outcomeMatches(t.outcome) && (!query || t.text.indexOf(query) !== -1);
      if (t.hidden === shown) {
        t.hidden = !shown;
        t.el.classList.toggle('hidden', !shown);
      }
      if (shown && t.group >= 0) groups[t.group].shown++;
    }
    for (i = 0; i < groups.length; i++) {
      g = groups[i];
      if (g.hidden !== (g.shown === 0)) {
        g.hidden = g.shown === 0;
        g.el.classList.toggle('hidden', g.hidden);
      }
    }
  }

  // The diff table can hold thousands of rows; styling them all would take
  // the first frame after the card opens. On the first opening click a body
  // holding the first hundred rows goes before the written one, which stays
  // out of the rendering while its rows move over in order, a batch per
  // frame, and is dropped once empty. Until then, and after, the table is as
  // written.
  var diff = document.querySelector('.card.diff details');
  var writtenRows = diff ? diff.querySelector('.diff-table tbody') : null;
  var FIRST_ROWS = 100, ROWS_PER_FRAME = 300;
  function moveRows(to, count) {
    var part = document.createDocumentFragment();
    for (var n = 0; n < count && writtenRows.firstChild; n++) part.appendChild(writtenRows.firstChild);
    to.appendChild(part);
  }
  if (writtenRows && writtenRows.children.length > FIRST_ROWS) {
    diff.querySelector('summary').addEventListener('click', function hold() {
      if (diff.open) return;
      this.removeEventListener('click', hold);
      var shown = document.createElement('tbody');
      moveRows(shown, FIRST_ROWS);
      writtenRows.classList.add('held');
      writtenRows.parentNode.insertBefore(shown, writtenRows);
      var more = function () {
        moveRows(shown, ROWS_PER_FRAME);
        if (writtenRows.firstChild) requestAnimationFrame(more);
        else writtenRows.remove();
      };
      // The frame that shows the opened card draws the first rows only.
      requestAnimationFrame(function () { requestAnimationFrame(more); });
    });
  }

  buttons.forEach(function (b) {
    b.addEventListener('click', function () {
      buttons.forEach(function (o) { o.classList.remove('active'); });
      b.classList.add('active');
      filter = b.getAttribute('data-filter') || 'all';
      apply();
    });
  });

  if (search) {
    search.addEventListener('input', apply);
    document.addEventListener('keydown', function (e) {
      if (e.key === '/' && document.activeElement !== search) {
        e.preventDefault();
        search.focus();
        search.select();
      }
    });
  }
})();
)JS";

namespace {

// Ties the outcome text found in the report data to how it looks and where it sorts. The views
// point at string literals, so they stay valid for the whole run and can be handed out without
// copying.
struct OutcomeRow {
  // outcome is the lookup key and is compared exactly, case included. css_class has to match a
  // class of the stylesheet, where it picks the colour of the icon; the summary's bar and chips
  // use the same four names.
  std::string_view outcome, icon, css_class;
  // Smaller sorts earlier, so trouble comes first. The value 3 is left out of the table because
  // outcome_rank gives it to "unknown".
  int rank;
};

// Together with outcome_rank the full order is error 0, failed 1, skipped 2, unknown 3, passed 4
// and any other text 99. render_summary dereferences the icon of these four outcomes without a
// check, so none of the rows may be dropped. A new outcome would also need its colour in the
// stylesheet, a segment and a chip in render_summary, and a place in the script's filters.
// pick_outcome keeps a separate priority table, which has to be changed alongside this one.
constexpr std::array<OutcomeRow, 4> OUTCOMES = {{
    {"passed", "\u2713", "pass", 4},
    {"failed", "\u2717", "fail", 1},
    {"error", "\u26a0", "err", 0},
    {"skipped", "\u2013", "skip", 2},
}};

// Scans the table in order, which is cheap at four rows. The pointer returned leads into the
// constant table, so callers may keep it, and the three lookups below test it for null.
const OutcomeRow* row_of(std::string_view outcome) {
  for (const OutcomeRow& r : OUTCOMES)
    if (r.outcome == outcome) return &r;
  // "unknown" ends up here as well, because it has no row. That is how a test made from its calls
  // alone gets the fallback look.
  return nullptr;
}

}  // namespace

// Leaves the choice of a fallback to the caller: append_test shows "?" when there is no value,
// whereas render_summary asks just for outcomes that have a row.
std::optional<std::string_view> outcome_icon(std::string_view outcome) {
  const OutcomeRow* r = row_of(outcome);
  // The explicit optional gives both arms of the conditional a common type. A bare string_view and
  // nullopt have none, and the line would not compile.
  return r ? std::optional<std::string_view>(r->icon) : std::nullopt;
}

// Works as outcome_icon does, for the class name. append_test falls back to "unk", so an outcome
// outside the table still gets a valid class.
std::optional<std::string_view> outcome_class(std::string_view outcome) {
  const OutcomeRow* r = row_of(outcome);
  return r ? std::optional<std::string_view>(r->css_class) : std::nullopt;
}

// Sort key for tests and modules, used both when the report data is ordered and when append_tests
// groups it. Callers compare the numbers and rely on smaller meaning more urgent, so a skipped
// test (2) stands before a passed one (4).
int outcome_rank(std::string_view outcome) {
  // Has to come before the table lookup: without a row, "unknown" would fall through to 99 and
  // sort behind the passed tests.
  if (outcome == "unknown") return 3;
  const OutcomeRow* r = row_of(outcome);
  // 99 is larger than every rank above, so unfamiliar outcomes go last. append_tests starts its
  // best rank at the same number, which keeps a group of such tests at 99.
  return r ? r->rank : 99;
}

}  // namespace velkin::pagewright
