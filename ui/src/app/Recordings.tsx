// Every recording of the catalogue with its state; search, open, reveal, skip and transcribe.

import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from 'preact/hooks';
import { bridge } from '../bridge/bridge';
import { dayAndTime, platformLabel, size, timeOfDay } from '../model/format';
import { lengthText, lossLine } from '../model/length';
import { lostBrief } from '../model/loss';
import { LoadNumbers } from '../model/root';
import {
  opens,
  rowReason,
  searchRows,
  statusCell,
  type Action,
  type ProcessingCell,
} from '../model/recordings';
import type { Gate } from '../model/setup';
import type { Cloud, RecordingView } from '../model/types';
import { fileManagerName, type Os } from '../runtime';
import { AttentionBanner } from './AttentionBanner';
import { CommandButton, type Successor } from './CommandButton';
import { Frame } from './Frame';
import { focusLost, folderOf, useAlive, useRefresh, useRevealFailure } from './hooks';
import { Magnifier } from './icons';
import { memo } from './memo';

interface Props {
  gate: Gate;
  cloud: Cloud;
  recordingsFolder: string;
  os: Os;
  clock: number;
  onFix: () => void;
  onOpen: (id: string) => void;
  /** The meeting whose page the user came back from: its row takes the focus. */
  returnTo?: string | null;
}

const refreshMs = 30000;

export function RecordingsPage({ gate, cloud, recordingsFolder, os, clock, onFix, onOpen, returnTo = null }: Props) {
  const [list, setList] = useState<RecordingView[] | null>(null);
  const [search, setSearch] = useState('');
  const [selected, setSelected] = useState<string | null>(returnTo);
  const [busy, setBusy] = useState<ReadonlySet<string>>(() => new Set());
  const alive = useAlive();
  // Answers may come back in any order; an older list never replaces a newer one.
  const numbers = useRef(new LoadNumbers());

  const load = useCallback(async () => {
    const n = numbers.current.issue('recordings');
    try {
      const view = await bridge.recordings();
      if (alive.current && numbers.current.accept('recordings', n)) setList(view.recordings);
    } catch {
      // The next refresh shows the true list.
    }
  }, []);

  useRefresh(load, {
    every: refreshMs,
    focus: true,
    event: () => bridge.onRecordingsChanged(() => void load()),
  });

  const act = useCallback(
    async (row: RecordingView, action: Action) => {
      const id = row.id;
      setBusy((prev) => new Set(prev).add(id));
      try {
        await (action === 'skip' ? bridge.skipProcessing(id) : bridge.transcribe(id));
      } catch {
        // Not shown; the list fetched below tells.
      }
      await load();
      if (alive.current) {
        setBusy((prev) => {
          const next = new Set(prev);
          next.delete(id);
          return next;
        });
      }
    },
    [load],
  );

  const shown = useMemo(() => (list ? searchRows(list, search) : []), [list, search]);
  const manager = fileManagerName(os);
  const [revealFailure, reveal] = useRevealFailure(manager);
  const revealFile = useCallback(
    (path: string) => reveal(bridge.reveal(path), `The file is in ${folderOf(path)}.`),
    [reveal],
  );

  const toolbar = (
    <>
      <label class="search">
        <Magnifier />
        <input
          type="search"
          placeholder="Search"
          aria-label="Search recordings"
          value={search}
          onInput={(e) => setSearch(e.currentTarget.value)}
        />
      </label>
      <button
        class="btn small"
        onClick={() =>
          reveal(bridge.revealRecordingsFolder(), `The recordings folder is ${recordingsFolder}.`)
        }
      >
        {`Show in ${manager}`}
      </button>
    </>
  );

  const body = useRef<HTMLDivElement>(null);
  return (
    <Frame title="Recordings" toolbar={toolbar} bodyRef={body}>
      <AttentionBanner gate={gate} onFix={onFix} />
      {revealFailure !== null && (
        <p class="reveal-failure" role="alert">
          {revealFailure}
        </p>
      )}
      {list !== null &&
        (shown.length === 0 ? (
          <p class="empty">
            {search.trim() === ''
              ? 'No recordings yet. Each Zoom or Meet call on your calendar is saved here once you join it.'
              : 'Nothing matches.'}
          </p>
        ) : (
          <RecordingsTable
            rows={shown}
            body={body}
            cloud={cloud}
            clock={clock}
            selected={selected}
            busy={busy}
            onSelect={setSelected}
            onOpen={onOpen}
            onAct={act}
            onReveal={revealFile}
            focusOnShow={returnTo}
          />
        ))}
      {list !== null && list.length > 0 && (
        <p class="note">{`Double-click a meeting to open it. Press Space to show its file in ${manager}.`}</p>
      )}
    </Frame>
  );
}

interface TableProps {
  rows: RecordingView[];
  body: { current: HTMLDivElement | null };
  cloud: Cloud;
  clock: number;
  selected: string | null;
  busy: ReadonlySet<string>;
  onSelect: (id: string) => void;
  onOpen: (id: string) => void;
  onAct: (row: RecordingView, action: Action) => void;
  onReveal: (path: string) => void;
  focusOnShow: string | null;
}

// Only the rows near the visible part of the body are in the document; spacers stand for the
// rest, so a long catalogue costs what a screenful does.
const overscan = 8;
const quantum = 4;

function RecordingsTable(props: TableProps) {
  const { rows, body } = props;
  const tbody = useRef<HTMLTableSectionElement>(null);
  const rowHeight = useRef(36);
  const [range, setRange] = useState({ first: 0, last: 32 });

  // Where the rows start inside the scrolled content; read when the layout may have moved it,
  // so a scroll reads only the scroll position.
  const rowsTop = useRef(0);
  const place = useCallback(() => {
    const scroller = body.current;
    const section = tbody.current;
    if (!scroller || !section) return;
    rowsTop.current =
      section.getBoundingClientRect().top - scroller.getBoundingClientRect().top + scroller.scrollTop;
  }, [body]);

  const measure = useCallback(() => {
    const scroller = body.current;
    if (!scroller) return;
    const top = rowsTop.current;
    const h = rowHeight.current;
    const from = Math.floor((scroller.scrollTop - top) / h) - overscan;
    const to = Math.ceil((scroller.scrollTop + scroller.clientHeight - top) / h) + overscan;
    const first = Math.max(0, Math.floor(from / quantum) * quantum);
    const last = Math.max(first, Math.ceil(to / quantum) * quantum);
    setRange((prev) => (prev.first === first && prev.last === last ? prev : { first, last }));
  }, [body]);

  useEffect(() => {
    const scroller = body.current;
    if (!scroller) return;
    scroller.addEventListener('scroll', measure, { passive: true });
    const resized = new ResizeObserver(() => {
      place();
      measure();
    });
    resized.observe(scroller);
    return () => {
      scroller.removeEventListener('scroll', measure);
      resized.disconnect();
    };
  }, [body, place, measure]);

  // The row height is the stylesheet's; read it from the rendered rows. A narrow window wraps
  // some status cells onto a second line, so the lowest is taken: the rows then cover more
  // than the screen, never less.
  useLayoutEffect(() => {
    const heights = [...(tbody.current?.querySelectorAll<HTMLElement>('tr[data-status]') ?? [])]
      .map((row) => row.offsetHeight)
      .filter((h) => h > 0);
    if (heights.length > 0) rowHeight.current = Math.min(...heights);
    place();
    measure();
  }, [rows.length, place, measure]);

  // The row to come back to is brought near the middle, so that it is drawn and can take the focus.
  const sought = useRef(props.focusOnShow);
  useLayoutEffect(() => {
    const at = rows.findIndex((r) => r.id === sought.current);
    const scroller = body.current;
    if (at < 0 || !scroller) return;
    scroller.scrollTop = rowsTop.current + at * rowHeight.current - scroller.clientHeight / 2;
    // Already drawn, the row took the focus before this ran (a row's effects run first): the
    // estimate may have moved it out of sight again.
    const row = document.activeElement;
    if (row instanceof HTMLElement && tbody.current?.contains(row)) reveal(row);
    measure();
  }, [rows.length > 0]);

  // A drawn selected row's neighbours are drawn too: an arrow key steps onto them before the
  // scroll that brings them into the range is handled, which a busy machine may hold back for
  // frames.
  const at = props.selected === null ? -1 : rows.findIndex((r) => r.id === props.selected);
  useLayoutEffect(() => {
    setRange((prev) =>
      at < prev.first || at >= prev.last || (at > prev.first && at < prev.last - 1)
        ? prev
        : { first: Math.min(prev.first, Math.max(0, at - 1)), last: Math.max(prev.last, at + 2) },
    );
  }, [at]);

  const first = Math.min(range.first, rows.length);
  const last = Math.min(range.last, rows.length);
  const h = rowHeight.current;
  return (
    <table class="recordings">
      <colgroup>
        <col />
        <col class="c-date" />
        <col class="c-duration" />
        <col class="c-size" />
        <col class="c-status" />
      </colgroup>
      <thead>
        <tr>
          <th>Name</th>
          <th class="num">Date</th>
          <th class="num">Duration</th>
          <th class="num">Size</th>
          <th>Status</th>
        </tr>
      </thead>
      <tbody ref={tbody}>
        {first > 0 && <Spacer height={first * h} />}
        {rows.slice(first, last).map((row) => (
          <Row
            key={row.id}
            row={row}
            cloud={props.cloud}
            clock={props.clock}
            selected={props.selected === row.id}
            busy={props.busy.has(row.id)}
            onSelect={props.onSelect}
            onOpen={props.onOpen}
            onAct={props.onAct}
            onReveal={props.onReveal}
            takesFocus={props.focusOnShow === row.id}
          />
        ))}
        {last < rows.length && <Spacer height={(rows.length - last) * h} />}
      </tbody>
    </table>
  );
}

const Spacer = ({ height }: { height: number }) => (
  <tr class="spacer" aria-hidden="true" style={{ height: `${height}px` }}>
    <td colSpan={5} />
  </tr>
);

interface RowProps {
  row: RecordingView;
  cloud: Cloud;
  clock: number;
  selected: boolean;
  busy: boolean;
  onSelect: (id: string) => void;
  onOpen: (id: string) => void;
  onAct: (row: RecordingView, action: Action) => void;
  onReveal: (path: string) => void;
  takesFocus: boolean;
}

const Row = memo(function Row(props: RowProps) {
  const { row, cloud, clock, selected, busy, onSelect, onOpen, onAct, onReveal } = props;
  const open = () => {
    if (opens(row)) onOpen(row.id);
  };
  const onKeyDown = (e: KeyboardEvent) => {
    if (e.target !== e.currentTarget) return;
    if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
      e.preventDefault();
      const next = sibling(e.currentTarget as HTMLElement, e.key === 'ArrowDown');
      // The focus selects the row, which then shows whole (see the effect below).
      next?.focus({ preventScroll: true });
    } else if (e.key === 'Enter') {
      e.preventDefault();
      open();
    } else if (e.key === ' ' && row.path !== null) {
      e.preventDefault();
      onReveal(row.path);
    }
  };
  // A selected row shows its whole title and may grow: brought into sight once drawn so.
  const self = useRef<HTMLTableRowElement>(null);
  useLayoutEffect(() => {
    if (selected && self.current && document.activeElement === self.current) reveal(self.current);
  }, [selected]);
  // Back from this row's meeting: the focus comes back here (from the heading that kept it).
  useLayoutEffect(() => {
    const heading = document.activeElement?.matches('main h1') ?? false;
    if (!props.takesFocus || !(focusLost() || heading) || !self.current) return;
    self.current.focus({ preventScroll: true });
    // Brought near the middle by an estimate of the rows' heights, which a narrow window makes
    // taller: shown whole from where it landed.
    reveal(self.current);
  }, []);
  const act = (action: Action) => onAct(row, action);
  // The answer changes the row's buttons: the row, which shows what happened, takes the focus.
  const successor = () => self.current;
  const cell = statusCell(row, cloud);
  return (
    <tr
      ref={self}
      tabIndex={0}
      class={selected ? 'selected' : undefined}
      data-status={row.status.kind}
      data-processing={row.processing?.kind}
      title={rowReason(row)}
      onClick={() => onSelect(row.id)}
      onFocus={() => onSelect(row.id)}
      onDblClick={open}
      onKeyDown={onKeyDown}
    >
      <td class="name">
        <div class="name-line" onMouseEnter={(e) => tooltipWhenCut(e.currentTarget, row.title)}>
          <span class="file-icon" aria-hidden="true" />
          <span class="name-text">
            <span class="t">{row.title}</span>
            {row.platform !== null && <span class="platform">{platformLabel(row.platform)}</span>}
          </span>
        </div>
      </td>
      <td class="num">
        <DayAndTime at={row.at} clock={clock} />
      </td>
      <td class="num">{lengthText(row.durationSeconds)}</td>
      <td class="num">{row.bytes === null ? '—' : size(row.bytes)}</td>
      <td class="status" onDblClick={(e) => e.stopPropagation()}>
        <div class="status-line">
          {cell.kind === 'failed' ? (
            <span class="pill fail">Failed</span>
          ) : (
            <>
              {cell.incomplete && <span class="pill warn">Incomplete</span>}
              <ProcessingDisplay cell={cell.cell} busy={busy} onAct={act} successor={successor} />
              {lostBrief(row.lost) && (
                <span class="lost" title={lossLine(row.lost) ?? undefined}>
                  {lostBrief(row.lost)}
                </span>
              )}
            </>
          )}
        </div>
      </td>
    </tr>
  );
});

/** The day and the time, which a narrow window puts on two lines. */
function DayAndTime({ at, clock }: { at: string; clock: number }) {
  const text = dayAndTime(at, clock);
  const time = timeOfDay(at);
  const day = text.endsWith(time) ? text.slice(0, text.length - time.length).trimEnd() : '';
  if (day === '') return <>{text}</>;
  return (
    <>
      <span class="day">{day}</span> <span class="day">{time}</span>
    </>
  );
}

/** The next or previous recording's row; spacers stand for rows not in the document. */
function sibling(row: HTMLElement, down: boolean): HTMLElement | null {
  let at = down ? row.nextElementSibling : row.previousElementSibling;
  while (at && !(at instanceof HTMLElement && at.dataset.status !== undefined)) {
    at = down ? at.nextElementSibling : at.previousElementSibling;
  }
  return at as HTMLElement | null;
}

/** Scrolls the body just enough that the row shows whole below the sticky header. */
function reveal(row: HTMLElement): void {
  const scroller = row.closest<HTMLElement>('.page-body');
  if (!scroller) return;
  const head = row.closest('table')?.tHead?.getBoundingClientRect().height ?? 0;
  const r = row.getBoundingClientRect();
  const b = scroller.getBoundingClientRect();
  if (r.top < b.top + head) scroller.scrollTop -= b.top + head - r.top;
  else if (r.bottom > b.bottom) scroller.scrollTop += r.bottom - b.bottom;
}

/**
 * A title cut by its column shows whole as the tooltip; one that fits needs none. (The selected
 * row shows it whole, for the keyboard.)
 */
function tooltipWhenCut(line: HTMLElement, text: string): void {
  const title = line.querySelector<HTMLElement>('.t');
  const cut =
    title !== null && (title.scrollWidth > title.clientWidth || title.scrollHeight > title.clientHeight);
  if (cut) line.title = text;
  else line.removeAttribute('title');
}

const actionLabels: Record<Action, string> = {
  skip: "Don't process",
  retry: 'Retry',
  transcribe: 'Transcribe',
};

function ProcessingDisplay(props: {
  cell: ProcessingCell;
  busy: boolean;
  onAct: (a: Action) => void;
  successor: Successor;
}) {
  const { pill, marker, actions, retryWarns, blocker } = props.cell;
  return (
    <>
      {pill && (
        <span class={`pill ${pill.tone}`}>
          {pill.spinner && <span class="spinner" aria-hidden="true" />}
          {pill.text}
        </span>
      )}
      {marker &&
        (marker.kind === 'queued' ? (
          <span class="dot watch pulse" role="img" aria-label={marker.label} title={marker.label} />
        ) : (
          <span class="spinner info" role="img" aria-label={marker.label} title={marker.label} />
        ))}
      {actions.map((action) => {
        const warns = action === 'retry' && retryWarns;
        return (
          <CommandButton
            key={action}
            class={warns ? 'btn small danger' : 'btn small'}
            title={warns ? 'Transcription failed' : undefined}
            busy={props.busy}
            successor={props.successor}
            onClick={() => props.onAct(action)}
          >
            {actionLabels[action]}
          </CommandButton>
        );
      })}
      {blocker && (
        <span class="blocker" title={blocker}>
          {blocker}
        </span>
      )}
    </>
  );
}
