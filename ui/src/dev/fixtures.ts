// Records as the back end writes them, for the development stand-in and the browser tests.

import type {
  Grant,
  MeetingPage,
  MeetingView,
  Permission,
  PermissionRow,
  Plan,
  RecordingView,
  Segment,
  Status,
  UpcomingView,
} from '../model/types';

export function iso(ms: number): string {
  return new Date(ms).toISOString().replace('.000Z', 'Z');
}

export function statusDoc(patch: Partial<Status> = {}): Status {
  return {
    account: 'signedIn',
    cloud: 'available',
    lastSynced: null,
    activity: { kind: 'idle', next: null },
    live: [],
    watchWindow: { before: 5, afterStart: 15 },
    recordUnscheduled: { slack: false },
    recordingsFolder: '/home/user/Videos/qovmark',
    setupComplete: true,
    ...patch,
  };
}

const rowTexts: Record<Permission, { title: string; why: string; action: string; hint: string }> = {
  screenRecording: {
    title: 'Screen Recording',
    why: 'Records the meeting window and its sound.',
    action: 'Allow…',
    hint: 'Turn Qovmark on in the list, then come back here.',
  },
  microphone: {
    title: 'Microphone',
    why: 'Records your voice.',
    action: 'Allow…',
    hint: 'Answer the question that comes up.',
  },
  accessibility: {
    title: 'Accessibility',
    why: 'Sees when you join or leave a call.',
    action: 'Allow…',
    hint: 'Turn Qovmark on in the list, then come back here.',
  },
  chromeAutomation: {
    title: 'Google Chrome',
    why: 'Finds Meet calls in Chrome tabs.',
    action: 'Open Chrome',
    hint: 'Start Google Chrome, then come back here.',
  },
};

export const permissionOrder: Permission[] = [
  'screenRecording',
  'microphone',
  'accessibility',
  'chromeAutomation',
];

export function permissionRow(id: Permission, state: Grant): PermissionRow {
  const t = rowTexts[id];
  const offers = state !== 'granted' && state !== 'notInstalled';
  return {
    id,
    title: t.title,
    why: t.why,
    state,
    action: offers ? { label: t.action, hint: t.hint } : null,
  };
}

/** The four rows, granted unless named otherwise. */
export function permissionRows(states: Partial<Record<Permission, Grant>> = {}): PermissionRow[] {
  return permissionOrder.map((id) => permissionRow(id, states[id] ?? 'granted'));
}

export function meetingView(
  eventId: string,
  title: string,
  startMs: number,
  platform: MeetingView['platform'] = 'zoom',
  minutes = 30,
): MeetingView {
  return { eventId, title, start: iso(startMs), end: iso(startMs + minutes * 60000), platform };
}

export function upcoming(meeting: MeetingView, plan: Plan): UpcomingView {
  return { meeting, plan };
}

/** A saved recording of the list, waiting for transcription unless told otherwise. */
export function recordingRow(
  id: string,
  title: string,
  atMs: number,
  patch: Partial<RecordingView> = {},
): RecordingView {
  return {
    id,
    title,
    platform: 'zoom',
    at: iso(atMs),
    path: `/home/user/Videos/qovmark/${id}.mp4`,
    bytes: 734_000_000,
    durationSeconds: 1834,
    status: { kind: 'saved' },
    processing: { kind: 'queued' },
    ...patch,
  };
}

export function segment(
  index: number,
  startMs: number,
  speaker: [channel: number, index: number],
  text: string,
  edited = false,
): Segment {
  return {
    index,
    startMs,
    endMs: startMs + 4000,
    speaker: { channel: speaker[0], index: speaker[1] },
    text,
    words: [],
    edited,
  };
}

/** A meeting page whose transcript holds the segments, with every speaker unnamed. */
export function meetingPage(
  id: string,
  title: string,
  startMs: number,
  segments: Segment[] | null,
  patch: Partial<MeetingPage> = {},
): MeetingPage {
  const keys = new Map(segments?.map((s) => [`${s.speaker.channel}:${s.speaker.index}`, s.speaker]));
  return {
    id,
    title,
    platform: 'zoom',
    startedAt: iso(startMs),
    endedAt: iso(startMs + 30 * 60000),
    durationSeconds: null,
    attendees: [],
    status: { kind: 'saved' },
    processing: segments ? { kind: 'ready' } : { kind: 'queued' },
    transcript: segments && {
      recording: id,
      language: 'en',
      segments,
      speakers: [...keys.values()].map((key) => ({ key, name: null })),
    },
    media: { audio: null, video: null },
    ...patch,
  };
}
