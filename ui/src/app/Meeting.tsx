// One recording's page: its state, the processing strip, the facts, the transcript that
// follows the player in the footer; the parts are in ./meeting.

import { useCallback, useEffect, useMemo, useRef } from 'preact/hooks';
import { knownLength, lossLine } from '../model/length';
import { causeLine } from '../model/loss';
import {
  currentLine,
  displayName,
  noTranscriptText,
  processingStrip,
  tone,
  transcriptCounts,
} from '../model/transcript';
import type { Cloud } from '../model/types';
import { Frame } from './Frame';
import { focusLost } from './hooks';
import { useTranscriptEdits } from './meeting/edits';
import { Facts } from './meeting/Facts';
import { useFollowing } from './meeting/following';
import { useSpaceToggle } from './meeting/keys';
import { useMeetingLoad } from './meeting/load';
import { ProcessingStrip, useStripActions } from './meeting/ProcessingStrip';
import { MeetingToolbar } from './meeting/Toolbar';
import { PlayerBar, usePlayer, type Caption } from './Player';
import { TranscriptView } from './Transcript';

interface Props {
  id: string;
  cloud: Cloud;
  clock: number;
  onBack: () => void;
}

const noMedia = { audio: null, video: null };

export function MeetingPage({ id, cloud, clock, onBack }: Props) {
  const { page, setPage, loadState, load } = useMeetingLoad(id);
  const { busy, act } = useStripActions(id, load);
  const { editing, renaming, edit, save, rename, choose } = useTranscriptEdits(id, setPage, load);
  const body = useRef<HTMLDivElement>(null);

  const media = page?.media ?? noMedia;
  // An incomplete recording is looked at for what it kept: its pictures show from the start.
  const player = usePlayer(media, knownLength(page), page?.status.kind === 'incomplete');
  const transcript = page?.transcript ?? null;
  const segments = transcript?.segments;
  const current = useMemo(
    () => (segments ? currentLine(segments, player.position) : null),
    [segments, player.position],
  );
  const { following, setFollowing } = useFollowing(body, current, page !== null);
  useSpaceToggle(player.toggle);
  // Opened by the keyboard, the page's heading had the focus while it loaded: the title takes it.
  const shown = page !== null;
  useEffect(() => {
    const waiting = document.activeElement?.matches('main h1.visually-hidden') ?? false;
    if (shown && (waiting || focusLost())) document.querySelector<HTMLElement>('main h1')?.focus({ preventScroll: true });
  }, [shown]);

  const seek = player.seek;
  const seekAndFollow = useCallback(
    (ms: number) => {
      seek(ms);
      setFollowing(true);
    },
    [seek],
  );

  if (loadState === 'gone') {
    return (
      <Frame toolbar={<MeetingToolbar page={null} hasMedia={false} onBack={onBack} />}>
        <p class="empty">This meeting is gone.</p>
      </Frame>
    );
  }
  if (!page) {
    return (
      <Frame toolbar={<MeetingToolbar page={null} hasMedia={false} onBack={onBack} />}>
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
    <Frame toolbar={<MeetingToolbar page={page} hasMedia={hasMedia} onBack={onBack} />} footer={footer} bodyRef={body}>
      {strip && <ProcessingStrip strip={strip} busy={busy} onAct={(a) => void act(a)} />}
      <Facts page={page} clock={clock} />
      {causeLine(page.status) && <p class="stopped">{causeLine(page.status)}</p>}
      {lossLine(page.lost) && <p class="loss">{lossLine(page.lost)}</p>}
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
