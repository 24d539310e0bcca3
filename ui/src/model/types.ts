// The records the back end sends to the page, as its commands and events write them.

export type Platform = 'zoom' | 'meet' | 'slack';
export type Permission = 'screenRecording' | 'microphone' | 'accessibility' | 'chromeAutomation';
export type Grant = 'granted' | 'denied' | 'notDetermined' | 'targetNotRunning' | 'notInstalled';
export type Account =
  | 'notConfigured'
  | 'signedOut'
  | 'signingIn'
  | 'signedIn'
  | 'signInAgain'
  | 'signingInAgain';
export type Cloud =
  | 'available'
  | 'noticePending'
  | 'signedOut'
  | 'signInAgain'
  | 'otherDomain'
  | 'checking'
  | 'serviceOff'
  | 'offline'
  | 'limitReached'
  | 'dailyLimit';
export type Section = 'setup' | 'upcoming' | 'recordings' | 'settings';
export type OpenAtLogin = 'on' | 'off' | 'needsApproval' | 'unavailable';

/** RFC 3339 text in UTC. */
export type Instant = string;

export interface MeetingView {
  eventId: string;
  title: string;
  start: Instant;
  end: Instant;
  platform: Platform;
}

export interface SessionView {
  title: string;
  platform: Platform;
}

export type ActivityView =
  | { kind: 'idle'; next: { meeting: MeetingView; opensAt: Instant } | null }
  | { kind: 'watching'; meeting: MeetingView }
  | { kind: 'recording'; session: SessionView; startedAt: Instant }
  | { kind: 'saving'; session: SessionView }
  // The call goes on but is not being recorded, for `reason`.
  | { kind: 'failed'; session: SessionView; reason: string };

export type SessionId =
  | { scheduled: string }
  | { unscheduled: { platform: Platform; startedAt: Instant } };

export interface LiveView {
  id: SessionId;
  title: string;
  platform: Platform;
  startedAt: Instant | null;
  /** What the recording in progress has lost so far; null (or absent) while nothing. */
  lost?: Lost | null;
}

export interface WatchWindowMinutes {
  before: number;
  afterStart: number;
}

export interface RecordUnscheduled {
  slack: boolean;
}

export interface Status {
  account: Account;
  cloud: Cloud;
  lastSynced: Instant | null;
  activity: ActivityView;
  live: LiveView[];
  watchWindow: WatchWindowMinutes;
  recordUnscheduled: RecordUnscheduled;
  recordingsFolder: string;
  setupComplete: boolean;
  // Why the last sign-in failed; absent from hosts that do not say.
  signInFailure?: string | null;
  // Why the sign-in kept from an earlier run could not be read, in the keyring's words ("the
  // keyring is locked: …"); absent from hosts that do not say.
  tokenUnreadable?: string | null;
}

export interface PermissionRow {
  id: Permission;
  title: string;
  why: string;
  state: Grant;
  action: { label: string; hint: string } | null;
}

export type Plan =
  | { kind: 'willRecord' | 'watching' | 'recording' | 'saving' | 'missed' }
  | { kind: 'blocked'; permission: Permission }
  | { kind: 'failed'; reason: string };

export interface UpcomingView {
  meeting: MeetingView;
  plan: Plan;
}

export type Processing =
  | { kind: 'queued' | 'extracting' | 'transcribing' | 'ready' | 'notProcessed' | 'skipped' }
  | {
      kind: 'failed';
      at: 'extracting' | 'transcribing';
      retryAt: Instant | null;
      reason: string | null;
      attempts: number;
      /** The failure's code when the recording itself decided it (core/final_failures.json). */
      code?: string | null;
    };

/** Why a capture ended before it was saved; the page words it, the reason is the log's text. */
export type StopCause =
  | 'unknown'
  | 'diskFull'
  | 'writeFailed'
  | 'captureFailed'
  | 'noPermission'
  | 'noDisplay'
  | 'quit'
  | 'crash';

export type RecordingStatus =
  | { kind: 'saved' }
  | { kind: 'incomplete'; reason: string; cause?: StopCause }
  | { kind: 'failed'; reason: string };

/** Whole seconds whose picture or sound could not be saved. */
export interface Lost {
  pictureSeconds: number;
  soundSeconds: number;
}

export interface RecordingView {
  id: string;
  title: string;
  platform: Platform | null;
  at: Instant;
  path: string | null;
  bytes: number | null;
  durationSeconds: number | null;
  status: RecordingStatus;
  /** Null (or absent) when nothing was lost. */
  lost?: Lost | null;
  processing: Processing | null;
}

export interface RecordingsView {
  upcoming: UpcomingView[];
  recordings: RecordingView[];
}

export interface SpeakerKey {
  channel: number;
  index: number;
}

export interface Attendee {
  name: string | null;
  email: string;
}

export interface Segment {
  index: number;
  startMs: number;
  endMs: number;
  speaker: SpeakerKey;
  text: string;
  words: { startMs: number; endMs: number; text: string }[];
  edited: boolean;
}

export interface Transcript {
  recording: string;
  language: string;
  segments: Segment[];
  speakers: { key: SpeakerKey; name: string | null }[];
}

export interface MeetingPage {
  id: string;
  title: string;
  platform: Platform | null;
  startedAt: Instant;
  endedAt: Instant;
  /** The recording file's own length as the catalogue measured it; null when it cannot be. */
  durationSeconds: number | null;
  attendees: Attendee[];
  status: RecordingStatus;
  /** Whole seconds whose picture or sound could not be saved; null (or absent) when none. */
  lost?: Lost | null;
  processing: Processing;
  transcript: Transcript | null;
  media: { audio: string | null; video: string | null };
}
