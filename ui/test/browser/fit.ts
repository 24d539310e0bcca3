// What fits: run in the page by chromium and by WebKitGTK alike, so both measure one way.

export interface Cut {
  row: number;
  cell: number;
  what: string;
  /** How far it sticks out, in CSS pixels. */
  by: number;
}

/**
 * Every text of the page outside the recordings table that its box cuts (a one-line text with an
 * ellipsis, or one that runs out of a fixed box), with the texts that may be cut because they can
 * be read whole elsewhere.
 */
export function pageCuts(): Cut[] {
  const found: Cut[] = [];
  for (const e of document.querySelectorAll<HTMLElement>('.pill, .btn, .ptime, .facts, .section-head, .strip-text, .nav-item, .card-elapsed')) {
    if (e.offsetParent === null) continue;
    const by = Math.max(e.scrollWidth - e.clientWidth, e.scrollHeight - e.clientHeight);
    if (by > 0.01) found.push({ row: -1, cell: -1, what: `${e.tagName.toLowerCase()}.${e.className} "${e.textContent}"`, by });
  }
  return found;
}

/**
 * The widest text each number column may have to show, tried in a cell of that column as laid
 * out now: every day of a leap year in both date forms with the widest times, the longest
 * durations and sizes. Each that does not fit is returned with its shortfall.
 */
export function widestCuts(): Cut[] {
  const row = document.querySelector('tr[data-status]');
  if (!row) return [{ row: -1, cell: -1, what: 'no row', by: 0 }];
  const format = (o: Intl.DateTimeFormatOptions) => new Intl.DateTimeFormat(undefined, o);
  const thisYear = format({ weekday: 'short', month: 'short', day: 'numeric' });
  const otherYear = format({ month: 'short', day: 'numeric', year: 'numeric' });
  const time = format({ hour: 'numeric', minute: '2-digit' });
  const days = ['Today', 'Yesterday', 'Tomorrow'];
  for (let d = 0; d < 366; d++) {
    const t = Date.UTC(2024, 0, 1, 17) + d * 864e5;
    days.push(thisYear.format(t), otherYear.format(t));
  }
  const times: string[] = [];
  for (let h = 0; h < 24; h++) for (const m of [0, 8, 58]) times.push(time.format(Date.UTC(2024, 0, 1, h, m)));
  // Widths add up: the widest days with the widest times stand for all.
  // Out of the flow, so that each new text lays out the probe alone: cheap, even in a slow engine.
  const outOfFlow = 'position: absolute; visibility: hidden; white-space: nowrap;';
  const probe = document.createElement('span');
  probe.style.cssText = outOfFlow;
  row.children[1]!.append(probe);
  const widestOf = (texts: string[]) =>
    texts
      .map((text) => {
        probe.textContent = text;
        return { text, width: probe.getBoundingClientRect().width };
      })
      .sort((a, b) => b.width - a.width)
      .slice(0, 4)
      .map((w) => w.text);
  const wideDays = widestOf(days);
  const wideTimes = widestOf(times);
  probe.remove();
  const columns: [number, string[][]][] = [
    [1, wideDays.flatMap((d) => wideTimes.map((t) => [d, t]))],
    [2, [['10:00:00'], ['99:59:59'], ['999:59:59'], ['59:59']]],
    [3, [['1000 KB'], ['1000 MB'], ['100.0 GB'], ['999.9 GB'], ['999.9 TB'], ['999 B']]],
  ];
  const found: Cut[] = [];
  for (const [index, texts] of columns) {
    const cell = row.children[index] as HTMLElement;
    const style = getComputedStyle(cell);
    const room = cell.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
    const probe = document.createElement('span');
    probe.className = 'day';
    probe.style.whiteSpace = 'nowrap';
    cell.append(probe);
    // A day and a time on lines of their own where the layout puts them so.
    const split = getComputedStyle(probe).display === 'block';
    probe.style.cssText = outOfFlow;
    let widest = { by: -Infinity, what: '' };
    for (const parts of texts) {
      for (const text of split ? parts : [parts.join(' ')]) {
        probe.textContent = text;
        const by = probe.getBoundingClientRect().width - room;
        if (by > widest.by) widest = { by, what: text };
      }
    }
    probe.remove();
    if (widest.by > 0.01) found.push({ row: 0, cell: index, what: widest.what, by: widest.by });
  }
  return found;
}

/** The transcript times that run out of their gutter into the line beside them. */
export function gutterCuts(): Cut[] {
  return [...document.querySelectorAll('.block')].flatMap((block, row) => {
    const time = block.querySelector('.time');
    const line = block.querySelector('.line');
    if (!time || !line) return [{ row, cell: 0, what: 'no time or line', by: 0 }];
    const by = time.getBoundingClientRect().right - line.getBoundingClientRect().left;
    return by > 0.01 ? [{ row, cell: 0, what: time.textContent ?? '', by }] : [];
  });
}

/**
 * The status cells whose contents take more than one line: two of its parts that share no height
 * stand on different lines. (Middles rounded to the pixel told a turning spinner, whose box grows
 * and shrinks about its middle, from the pill beside it now and then.)
 */
export function twoLines(): string[] {
  const apart = (a: DOMRect, b: DOMRect) => a.bottom <= b.top || b.bottom <= a.top;
  return [...document.querySelectorAll('.status-line')]
    .filter((l) => {
      const boxes = [...l.children].map((c) => c.getBoundingClientRect());
      return boxes.some((a, i) => boxes.slice(i + 1).some((b) => apart(a, b)));
    })
    .map((l) => l.textContent ?? '');
}

/**
 * Every element of the recordings table, down the whole list (its rows are drawn as the body
 * scrolls), that is wider than its box or sticks out of its cell; none is allowed, not even a
 * pixel. A title or a blocker text may end in an ellipsis: each can be read whole (tooltip, the
 * selected row). Self-contained: the browser runs it in the page.
 */
export async function listCuts(): Promise<Cut[]> {
  const table = document.querySelector('table.recordings');
  const body = document.querySelector<HTMLElement>('.page-body');
  if (!table || !body) return [{ row: -1, cell: -1, what: 'no table', by: 0 }];
  const found: Cut[] = [];
  const mayCut = (e: Element) => e.matches('.t, .name-line, .name-text, .blocker');
  const measure = () => {
    for (const tr of table.querySelectorAll('tr[data-status]')) {
      [...tr.children].forEach((cell, c) => {
        const box = cell.getBoundingClientRect();
        for (const e of [cell, ...cell.querySelectorAll('*')]) {
          if (!(e instanceof HTMLElement) || mayCut(e) || e.offsetParent === null) continue;
          const rect = e.getBoundingClientRect();
          const by = Math.max(e.scrollWidth - e.clientWidth, box.left - rect.left, rect.right - box.right);
          const what = `${e.tagName.toLowerCase()}.${e.className} "${e.textContent}"`;
          if (by > 0.01) found.push({ row: Number(tr.getAttribute('aria-rowindex') ?? -1), cell: c, what, by });
        }
      });
    }
  };
  const frame = () => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));
  body.scrollTop = 0;
  await frame();
  measure();
  // Until the body scrolls no further.
  for (let before = -1; body.scrollTop !== before; ) {
    before = body.scrollTop;
    body.scrollTop += body.clientHeight;
    await frame();
    measure();
  }
  body.scrollTop = 0;
  return found;
}
