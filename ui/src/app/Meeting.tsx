// One recording's page: its state, the processing strip, the facts, the transcript that
// follows the player in the footer.

import { Fragment } from 'preact';
import { useCallback, useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { bridge } from '../bridge/bridge';
import { errorCode } from '../bridge/native';
import { dayAndTime, durationClock, platformLabel } from '../model/format';
import { knownLength } from '../model/length';
import { LoadNumbers } from '../model/root';
import {
  attendeeTone,
  currentLine,
  displayName,
  firstName,
  initials,
  noTranscriptText,
  processingStrip,
  tone,
  transcriptCounts,
  withLine,
  withSpeakerName,
  type Strip,
  type StripAction,
} from '../model/transcript';
import type { Cloud, MeetingPage as Page, SpeakerKey } from '../model/types';
import { Frame } from './Frame';
import { useAlive } from './hooks';
import { ChevronLeft } from './icons';
import { PlayerBar, usePlayer, type Caption } from './Player';
import { TranscriptView } from './Transcript';

interface Props {
  id: string;
  cloud: Cloud;
  clock: number;
  onBack: () => void;
}

const noMedia = { audio: null, video: null };

// Keys that scroll the transcript by hand, and the targets that keep their keys to themselves.
const scrollKeys = ['ArrowUp', 'ArrowDown', 'PageUp', 'PageDown', 'Home', 'End'];

function ownsKeys(target: EventTarget | null): boolean {
  if (!(target instanceof HTMLElement)) return false;
  return target.matches('input, textarea, select, button') || target.isContentEditable;
}

export function MeetingPage({ id, cloud, clock, onBack }: Props) {
  const [page, setPage] = useState<Page | null>(null);
  const [loadState, setLoadState] = useState<'ok' | 'gone' | 'failed'>('ok');
  const [busy, setBusy] = useState(false);
  const [editing, setEditing] = useState<number | null>(null);
  const [renaming, setRenaming] = useState<number | null>(null);
  const [following, setFollowing] = useState(true);
  const loads = useRef(new LoadNumbers());
  const alive = useAlive();
  const body = useRef<HTMLDivElement>(null);

  const load = useCallback(async () => {
    const n = loads.current.issue(id);
    try {
      const answer = await bridge.meeting(id);
      if (loads.current.accept(id, n)) {
        setPage(answer);
        setLoadState('ok');
      }
    } catch (e) {
      if (loads.current.accept(id, n)) setLoadState(errorCode(e) === 'notARecording' ? 'gone' : 'failed');
    }
  }, [id]);

  useEffect(() => {
    void load();
    const listening = bridge.onMeetingChanged((changed) => {
      if (changed === id) void load();
    });
    const numbers = loads.current;
    return () => {
      numbers.forget();
      void listening.then((unlisten) => unlisten());
    };
  }, [id, load]);

  const act = async (action: StripAction) => {
    setBusy(true);
    try {
      await (action === 'skip' ? bridge.skipProcessing(id) : bridge.transcribe(id));
    } catch {
      // The reload below shows what happened.
    }
    await load();
    if (alive.current) setBusy(false);
  };

  const media = page?.media ?? noMedia;
  const player = usePlayer(media, knownLength(page));
  const transcript = page?.transcript ?? null;
  const segments = transcript?.segments;
  const current = useMemo(
    () => (segments ? currentLine(segments, player.position) : null),
    [segments, player.position],
  );
  const currentRef = useRef(current);
  currentRef.current = current;

  // Following: off when the reader scrolls by hand, on again once the current line is in view.
  useEffect(() => {
    const box = body.current;
    if (!box) return;
    const off = () => setFollowing(false);
    const onKey = (e: KeyboardEvent) => {
      if (scrollKeys.includes(e.key) && !ownsKeys(e.target)) off();
    };
    const onScroll = () => {
      const line = box.querySelector(`[data-segment="${currentRef.current}"]`);
      if (currentRef.current === null || !line) return;
      const b = box.getBoundingClientRect();
      const l = line.getBoundingClientRect();
      if (l.top >= b.top && l.bottom <= b.bottom) setFollowing(true);
    };
    box.addEventListener('wheel', off, { passive: true });
    box.addEventListener('touchmove', off, { passive: true });
    box.addEventListener('keydown', onKey);
    box.addEventListener('scroll', onScroll, { passive: true });
    return () => {
      box.removeEventListener('wheel', off);
      box.removeEventListener('touchmove', off);
      box.removeEventListener('keydown', onKey);
      box.removeEventListener('scroll', onScroll);
    };
  }, [page !== null]);

  // Space plays and pauses from anywhere that does not take the key itself.
  const toggle = player.toggle;
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== ' ' || ownsKeys(e.target)) return;
      e.preventDefault();
      toggle();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [toggle]);

  const seek = player.seek;
  const seekAndFollow = useCallback(
    (ms: number) => {
      seek(ms);
      setFollowing(true);
    },
    [seek],
  );
  const edit = useCallback((index: number | null) => setEditing(index), []);
  const save = useCallback(
    (index: number, text: string) => {
      setEditing(null);
      setPage((p) => p && withLine(p, index, text));
      bridge.editSegment(id, index, text).catch(() => void load());
    },
    [id, load],
  );
  const rename = useCallback((position: number | null) => setRenaming(position), []);
  const choose = useCallback(
    (key: SpeakerKey, name: string | null) => {
      setRenaming(null);
      setPage((p) => p && withSpeakerName(p, key, name));
      bridge.renameSpeaker(id, key, name).catch(() => void load());
    },
    [id, load],
  );

  const back = (
    <button class="btn small back" aria-label="Back to Recordings" onClick={onBack}>
      <ChevronLeft />
      Recordings
    </button>
  );

  if (loadState === 'gone') {
    return (
      <Frame toolbar={back}>
        <p class="empty">This meeting is gone.</p>
      </Frame>
    );
  }
  if (!page) {
    return (
      <Frame toolbar={back}>
        {loadState === 'failed' && (
          <p class="empty">
            Qovmark could not open this meeting.{' '}
            <button class="btn small" onClick={() => void load()}>
              Try again
            </button>
          </p>
        )}
      </Frame>
    );
  }

  const toolbar = (
    <>
      {back}
      {(media.audio !== null || media.video !== null) && (
        // A long transcript puts hundreds of Tab stops before the player in the footer.
        <button class="btn small skip" onClick={() => document.querySelector<HTMLElement>('.page-foot .play')?.focus()}>
          Skip to player
        </button>
      )}
      <h1 class="meeting-title">{page.title}</h1>
      {page.status.kind === 'incomplete' && (
        <span class="pill warn" title={page.status.reason}>
          Incomplete
        </span>
      )}
      {page.processing.kind === 'ready' && <span class="pill ok">Ready</span>}
    </>
  );

  const hasMedia = media.audio !== null || media.video !== null;
  const currentSegment =
    current === null ? undefined : transcript?.segments.find((s) => s.index === current);
  const caption: Caption | null =
    transcript && currentSegment
      ? {
          name: displayName(transcript, currentSegment.speaker),
          tone: tone(currentSegment.speaker),
          text: currentSegment.text,
        }
      : null;
  const footer = hasMedia ? (
    <PlayerBar player={player} caption={caption} following={following} onFollow={() => setFollowing(true)} />
  ) : undefined;

  const strip = processingStrip(page, cloud, clock);
  return (
    <Frame toolbar={toolbar} footer={footer} bodyRef={body}>
      {strip && <ProcessingStrip strip={strip} busy={busy} onAct={(a) => void act(a)} />}
      <Facts page={page} clock={clock} />
      {transcript && transcript.segments.length > 0 ? (
        <>
          <h2 class="section-head">
            Transcript
            <span class="right">{transcriptCounts(transcript.segments)}</span>
          </h2>
          <TranscriptView
            transcript={transcript}
            attendees={page.attendees}
            current={current}
            following={following}
            editing={editing}
            renaming={renaming}
            scroller={body}
            onSeek={seekAndFollow}
            onEdit={edit}
            onSave={save}
            onRename={rename}
            onChoose={choose}
          />
        </>
      ) : (
        <p class="empty">{noTranscriptText(page.processing, hasMedia)}</p>
      )}
    </Frame>
  );
}

const stripLabels: Record<StripAction, string> = {
  skip: "Don't process",
  retry: 'Retry',
  transcribe: 'Transcribe',
};

interface StripProps {
  strip: Strip;
  busy: boolean;
  onAct: (action: StripAction) => void;
}

function ProcessingStrip({ strip, busy, onAct }: StripProps) {
  return (
    <div class={`strip ${strip.tone}`}>
      {strip.marker === 'spinner' && <span class="spinner" aria-hidden="true" />}
      {strip.marker === 'queued' && <span class="dot watch pulse" aria-hidden="true" />}
      {strip.marker === 'dot' && <span class="dot watch" aria-hidden="true" />}
      {strip.marker === 'failure' && <span class="dot fail" aria-hidden="true" />}
      <p class="strip-text">
        <b>{strip.bold}</b>
        {strip.rest}
      </p>
      {strip.actions.map((action) => (
        <button
          key={action}
          class={action === 'transcribe' ? 'btn small primary' : 'btn small'}
          disabled={busy}
          onClick={() => onAct(action)}
        >
          {stripLabels[action]}
        </button>
      ))}
    </div>
  );
}

function Facts({ page, clock }: { page: Page; clock: number }) {
  // The file's length where it was measured: a crash leftover's span runs to its recovery.
  const known = knownLength(page);
  const seconds = (known.catalogued ?? known.span) / 1000;
  const named = page.attendees.filter((a) => a.name !== null);
  const items = [
    dayAndTime(page.startedAt, clock),
    durationClock(seconds),
    page.platform === null ? null : platformLabel(page.platform),
    named.length === 0 ? null : (
      <span class="people">
        {named.map((a) => {
          const t = attendeeTone(page.transcript, a);
          return (
            <span key={a.email} class={t ? `avatar tone-${t}` : 'avatar'} title={a.email}>
              {initials(a.name!)}
            </span>
          );
        })}
        {named.map((a) => firstName(a.name!)).join(', ')}
      </span>
    ),
    page.transcript && page.transcript.language !== '' ? page.transcript.language : null,
  ].filter((item) => item !== null);
  return (
    <p class="facts">
      {items.map((item, i) => (
        <Fragment key={i}>
          {i > 0 && <span class="sep">·</span>}
          {item}
        </Fragment>
      ))}
    </p>
  );
}
