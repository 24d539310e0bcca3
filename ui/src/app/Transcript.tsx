// The transcript of a meeting page: one block per line, the line editor and the rename popover.

import { useEffect, useLayoutEffect, useMemo, useRef, useState } from 'preact/hooks';
import type { JSX } from 'preact';
import { mediaClock } from '../model/format';
import {
  defaultName,
  editOutcome,
  emailLocal,
  initials,
  keyText,
  lineCount,
  renameFooter,
  sameSpeaker,
  suggestions,
  tone,
} from '../model/transcript';
import type { Attendee, Segment, SpeakerKey, Transcript } from '../model/types';
import { returnFocusLater } from './hooks';
import { memo } from './memo';

interface Props {
  transcript: Transcript;
  attendees: Attendee[];
  current: number | null;
  following: boolean;
  /** The index of the line being edited. */
  editing: number | null;
  /** The list position of the block whose rename popover is open. */
  renaming: number | null;
  scroller: { current: HTMLDivElement | null };
  onSeek: (ms: number) => void;
  onEdit: (index: number | null) => void;
  onSave: (index: number, text: string) => void;
  onRename: (position: number | null) => void;
  onChoose: (key: SpeakerKey, name: string | null) => void;
}

// A long transcript goes into the document a chunk per task, so no single task builds all of
// it; each chunk is skipped by layout and paint while off screen, and renders again only when
// something in it changed.
const chunkSize = 100;

export const TranscriptView = memo(function TranscriptView(props: Props) {
  const { transcript, current, following, editing, renaming, scroller } = props;
  const segments = transcript.segments;
  const chunks = Math.ceil(segments.length / chunkSize);
  const [shown, setShown] = useState(1);
  useEffect(() => {
    if (shown >= chunks) return;
    const timer = setTimeout(() => setShown((n) => n + 1), 0);
    return () => clearTimeout(timer);
  }, [shown, chunks]);

  const names = useMemo(() => {
    const map = new Map<string, string>();
    for (const s of transcript.speakers) if (s.name !== null) map.set(keyText(s.key), s.name);
    return map;
  }, [transcript.speakers]);

  const currentPosition = current === null ? -1 : segments.findIndex((s) => s.index === current);
  const currentShown = currentPosition >= 0 && currentPosition < shown * chunkSize;
  useEffect(() => {
    if (!following || !currentShown) return;
    const box = scroller.current;
    const line = box?.querySelector<HTMLElement>(`[data-segment="${current}"]`);
    if (!box || !line) return;
    const b = box.getBoundingClientRect();
    const l = line.getBoundingClientRect();
    box.scrollTop += l.top + l.height / 2 - (b.top + b.height / 2);
  }, [current, following, currentShown]);

  // One gutter for all lines, as wide as the longest time needs.
  const longTimes = useMemo(() => segments.some((s) => s.startMs >= 36_000_000), [segments]);

  const editingPosition = editing === null ? -1 : segments.findIndex((s) => s.index === editing);
  const within = (position: number, from: number) => position >= from && position < from + chunkSize;
  const parts: JSX.Element[] = [];
  for (let c = 0; c < Math.min(shown, chunks); c++) {
    const from = c * chunkSize;
    parts.push(
      <Chunk
        key={c}
        from={from}
        segments={segments}
        names={names}
        current={within(currentPosition, from) ? current : null}
        editing={within(editingPosition, from) ? editing : null}
        renaming={renaming !== null && within(renaming, from) ? renaming : null}
        attendees={props.attendees}
        onSeek={props.onSeek}
        onEdit={props.onEdit}
        onSave={props.onSave}
        onRename={props.onRename}
        onChoose={props.onChoose}
      />,
    );
  }
  // One listener for all lines: a block's controls say what they do by their class.
  const at = (e: MouseEvent) => {
    const target = e.target instanceof Element ? e.target : null;
    const block = target?.closest<HTMLElement>('[data-position]');
    const segment = block ? segments[Number(block.dataset.position)] : undefined;
    return target && block && segment ? { target, position: Number(block.dataset.position), segment } : null;
  };
  const onClick = (e: MouseEvent) => {
    const hit = at(e);
    if (!hit) return;
    if (hit.target.closest('.time, .text')) props.onSeek(hit.segment.startMs);
    else if (hit.target.closest('.name')) props.onRename(hit.position);
    else if (hit.target.closest('.edit')) props.onEdit(hit.segment.index);
  };
  const onDblClick = (e: MouseEvent) => {
    const hit = at(e);
    if (hit?.target.closest('.text')) props.onEdit(hit.segment.index);
  };
  return (
    <div class={longTimes ? 'transcript long-times' : 'transcript'} onClick={onClick} onDblClick={onDblClick} onKeyDown={stepInLine}>
      {parts}
    </div>
  );
});

/**
 * A line is one Tab stop, its time; the arrow keys to the right and left go on to its speaker's
 * name and its edit button, so that Tab goes through a long transcript a line at a time.
 */
function stepInLine(e: KeyboardEvent): void {
  if (e.key !== 'ArrowRight' && e.key !== 'ArrowLeft') return;
  const from = e.target instanceof HTMLElement ? e.target : null;
  const block = from?.matches('.time, .name, .edit') ? from.closest('.block') : null;
  if (!from || !block) return;
  const controls = [...block.querySelectorAll<HTMLElement>('.time, .name, .edit')];
  const next = controls[controls.indexOf(from) + (e.key === 'ArrowRight' ? 1 : -1)];
  if (!next) return;
  e.preventDefault();
  next.focus();
}

interface ChunkProps extends Omit<Props, 'transcript' | 'following' | 'scroller'> {
  from: number;
  segments: Segment[];
  names: Map<string, string>;
}

const Chunk = memo(function Chunk(props: ChunkProps) {
  const { from, segments, names, current, editing, renaming } = props;
  const blocks: JSX.Element[] = [];
  for (let position = from; position < Math.min(segments.length, from + chunkSize); position++) {
    const segment = segments[position]!;
    const key = segment.speaker;
    const stored = names.get(keyText(key)) ?? null;
    const previous = segments[position - 1];
    const open = renaming === position;
    blocks.push(
      block({
        segment,
        position,
        name: stored ?? defaultName(key),
        unnamed: stored === null && key.channel !== 0,
        current: segment.index === current,
        continued: !open && previous !== undefined && sameSpeaker(previous.speaker, key),
        editor:
          editing === segment.index ? (
            <LineEditor
              stored={segment.text}
              onSave={(text) => props.onSave(segment.index, text)}
              onCancel={() => props.onEdit(null)}
            />
          ) : null,
        popover: open ? (
          <RenamePopover
            speaker={key}
            stored={stored}
            attendees={props.attendees}
            lines={lineCount(segments, key)}
            onChoose={(name) => props.onChoose(key, name)}
            onClose={() => props.onRename(null)}
          />
        ) : null,
      }),
    );
  }
  return <div class={renaming === null ? 'chunk' : 'chunk open'}>{blocks}</div>;
});

interface BlockProps {
  segment: Segment;
  position: number;
  name: string;
  unnamed: boolean;
  current: boolean;
  continued: boolean;
  editor: JSX.Element | null;
  popover: JSX.Element | null;
}

// Plain elements only: the transcript's one listener handles their presses.
function block(p: BlockProps): JSX.Element {
  const { segment } = p;
  const time = mediaClock(segment.startMs);
  const classes = ['block'];
  if (p.current) classes.push('current');
  if (p.continued) classes.push('continued');
  if (p.popover) classes.push('renaming');
  return (
    <div
      key={segment.index}
      class={classes.join(' ')}
      data-segment={segment.index}
      data-position={p.position}
      aria-current={p.current ? 'true' : undefined}
    >
      <button class="time" aria-label={`Play from ${time}`}>
        {time}
      </button>
      <div class="line">
        {(!p.continued || segment.edited) && (
          <div class={`speaker tone-${tone(segment.speaker)}`}>
            {!p.continued && (
              // Its tooltip would cover the rename box it opened.
              <button class={p.unnamed ? 'name unnamed' : 'name'} title={p.popover ? undefined : 'Rename'} tabIndex={-1}>
                {p.name}
              </button>
            )}
            {segment.edited && <span class="edited">edited</span>}
          </div>
        )}
        {p.editor ?? <p class="text">{segment.text}</p>}
        {p.popover}
      </div>
      {!p.editor && (
        <button class="edit" aria-label="Edit line" tabIndex={-1}>
          ✎
        </button>
      )}
    </div>
  );
}

function LineEditor(props: { stored: string; onSave: (text: string) => void; onCancel: () => void }) {
  const [text, setText] = useState(props.stored);
  const [empty, setEmpty] = useState(false);
  const area = useRef<HTMLTextAreaElement>(null);
  // Saving closes the editor; the blur that follows must not save again.
  const finished = useRef(false);

  const grow = () => {
    const el = area.current;
    if (!el) return;
    el.style.height = 'auto';
    el.style.height = `${el.scrollHeight}px`;
  };
  // Closed by Enter or Escape, the focus goes back to the line's edit button (a blur leaves it
  // where the user put it).
  const block = useRef<Element | null>(null);
  useLayoutEffect(() => {
    grow();
    block.current = area.current?.closest('[data-segment]') ?? null;
    area.current?.focus();
  }, []);
  const back = () => {
    const line = block.current;
    returnFocusLater(null, () => line?.querySelector<HTMLElement>('.edit'));
  };

  const finish = (byEnter: boolean) => {
    if (finished.current) return;
    const outcome = editOutcome(text, props.stored);
    if (outcome.kind === 'empty') {
      if (byEnter) {
        setEmpty(true);
        return;
      }
      finished.current = true;
      props.onCancel();
      return;
    }
    finished.current = true;
    if (outcome.kind === 'save') props.onSave(outcome.text);
    else props.onCancel();
  };

  const onKeyDown = (e: KeyboardEvent) => {
    setEmpty(false);
    if (e.key === 'Enter' && !e.shiftKey) {
      e.preventDefault();
      finish(true);
      if (finished.current) back();
    } else if (e.key === 'Escape') {
      e.preventDefault();
      finished.current = true;
      back();
      props.onCancel();
    }
  };

  return (
    <div class="editor">
      <textarea
        ref={area}
        rows={1}
        aria-label="Line text"
        value={text}
        onInput={(e) => {
          setText(e.currentTarget.value);
          grow();
        }}
        onKeyDown={onKeyDown}
        onBlur={() => finish(false)}
      />
      {empty ? (
        <div class="editor-error" role="alert">
          Text can't be empty.
        </div>
      ) : (
        <div class="editor-hints">
          <kbd>⏎</kbd> save <kbd>esc</kbd> cancel
        </div>
      )}
    </div>
  );
}

interface PopoverProps {
  speaker: SpeakerKey;
  stored: string | null;
  attendees: Attendee[];
  lines: number;
  onChoose: (name: string | null) => void;
  onClose: () => void;
}

function RenamePopover({ speaker, stored, attendees, lines, onChoose, onClose }: PopoverProps) {
  const [typed, setTyped] = useState(stored ?? '');
  const input = useRef<HTMLInputElement>(null);
  // The name button that opened it, else the line's time when the heading folds away.
  const opener = useRef<{ button: Element | null; block: Element | null }>({ button: null, block: null });
  useLayoutEffect(() => {
    opener.current = { button: document.activeElement, block: input.current?.closest('[data-segment]') ?? null };
    input.current?.focus();
  }, []);
  const back = () => {
    const { button, block } = opener.current;
    returnFocusLater(button, () => block?.querySelector<HTMLElement>('.name, .time'));
  };
  const label = `Rename ${stored ?? defaultName(speaker)}`;
  const choose = (text: string) => {
    const name = text.trim();
    back();
    onChoose(name === '' ? null : name);
  };
  const offered = suggestions(attendees, typed);
  return (
    <div
      class="popover"
      role="dialog"
      aria-label={label}
      tabIndex={-1}
      onKeyDown={(e) => {
        if (e.key === 'Escape') {
          e.preventDefault();
          back();
          onClose();
        }
      }}
      onFocusOut={(e) => {
        const next = e.relatedTarget;
        if (!(next instanceof Node && e.currentTarget.contains(next))) onClose();
      }}
    >
      <h3 class="pop-head">{label}</h3>
      <input
        ref={input}
        aria-label="Speaker name"
        placeholder={defaultName(speaker)}
        value={typed}
        onInput={(e) => setTyped(e.currentTarget.value)}
        onKeyDown={(e) => {
          if (e.key === 'Enter') {
            e.preventDefault();
            choose(e.currentTarget.value);
          }
        }}
      />
      {offered.length > 0 && (
        <>
          <div class="pop-label">From the invite</div>
          {offered.map((a) => (
            <button
              key={a.email}
              class="suggestion"
              onMouseDown={(e) => e.preventDefault()}
              onClick={() => choose(a.name ?? '')}
            >
              <span class="avatar">{initials(a.name ?? '')}</span>
              <span class="s-name">{a.name}</span>
              <span class="s-mail">{emailLocal(a.email)}</span>
            </button>
          ))}
        </>
      )}
      <div class="pop-foot">{renameFooter(lines, speaker)}</div>
    </div>
  );
}
