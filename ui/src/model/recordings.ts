// What the Recordings screen derives from a row: the status cell, search, and which rows open.
// The cloud blocker texts are shared with the meeting page.

import { causeLine } from './loss';
import type { Cloud, Processing, RecordingView } from './types';

declare const __QOV_ORG_DOMAIN__: string | undefined;

/** The hosted domain whose accounts get the cloud features, fixed by the build. */
export const organisationDomain: string =
  typeof __QOV_ORG_DOMAIN__ === 'string' ? __QOV_ORG_DOMAIN__ : '';

/** Why an upload cannot go now; none while the cloud is available. */
export function blockerText(cloud: Cloud, domain = organisationDomain): string | null {
  switch (cloud) {
    case 'available':
      return null;
    case 'noticePending':
      return 'Read the cloud notice first';
    case 'signedOut':
      return 'Sign in to Google first';
    case 'signInAgain':
      return 'Sign in again for cloud features';
    case 'otherDomain':
      return `Cloud features need a ${domain} account`;
    case 'checking':
      return 'Checking your Google account';
    case 'serviceOff':
      return 'Cloud features are off';
    case 'offline':
      return 'Waiting for a connection';
    case 'limitReached':
      return "This month's cloud limit is reached";
    case 'dailyLimit':
      return "Today's transcription limit is reached";
    default:
      return null;
  }
}

type FailedProcessing = Extract<Processing, { kind: 'failed' }>;

const waitingClouds: Cloud[] = ['limitReached', 'dailyLimit', 'offline', 'serviceOff'];

/** A failed job that only waits for the service: it tries again by itself. */
export function waitsForService(
  p: FailedProcessing,
  cloud: Cloud,
): p is FailedProcessing & { retryAt: string } {
  return p.retryAt !== null && waitingClouds.includes(cloud);
}

/**
 * The codes of the failures that the recording itself decides: its length, its audio, whether
 * it can be read at all. Trying again gives the same answer, so they offer no Retry. Any other
 * failure may pass: a file put back, a service that changed, a run of passing faults.
 */
export const finalCodes: readonly string[] = ['tooShort', 'tooLong', 'noAudio', 'unreadable'];

/** Whether trying again can help. */
export function retryMayHelp(p: FailedProcessing): boolean {
  return p.retryAt !== null || p.code == null || !finalCodes.includes(p.code);
}

/** The buttons of a failed job: Retry where it may help, Don't process while it would retry. */
export function failedActions(p: FailedProcessing): Action[] {
  const actions: Action[] = retryMayHelp(p) ? ['retry'] : [];
  if (p.retryAt !== null) actions.push('skip');
  return actions;
}

/** Rows whose lower-cased title holds the trimmed, lower-cased text, in the answer's order. */
export function searchRows(rows: RecordingView[], text: string): RecordingView[] {
  const needle = text.trim().toLowerCase();
  return needle ? rows.filter((row) => row.title.toLowerCase().includes(needle)) : rows;
}

/**
 * A row opens when it has processing, that is when it is a stored recording: a missing file
 * included, whose meeting page says so. A capture that failed before any file existed has
 * no page.
 */
export function opens(row: RecordingView): boolean {
  return row.processing !== null;
}

export type Action = 'skip' | 'retry' | 'transcribe';

/** What the status cell shows of the processing, brief beside "Incomplete". */
export interface ProcessingCell {
  pill: { tone: 'ok' | 'info' | 'fail'; text: string; spinner: boolean } | null;
  /** A marker standing alone, its text the accessible label and tooltip. */
  marker: { kind: 'queued' | 'spinner'; label: string } | null;
  actions: Action[];
  /** Retry in the danger colour, with its own tooltip. */
  retryWarns: boolean;
  /** After the buttons: why the upload waits. */
  blocker: string | null;
}

const none: ProcessingCell = { pill: null, marker: null, actions: [], retryWarns: false, blocker: null };

export function processingCell(p: Processing, cloud: Cloud, brief: boolean): ProcessingCell {
  switch (p.kind) {
    case 'ready':
      return { ...none, pill: { tone: 'ok', text: 'Ready', spinner: false } };
    case 'queued':
      return {
        ...none,
        marker: { kind: 'queued', label: 'Queued' },
        actions: ['skip'],
        blocker: blockerText(cloud),
      };
    case 'extracting':
    case 'transcribing': {
      const text = p.kind === 'extracting' ? 'Extracting audio' : 'Transcribing';
      const actions: Action[] = p.kind === 'extracting' ? ['skip'] : [];
      return brief
        ? { ...none, marker: { kind: 'spinner', label: text }, actions }
        : { ...none, pill: { tone: 'info', text, spinner: true }, actions };
    }
    case 'failed':
      // Waiting for the service is no failure of the recording's: shown as the queue is.
      if (waitsForService(p, cloud))
        return {
          ...none,
          marker: { kind: 'queued', label: 'Waiting to upload' },
          actions: ['retry', 'skip'],
          blocker: blockerText(cloud),
        };
      {
        const actions = failedActions(p);
        // Brief, the danger-coloured Retry is the failure's only sign; without one, the pill.
        const pill = { tone: 'fail' as const, text: 'Failed', spinner: false };
        return {
          ...none,
          pill: brief && actions.includes('retry') ? null : pill,
          actions,
          retryWarns: brief,
        };
      }
    case 'notProcessed':
    case 'skipped':
      return { ...none, actions: ['transcribe'] };
    default:
      return none;
  }
}

export type StatusCell =
  | { kind: 'failed' }
  | { kind: 'processing'; incomplete: boolean; cell: ProcessingCell };

export function statusCell(row: RecordingView, cloud: Cloud): StatusCell {
  if (row.status.kind === 'failed' || row.processing === null) return { kind: 'failed' };
  const incomplete = row.status.kind === 'incomplete';
  return { kind: 'processing', incomplete, cell: processingCell(row.processing, cloud, incomplete) };
}

/** The row's tooltip: why the recording is incomplete (in the page's words) or failed. */
export function rowReason(row: RecordingView): string | undefined {
  if (row.status.kind === 'saved') return undefined;
  return causeLine(row.status) ?? row.status.reason;
}
