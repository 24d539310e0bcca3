// The meeting page's rules: speakers and their names, the current line, the processing strip
// and the texts around the transcript.

import { blockerText, failedActions, waitsForService } from './recordings';
import { timeOfDay } from './format';
import type {
  Attendee,
  Cloud,
  MeetingPage,
  Processing,
  Segment,
  SpeakerKey,
  Transcript,
} from './types';

export type Tone = 'you' | 's1' | 's2' | 's3' | 's4';

export function keyText(key: SpeakerKey): string {
  return `${key.channel}:${key.index}`;
}

export function sameSpeaker(a: SpeakerKey, b: SpeakerKey): boolean {
  return a.channel === b.channel && a.index === b.index;
}

export function defaultName(key: SpeakerKey): string {
  return key.channel === 0 ? 'You' : `Speaker ${key.index + 1}`;
}

/** The stored name of the speaker, or none. */
export function storedName(transcript: Transcript, key: SpeakerKey): string | null {
  return transcript.speakers.find((s) => sameSpeaker(s.key, key))?.name ?? null;
}

export function displayName(transcript: Transcript, key: SpeakerKey): string {
  return storedName(transcript, key) ?? defaultName(key);
}

export function tone(key: SpeakerKey): Tone {
  if (key.channel === 0) return 'you';
  return (['s1', 's2', 's3', 's4'] as const)[key.index % 4]!;
}

/** An attendee takes the tone of the speaker named exactly as they are. */
export function attendeeTone(transcript: Transcript | null, attendee: Attendee): Tone | null {
  if (attendee.name === null || !transcript) return null;
  const speaker = transcript.speakers.find((s) => s.name === attendee.name);
  return speaker ? tone(speaker.key) : null;
}

export function initials(name: string): string {
  return name
    .split(/\s+/)
    .filter((part) => part !== '')
    .slice(0, 2)
    .map((part) => [...part][0]!.toUpperCase())
    .join('');
}

/** The line playing at the position: the last one started, walking until one starts later. */
export function currentLine(segments: Segment[], positionMs: number): number | null {
  let current: number | null = null;
  for (const segment of segments) {
    if (segment.startMs > positionMs) break;
    current = segment.index;
  }
  return current;
}

const plural = (n: number, one: string, many: string) => `${n} ${n === 1 ? one : many}`;

/** "5 lines · 2 speakers" */
export function transcriptCounts(segments: Segment[]): string {
  const speakers = new Set(segments.map((s) => keyText(s.speaker))).size;
  return `${plural(segments.length, 'line', 'lines')} · ${plural(speakers, 'speaker', 'speakers')}`;
}

export function lineCount(segments: Segment[], key: SpeakerKey): number {
  return segments.filter((s) => sameSpeaker(s.speaker, key)).length;
}

/** What the body says in place of a transcript that is missing or empty. */
export function noTranscriptText(processing: Processing, hasMedia: boolean): string {
  const pending = ['queued', 'extracting', 'transcribing'].includes(processing.kind);
  if (pending) {
    return hasMedia
      ? 'The transcript appears here when Deepgram finishes. The recording plays meanwhile.'
      : 'The transcript appears here when Deepgram finishes.';
  }
  return hasMedia ? 'No transcript. The recording plays from the player below.' : 'No transcript.';
}

export type StripAction = 'skip' | 'retry' | 'transcribe';

export interface Strip {
  tone: 'failure' | 'info' | 'neutral';
  marker: 'queued' | 'spinner' | 'dot' | 'failure' | null;
  bold: string;
  rest: string;
  actions: StripAction[];
}

const after = (instant: string, clock: number) => Date.parse(instant) > clock;

function sentence(text: string): string {
  return /[.!?]$/.test(text) ? text : `${text}.`;
}

function failureDetail(
  p: Extract<Processing, { kind: 'failed' }>,
  clock: number,
  locale?: string,
): string {
  const parts: string[] = [];
  if (p.reason !== null) parts.push(sentence(p.reason));
  if (p.retryAt !== null) {
    parts.push(
      after(p.retryAt, clock) ? `Retries at ${timeOfDay(p.retryAt, locale)}.` : 'Retrying.',
    );
  } else if (p.attempts > 0) {
    parts.push(`Gave up after ${plural(p.attempts, 'try', 'tries')}.`);
  }
  parts.push('The recording is safe.');
  return parts.join(' ');
}

/** Where the transcription stands, with the actions that fit; none when it is ready. */
export function processingStrip(
  page: Pick<MeetingPage, 'status' | 'processing'>,
  cloud: Cloud,
  clock: number,
  locale?: string,
): Strip | null {
  const p = page.processing;
  if (page.status.kind === 'failed' && p.kind !== 'ready') {
    return {
      tone: 'failure',
      marker: null,
      bold: 'The recording file is missing.',
      rest: ' Put it back in the recordings folder to transcribe this meeting.',
      actions: [],
    };
  }
  const blocker = blockerText(cloud);
  switch (p.kind) {
    case 'ready':
      return null;
    case 'queued':
      return {
        tone: 'info',
        marker: 'queued',
        bold: 'Queued for transcription.',
        rest: blocker
          ? ` ${blocker}. The audio uploads to Deepgram after that.`
          : ' The audio uploads to Deepgram shortly. You can still skip it.',
        actions: ['skip'],
      };
    case 'extracting':
      return {
        tone: 'info',
        marker: 'spinner',
        bold: 'Extracting audio…',
        rest: ' The transcript follows once the audio is uploaded.',
        actions: ['skip'],
      };
    case 'transcribing':
      return {
        tone: 'info',
        marker: 'spinner',
        bold: 'Transcribing…',
        rest: ' Deepgram is working on the audio.',
        actions: [],
      };
    case 'failed':
      if (waitsForService(p, cloud)) {
        const when = after(p.retryAt, clock)
          ? `Tries again at ${timeOfDay(p.retryAt, locale)}.`
          : 'Trying again.';
        return {
          tone: 'info',
          marker: 'dot',
          bold: 'Waiting to upload.',
          rest: ` ${blocker}. ${when}`,
          actions: ['skip', 'retry'],
        };
      }
      return {
        tone: 'failure',
        marker: 'failure',
        bold: p.at === 'extracting' ? 'Audio extraction failed.' : 'Transcription failed.',
        rest: ` ${failureDetail(p, clock, locale)}`,
        actions: failedActions(p).reverse(),
      };
    case 'notProcessed':
    case 'skipped':
      return {
        tone: 'neutral',
        marker: null,
        bold: 'Not processed.',
        rest:
          p.kind === 'skipped'
            ? ' You skipped the upload for this meeting. Only the recording is stored.'
            : ' Only the recording is stored.',
        actions: ['transcribe'],
      };
    default:
      return null;
  }
}

/** The attendees offered as names: those with a name holding the typed text. */
export function suggestions(attendees: Attendee[], typed: string): Attendee[] {
  const needle = typed.trim().toLowerCase();
  return attendees.filter((a) => a.name !== null && a.name.toLowerCase().includes(needle));
}

/** "ana.ruiz@" from "ana.ruiz@example.com". */
export function emailLocal(email: string): string {
  const at = email.lastIndexOf('@');
  return `${at < 0 ? email : email.slice(0, at)}@`;
}

/** "Applies to all 3 lines. Leave it empty for "Speaker 2"." */
export function renameFooter(lines: number, key: SpeakerKey): string {
  return `Applies to all ${plural(lines, 'line', 'lines')}. Leave it empty for "${defaultName(key)}".`;
}

export type EditOutcome = { kind: 'save'; text: string } | { kind: 'cancel' } | { kind: 'empty' };

/** What saving the editor's text does: an empty text is refused, an unchanged one cancels. */
export function editOutcome(typed: string, stored: string): EditOutcome {
  const text = typed.trim();
  if (text === '') return { kind: 'empty' };
  if (text === stored) return { kind: 'cancel' };
  return { kind: 'save', text };
}

/** The page with one line replaced and marked edited, shown before the back end confirms. */
export function withLine(page: MeetingPage, index: number, text: string): MeetingPage {
  if (!page.transcript) return page;
  const segments = page.transcript.segments.map((s) =>
    s.index === index ? { ...s, text, edited: true } : s,
  );
  return { ...page, transcript: { ...page.transcript, segments } };
}

/** The page with the speaker's name set (null clears it), shown before the back end confirms. */
export function withSpeakerName(page: MeetingPage, key: SpeakerKey, name: string | null): MeetingPage {
  const t = page.transcript;
  if (!t) return page;
  const known = t.speakers.some((s) => sameSpeaker(s.key, key));
  const speakers = known
    ? t.speakers.map((s) => (sameSpeaker(s.key, key) ? { ...s, name } : s))
    : [...t.speakers, { key, name }];
  return { ...page, transcript: { ...t, speakers } };
}

export function firstName(name: string): string {
  return name.trim().split(/\s+/)[0] ?? '';
}
