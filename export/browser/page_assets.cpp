/*
 * Holds the styles, markup and scripts of the archive's pages as constant text. The pieces depend
 * on each other by name: the folder script finds the viewer's elements by id and reads pictures,
 * names and facts from the cards, so an id, class or data attribute changes in all places
 * together. A click on a card or a fragment in the address leads to show, which fills the dialog,
 * then sizes the picture and restarts a running blink. The catalogue script parses rows out of the
 * page's plain text, then filters, sorts and draws them in batches; it relies on one row a line
 * and a fixed order of cells.
 */
#include "export/browser/page_assets.h"

namespace pelkar::exporter {

// Dim and warm, so that a page read at the telescope keeps the eyes dark. Words break only
// where they are longer than their line; facts stack under their names on a narrow card.
const std::string_view FolderStyle =
    R"css(:root{color-scheme:dark;--bg:#0b0a09;--card:#151311;--line:#2e2823;--text:#cbbcab;--dim:#8f8275;--link:#e39a78}
*{box-sizing:border-box}
body{margin:0;padding:1rem;background:var(--bg);color:var(--text);font:15px/1.45 system-ui,sans-serif}
a{color:var(--link)}
a:focus-visible,button:focus-visible,input:focus-visible,select:focus-visible{outline:2px solid var(--link);outline-offset:2px}
header{display:flex;flex-wrap:wrap;align-items:flex-end;gap:.5rem 1rem}
header>div{flex:1 1 16rem;min-width:0}
.trail{display:flex;flex-wrap:wrap;gap:0 .4rem;color:var(--dim);overflow-wrap:anywhere}
h1{font-size:1.3rem;margin:.2rem 0;overflow-wrap:anywhere}
.sum{margin:0;color:var(--dim)}
.tools{display:flex;flex-wrap:wrap;gap:.5rem;align-items:center}
.folders,.grid{list-style:none;padding:0;margin:1rem 0;display:grid;gap:.75rem}
.folders{grid-template-columns:repeat(auto-fill,minmax(min(100%,19rem),1fr))}
.folders a{display:grid;grid-template-columns:6rem minmax(0,1fr);gap:.6rem;align-items:start;height:100%;padding:.5rem;background:var(--card);border:1px solid var(--line);border-radius:6px;text-decoration:none}
.folders img,.folders .none{display:block;width:6rem;height:auto;background:#000}
.folders .none{aspect-ratio:1;font-size:.8em}
.folders b{display:block;overflow-wrap:anywhere}
.folders span span{display:block;color:var(--dim);font-size:.9em;overflow-wrap:break-word}
.grid{grid-template-columns:repeat(auto-fill,minmax(min(100%,12.5rem),1fr))}
@media (max-width:520px){.grid{grid-template-columns:repeat(2,minmax(0,1fr))}}
.image{min-width:0;background:var(--card);border:1px solid var(--line);border-radius:6px;padding:.5rem;container-type:inline-size}
.thumb{display:block}
.thumb img{display:block;width:100%;height:auto;background:#000}
.none{display:flex;align-items:center;justify-content:center;aspect-ratio:1;background:#000;color:var(--dim);text-align:center}
.image h2{font-size:1rem;margin:.4rem 0 .2rem;overflow-wrap:anywhere}
dl{margin:0;display:grid;grid-template-columns:max-content minmax(0,1fr);gap:0 .6rem;font-size:.9em}
dt{color:var(--dim);white-space:nowrap;align-self:start}
dd{margin:0;min-width:0;overflow-wrap:break-word}
@container (max-width:16rem){dl{grid-template-columns:minmax(0,1fr)}dd{margin-bottom:.2rem}}
.files{margin:.3rem 0 0}
body.dense .grid{grid-template-columns:repeat(auto-fill,minmax(6.5rem,1fr));gap:.3rem}
@media (max-width:520px){body.dense .grid{grid-template-columns:repeat(4,minmax(0,1fr))}}
body.dense .image{padding:0;border:0;background:none}
body.dense .image>:not(.thumb):not(.none){display:none}
.pages{display:flex;flex-wrap:wrap;align-items:center;gap:.25rem .4rem;margin:1rem 0;color:var(--dim)}
.pages a,.pages span{padding:.35rem .3rem;min-width:1.6rem;text-align:center;white-space:nowrap}
.pages [aria-current]{color:var(--text);font-weight:600}
button{font:inherit;color:var(--text);background:var(--card);border:1px solid var(--line);border-radius:6px;padding:.4rem .6rem;min-height:2.75rem;min-width:2.5rem;cursor:pointer;white-space:nowrap}
button:disabled{opacity:.35;cursor:default}
button[aria-pressed=true]{border-color:var(--link);color:var(--link)}
dialog{margin:0;padding:0;border:0;width:100%;height:100%;max-width:none;max-height:none;background:var(--bg);color:var(--text);overscroll-behavior:none;touch-action:pan-y pinch-zoom}
dialog::backdrop{background:#000}
dialog[open]{display:grid;grid-template-columns:minmax(0,1fr);grid-template-rows:auto minmax(0,1fr) auto}
.bar{grid-column:1/-1;display:flex;flex-wrap:wrap;align-items:center;gap:.4rem;padding:.4rem;border-bottom:1px solid var(--line)}
.bar h2{flex:1 1 12rem;min-width:0;margin:0 .2rem;font-size:1rem;overflow-wrap:anywhere}
.controls{display:flex;flex-wrap:nowrap;align-items:center;gap:.25rem;margin-left:auto}
.count{min-width:4.5em;text-align:center;white-space:nowrap;font-size:.9em}
@media (max-width:520px){.label{display:none}}
.stage{display:flex;overflow:auto;min-height:0;padding:.5rem;overscroll-behavior:none;touch-action:pan-y pinch-zoom}
.stage.pans{touch-action:auto}
.frame{margin:auto;display:grid}
.frame img{grid-area:1/1;align-self:start;justify-self:start;max-width:none;image-rendering:pixelated;background:#000}
.facts{overflow:auto;max-height:40vh;padding:.75rem;border-top:1px solid var(--line)}
.facts p{margin:.3rem 0}
#v-status:empty{display:none}
#v-status{color:var(--link)}
@media (min-width:800px){dialog[open]{grid-template-columns:minmax(0,1fr) 19rem;grid-template-rows:auto minmax(0,1fr)}.facts{max-height:none;border-top:0;border-left:1px solid var(--line)}}
)css";

// The dialog stays closed and its fields empty until the script's show fills them. The two images
// share one grid cell, so v-other lies exactly over v-img when blinking; it is hidden otherwise.
// The arrow and close buttons carry an aria-label because the style hides their words on narrow
// screens. v-zoom tells the scale that place chose: with room for 800 by 600 CSS pixels and two
// screen pixels to each, a 192 by 191 picture fits min(1600/192, 1200/191) = 6.28 times, cut to 6,
// and is laid out 192 x 6 / 2 = 576 CSS pixels wide.
const std::string_view ViewerMarkup =
    "<dialog id=\"viewer\" aria-labelledby=\"v-name\">\n"
    "<div class=\"bar\"><h2 id=\"v-name\"></h2><div class=\"controls\">"
    "<button type=\"button\" id=\"v-prev\" aria-label=\"Previous image\">&#8592;"
    "<span class=\"label\"> Previous</span></button>"
    "<span id=\"v-count\" class=\"count\"></span>"
    "<button type=\"button\" id=\"v-next\" aria-label=\"Next image\">"
    "<span class=\"label\">Next </span>&#8594;</button>"
    "<button type=\"button\" id=\"v-out\" aria-label=\"Zoom out\" title=\"Zoom out (-)\">"
    "&minus;</button>"
    "<button type=\"button\" id=\"v-in\" aria-label=\"Zoom in\" title=\"Zoom in (+)\">+</button>"
    "<button type=\"button\" id=\"v-blink\" aria-pressed=\"false\" "
    "title=\"Blink with the image before (b)\">Blink</button>"
    "<button type=\"button\" id=\"v-close\" aria-label=\"Back to the grid\">&#215;"
    "<span class=\"label\"> Close</span></button></div></div>\n"
    "<div class=\"stage\"><div class=\"frame\"><img id=\"v-img\" alt=\"\">"
    "<img id=\"v-other\" alt=\"\" hidden></div></div>\n"
    "<div class=\"facts\"><p id=\"v-status\" role=\"status\"></p><div id=\"v-card\"></div>"
    "<p id=\"v-zoom\"></p></div>\n"
    "</dialog>\n";

// The cards stay the page; the script only reads them. The address (the fragment) says which
// frame the viewer shows: opening it from the grid adds it to the history (so that Back
// closes the viewer), moving replaces it, closing takes it away; set as history entries, not
// by navigating to the fragment, which would scroll the page and take the focus.
const std::string_view FolderScript = R"js((() => {
  const $ = id => document.getElementById(id);
  const dense = $('dense');
  if (dense) {
    const key = 'pelkar-export.dense';
    const set = on => { document.body.classList.toggle('dense', on); dense.setAttribute('aria-pressed', String(on)); };
    let stored = null;
    try { stored = localStorage.getItem(key); } catch (e) {}
    set(stored === '1');
    dense.hidden = false;
    dense.addEventListener('click', () => {
      const on = !document.body.classList.contains('dense');
      set(on);
      try { localStorage.setItem(key, on ? '1' : '0'); } catch (e) {}
    });
  }
  const grid = document.querySelector('ul.grid');
  const viewer = $('viewer');
  if (!grid || !viewer || !viewer.showModal) return;
  const cards = Array.from(grid.querySelectorAll('li.image')).filter(c => c.querySelector('a.thumb'));
  if (!cards.length) return;
  const byId = new Map(cards.map((c, k) => [c.id, k]));
  const img = $('v-img'), other = $('v-other'), stage = viewer.querySelector('.stage');
  const data = grid.dataset;
  const pictureOf = k => cards[k].querySelector('a.thumb').getAttribute('href');
  const nameOf = k => cards[k].querySelector('h2').textContent;
  const address = k => '#' + encodeURIComponent(cards[k].id);
  let at = -1, zoom = 0, pushed = false, blinking = null;

  const ratio = () => window.devicePixelRatio || 1;
  const sizeOf = p => [p.naturalWidth || +p.dataset.w || 0, p.naturalHeight || +p.dataset.h || 0];
  function fitting(w, h) {
    const s = getComputedStyle(stage);
    const room = [stage.clientWidth - parseFloat(s.paddingLeft) - parseFloat(s.paddingRight),
                  stage.clientHeight - parseFloat(s.paddingTop) - parseFloat(s.paddingBottom)];
    return Math.max(1, Math.floor(Math.min(room[0] * ratio() / w, room[1] * ratio() / h)));
  }
  // Each picture at a whole number of screen pixels a pixel: the zoom chosen, or the largest
  // that fits.
  function place() {
    const [w, h] = sizeOf(img);
    if (!w || !h || !viewer.open) return;
    const z = zoom || fitting(w, h);
    for (const p of [img, other]) {
      const [pw, ph] = p === img ? [w, h] : sizeOf(p);
      if (!pw || !ph) continue;
      p.style.width = pw * z / ratio() + 'px';
      p.style.height = ph * z / ratio() + 'px';
    }
    viewer.dataset.zoom = z;
    // A finger swipes the picture on while it fits; once larger, it moves the picture.
    stage.classList.toggle('pans', stage.scrollWidth > stage.clientWidth + 1);
    $('v-zoom').textContent = 'Each pixel ' + z + ' screen pixels wide' +
        (zoom ? '' : ', the most that fits') + '; the picture ' + w + ' \u00d7 ' + h + ' pixels';
  }
  function rezoom(step) {
    zoom = step ? Math.max(1, (+viewer.dataset.zoom || 1) + step) : 0;
    place();
  }

  // The blink comparator: the picture before this one (the page before's last at the first)
  // over this one, shown and hidden by turns.
  function before(k) {
    if (k > 0) return { src: pictureOf(k - 1), name: nameOf(k - 1) };
    return data.prevPicture ? { src: data.prevPicture, name: data.prevName } : null;
  }
  function blink(on) {
    clearInterval(blinking);
    blinking = null;
    other.hidden = true;
    other.removeAttribute('src');
    delete viewer.dataset.shown;
    $('v-blink').setAttribute('aria-pressed', 'false');
    $('v-status').textContent = '';
    if (!on || at < 0) return;
    const pair = before(at);
    if (!pair) { $('v-status').textContent = 'No image before this one to blink with'; return; }
    const mine = { src: pictureOf(at), name: nameOf(at) };
    let up = false;
    const flip = () => {
      up = !up;
      other.style.visibility = up ? 'visible' : 'hidden';
      const shown = up ? pair : mine;
      viewer.dataset.shown = shown.src;
      $('v-status').textContent = 'Blinking with ' + pair.name + ': ' + shown.name;
    };
    other.style.visibility = 'hidden';
    other.src = pair.src;
    other.hidden = false;
    $('v-blink').setAttribute('aria-pressed', 'true');
    blinking = setInterval(flip, 500);
    other.decode().catch(() => {}).then(() => { if (blinking) place(); });
    flip();
  }

  function show(k) {
    if (k === at && viewer.open) return;
    const again = blinking !== null;
    at = k;
    const thumb = cards[k].querySelector('a.thumb img');
    img.dataset.w = thumb.getAttribute('width') || '';
    img.dataset.h = thumb.getAttribute('height') || '';
    img.style.width = img.style.height = '';
    img.src = pictureOf(k);
    img.alt = $('v-name').textContent = nameOf(k);
    $('v-count').textContent = (k + 1) + ' / ' + cards.length;
    const parts = [cards[k].querySelector('dl'), cards[k].querySelector('.files')].filter(Boolean);
    $('v-card').replaceChildren(...parts.map(p => p.cloneNode(true)));
    $('v-prev').disabled = k === 0 && !data.prev;
    $('v-next').disabled = k === cards.length - 1 && !data.next;
    viewer.dataset.at = k;
    if (!viewer.open) viewer.showModal();
    place();
    blink(again);
  }
  // Moving within the viewer: the address follows; past the page's ends, to the page before
  // or after.
  function go(k, elsewhere) {
    if (k < 0 || k >= cards.length || elsewhere) {
      const url = elsewhere || (k < 0 ? data.prev : data.next);
      if (url) location.replace(url);
      return;
    }
    show(k);
    history.replaceState(history.state, '', address(k));
  }
  function fromAddress() {
    let id = null;
    try { id = decodeURIComponent(location.hash.slice(1)); } catch (e) {}
    if (byId.has(id)) {
      const opening = !viewer.open;
      show(byId.get(id));
      if (opening) $('v-close').focus();
    } else if (viewer.open) {
      pushed = false;
      viewer.close();
    }
  }

  grid.addEventListener('click', e => {
    const link = e.target.closest('a.thumb');
    if (!link || e.button || e.ctrlKey || e.metaKey || e.shiftKey || e.altKey) return;
    const k = cards.indexOf(link.closest('li.image'));
    if (k < 0) return;
    e.preventDefault();
    show(k);
    $('v-close').focus();
    pushed = true;
    history.pushState(history.state, '', address(k));
  });
  $('v-prev').addEventListener('click', () => go(at - 1));
  $('v-next').addEventListener('click', () => go(at + 1));
  $('v-out').addEventListener('click', () => rezoom(-1));
  $('v-in').addEventListener('click', () => rezoom(1));
  $('v-blink').addEventListener('click', () => blink(!blinking));
  $('v-close').addEventListener('click', () => viewer.close());
  img.addEventListener('load', place);
  addEventListener('resize', place);
  addEventListener('hashchange', fromAddress);
  addEventListener('popstate', fromAddress);
  document.addEventListener('keydown', e => {
    if (!viewer.open || e.ctrlKey || e.metaKey || e.altKey) return;
    const last = cards.length - 1;
    const act = {
      ArrowLeft: () => go(at - 1), ArrowRight: () => go(at + 1),
      Home: () => go(0, data.first), End: () => go(last, data.last),
      '+': () => rezoom(1), '=': () => rezoom(1), '-': () => rezoom(-1), '0': () => rezoom(0),
      b: () => blink(!blinking), B: () => blink(!blinking),
    }[e.key];
    if (!act) return;
    act();
    e.preventDefault();
  });
  // A swipe of one finger across the picture moves on (the browser's own horizontal gestures
  // are off there), unless the picture is larger than the screen (the finger moves it) or the
  // page is pinched larger.
  let touch = null;
  stage.addEventListener('touchstart', e => {
    const t = e.touches[0];
    touch = e.touches.length === 1 ? { x: t.clientX, y: t.clientY } : null;
  }, { passive: true });
  stage.addEventListener('touchmove', e => { if (e.touches.length > 1) touch = null; }, { passive: true });
  stage.addEventListener('touchcancel', () => { touch = null; }, { passive: true });
  stage.addEventListener('touchend', e => {
    const start = touch, t = e.changedTouches[0];
    touch = null;
    if (!start || !t || e.touches.length) return;
    const dx = t.clientX - start.x, dy = t.clientY - start.y;
    const pinched = window.visualViewport && visualViewport.scale > 1.01;
    const pans = stage.scrollWidth > stage.clientWidth + 1;
    if (pinched || pans || Math.abs(dx) < 40 || Math.abs(dx) < 1.5 * Math.abs(dy)) return;
    go(dx < 0 ? at + 1 : at - 1);
  }, { passive: true });
  viewer.addEventListener('close', () => {
    blink(false);
    img.removeAttribute('src');
    if (at >= 0) cards[at].querySelector('a.thumb').focus();
    // Closed here (Escape, the button): the address loses the frame, as Back would take it.
    let id = null;
    try { id = decodeURIComponent(location.hash.slice(1)); } catch (e) {}
    if (!byId.has(id)) return;
    if (pushed) history.back(); else history.replaceState(history.state, '', location.pathname + location.search);
    pushed = false;
  });
  // Opened at a frame's address: the viewer on it (Back goes where the reader came from).
  fromAddress();
})();
)js";

// The colours are variables that FolderStyle defines on :root, so a page needs that style as well.
// The sticky headings need a background of their own, or the rows would show through as they
// scroll beneath. The sort arrows are drawn from aria-sort, which the script removes from all
// headings before it sets it on one, so the arrow and what a screen reader hears can't differ. The
// heading buttons undo the minimum height, border and background that FolderStyle gives every
// button. The .more line takes no room once the script empties it, when all matching rows are
// drawn.
const std::string_view CatalogueStyle =
    R"css(.filters{display:flex;flex-wrap:wrap;gap:.5rem 1rem;align-items:end;margin:1rem 0}
.filters label{display:flex;flex-direction:column;gap:.15rem;color:var(--dim);font-size:.9em}
.filters input,.filters select{font:inherit;color:var(--text);background:var(--card);border:1px solid var(--line);border-radius:6px;padding:.35rem .5rem;min-height:2.5rem}
.filters input[type=number]{width:6.5em}
#shown{color:var(--dim);padding-bottom:.5rem}
.table{overflow-x:auto}
table{border-collapse:collapse;font-size:.9em;min-width:100%}
th,td{text-align:left;padding:.3rem .6rem;border-bottom:1px solid var(--line);white-space:nowrap}
th{position:sticky;top:0;background:var(--bg);color:var(--dim);font-weight:600}
th button{min-height:0;padding:.2rem .4rem;border:0;background:none;color:inherit;font-weight:inherit}
th[aria-sort] button{color:var(--text)}
th[aria-sort=ascending] button::after{content:" \2191"}
th[aria-sort=descending] button::after{content:" \2193"}
td.n{text-align:right}
tbody tr:hover{background:var(--card)}
.more{color:var(--dim)}
.more:empty{display:none}
)css";

// The rows stay the page's text (a table with scripts off); the script reads their facts from
// that text once and shows the rows that the filters let through, sorted, a batch at a time
// as the reader scrolls, so that an archive of any size answers at once.
const std::string_view CatalogueScript = R"js((() => {
  const plain = document.getElementById('plain'), form = document.getElementById('filters');
  const holder = document.getElementById('table');
  if (!plain || !form || !holder) return;
  const source = plain.textContent;
  const open = source.indexOf('<tbody>\n'), close = source.lastIndexOf('</tbody>');
  if (open < 0 || close < open) return;
  const table = document.createElement('table');
  table.className = 'catalogue';
  table.innerHTML = source.slice(0, source.indexOf('<tbody>')).replace(/^[^<]*<table[^>]*>/, '');
  const body = table.appendChild(document.createElement('tbody'));
  holder.append(table);
  const entities = { amp: '&', lt: '<', gt: '>', quot: '"', '#39': "'", times: '\u00d7' };
  const text = cell => cell.slice(cell.indexOf('>') + 1).replace(/<[^>]*>/g, '')
      .replace(/&(amp|lt|gt|quot|#39|times);/g, (_, name) => entities[name]);
  const squeeze = t => t.toLowerCase().replace(/\s+/g, '');
  // One line of the text a row: its cells after '<td', its exposure and size in the row's data.
  const facts = source.slice(open + 8, close).split('\n').filter(Boolean).map((html, place) => {
    const cells = html.split('<td'), e = /data-e="(\d+)"/.exec(cells[0]), p = /data-p="(\d+)"/.exec(cells[0]);
    const object = text(cells[5]);
    return {
      html, place, name: text(cells[1]), folder: text(cells[2]), date: text(cells[3]),
      type: text(cells[4]), object, objectKey: squeeze(object),
      exposure: e ? +e[1] / 100 : null, size: p ? +p[1] : null,
    };
  });
  const field = id => document.getElementById(id);
  const distinct = key => Array.from(new Set(facts.map(f => f[key]).filter(Boolean))).sort();
  const types = field('f-type');
  for (const t of distinct('type')) types.add(new Option(t, t));
  const objects = field('objects');
  for (const o of distinct('object').slice(0, 2000)) objects.append(new Option(o));
  form.hidden = false;

  const Batch = 400;
  let order = facts, shown = [], drawn = 0;
  const more = document.createElement('p');
  more.className = 'more';
  holder.after(more);
  function draw(count) {
    const next = shown.slice(drawn, drawn + count);
    body.insertAdjacentHTML('beforeend', next.map(f => f.html).join('\n'));
    drawn += next.length;
    more.textContent = drawn < shown.length ? 'Showing ' + drawn + ' of ' + shown.length + '; more as you scroll' : '';
  }
  function filter() {
    const type = types.value, object = squeeze(field('f-object').value);
    const from = field('f-from').value, to = field('f-to').value;
    const low = field('f-min').value === '' ? null : +field('f-min').value;
    const high = field('f-max').value === '' ? null : +field('f-max').value;
    shown = order.filter(f => {
      const day = f.date.slice(0, 10);
      return (!type || f.type === type) && (!object || f.objectKey.includes(object)) &&
             (!from || (day && day >= from)) && (!to || (day && day <= to)) &&
             (low === null || (f.exposure !== null && f.exposure >= low)) &&
             (high === null || (f.exposure !== null && f.exposure <= high));
    });
    body.replaceChildren();
    drawn = 0;
    draw(Batch);
    fill();
    field('shown').textContent = shown.length === facts.length ? 'All ' + facts.length + ' images'
        : shown.length + ' of ' + facts.length + ' images';
    table.dataset.shown = shown.length;
  }
  // More rows while the end of those drawn is near the screen.
  function fill() {
    while (drawn < shown.length && more.getBoundingClientRect().top < innerHeight + 800) draw(Batch);
  }
  new IntersectionObserver(fill, { rootMargin: '800px' }).observe(more);
  addEventListener('resize', fill);
  form.addEventListener('input', filter);
  form.addEventListener('submit', e => e.preventDefault());
  form.addEventListener('reset', () => setTimeout(filter));

  const collator = new Intl.Collator(undefined, { numeric: true, sensitivity: 'base' });
  const keys = ['name', 'folder', 'date', 'type', 'object', 'exposure', 'size'];
  const heads = Array.from(table.tHead.rows[0].cells);
  heads.forEach((th, k) => {
    const button = document.createElement('button');
    button.type = 'button';
    button.textContent = th.textContent;
    th.replaceChildren(button);
    button.addEventListener('click', () => {
      const down = th.getAttribute('aria-sort') === 'ascending';
      for (const other of heads) other.removeAttribute('aria-sort');
      th.setAttribute('aria-sort', down ? 'descending' : 'ascending');
      const key = keys[k], sign = down ? -1 : 1;
      const none = v => v === null || v === '';
      order = facts.slice().sort((a, b) => {
        const x = a[key], y = b[key];
        if (none(x) || none(y)) return none(x) - none(y) || a.place - b.place;  // none last
        const c = x === y ? 0 : typeof x === 'number' ? (x < y ? -1 : 1) : collator.compare(x, y);
        return sign * c || a.place - b.place;
      });
      filter();
    });
  });
  filter();
})();
)js";

}  // namespace pelkar::exporter
