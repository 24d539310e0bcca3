// How long the player says a recording is. A file that is still fragmented (a crash leftover)
// may tell the media element no length, or only its first fragments'; the catalogue measured
// the whole file, so its length stands whenever the element knows less.

import { durationClock } from './format';
import type { MeetingPage } from './types';

/** The line that tells how much of a recording the machine could not keep; null when none. */
export function lossLine(lost: MeetingPage['lost']): string | null {
  if (!lost) return null;
  const { pictureSeconds: p, soundSeconds: s } = lost;
  if (p > 0 && s > 0) return `${p} s of this recording's picture and ${s} s of its sound could not be saved.`;
  if (p > 0) return `${p} s of this recording's picture could not be saved.`;
  if (s > 0) return `${s} s of this recording's sound could not be saved.`;
  return null;
}

export interface KnownLength {
  /** The catalogue's measurement of the file, in milliseconds, or null. */
  catalogued: number | null;
  /** The meeting's stored span, in milliseconds: the last resort. */
  span: number;
}

export function knownLength(page: Pick<MeetingPage, 'startedAt' | 'endedAt' | 'durationSeconds'> | null): KnownLength {
  if (!page) return { catalogued: null, span: 0 };
  return {
    catalogued: page.durationSeconds === null ? null : Math.max(0, page.durationSeconds * 1000),
    span: Math.max(0, Date.parse(page.endedAt) - Date.parse(page.startedAt)),
  };
}

/**
 * The length to show, in milliseconds, from the media element's duration in seconds (or null
 * before it has one). The stored span only stands in while the element cannot say: a crash
 * leftover's span runs to when it was recovered, not to where it stopped.
 */
export function playerLength(mediaSeconds: number | null, known: KnownLength): number {
  const media = mediaSeconds !== null && Number.isFinite(mediaSeconds) && mediaSeconds > 0 ? mediaSeconds * 1000 : null;
  if (known.catalogued !== null) return Math.max(media ?? 0, known.catalogued);
  return media ?? known.span;
}

/**
 * A recording's length as the list and its page's facts line show it: the catalogue's measurement
 * of the file, so both say the same; "—" where the file was not measured (moved away, unreadable).
 * The meeting's span is no stand-in here: it is when the meeting ran, not what the file holds.
 */
export function lengthText(durationSeconds: number | null): string {
  return durationSeconds === null ? '—' : durationClock(durationSeconds);
}
