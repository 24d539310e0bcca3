// A stand-in for the program behind the page: answers the commands from a small state and
// sends the events the real one would. The development module and the browser tests use it.

import type { CommandArgs, CommandName, CommandResult, ErrorCode } from '../bridge/commands';
import type { Host } from '../bridge/native';
import type {
  MeetingPage,
  OpenAtLogin,
  Permission,
  PermissionRow,
  RecordingsView,
  Section,
  Status,
} from '../model/types';

export interface FakeState {
  status: Status;
  permissions: PermissionRow[];
  recordings: RecordingsView;
  pendingSection: Section | null;
  openAtLogin: OpenAtLogin;
  /** Meeting pages by recording id. */
  meetings: Record<string, MeetingPage>;
  /** Permissions whose request the desktop answers without a grant (a share it did not keep). */
  keepsNoGrant?: Permission[];
}

export interface FakeCall {
  command: string;
  args: Record<string, unknown>;
}

export interface FakeHost {
  /** What the page sees as window.qovmark. */
  host: Host;
  state: FakeState;
  calls: FakeCall[];
  drags: number;
  /** The next `times` calls of the command fail with the text. */
  fail(command: CommandName, text: string, times?: number): void;
  /** Calls of the command wait until it is released. */
  hold(command: CommandName): void;
  release(command: CommandName): void;
  /** Sends an event to the page as the program does. */
  emit(name: string, payload: unknown): void;
  /** Changes the status document and sends it, as the status handle does. */
  updateStatus(patch: Partial<Status>): void;
}

// The program's refusal of an id that names no recording, as its host rejects with it.
const notARecording = (): { message: string; code: ErrorCode } => ({
  message: 'not a recording',
  code: 'notARecording',
});

const copy = <T>(value: T): T => JSON.parse(JSON.stringify(value ?? null)) as T;

export function createFakeHost(initial: FakeState): FakeHost {
  const state = copy(initial);
  const failures = new Map<string, { text: string; times: number }>();
  const held = new Map<string, (() => void)[]>();

  const fake: FakeHost = {
    state,
    calls: [],
    drags: 0,
    host: {
      invoke: (command, args) => run(command, copy(args) as Record<string, unknown>),
      startDragging: () => {
        fake.drags += 1;
      },
    },
    fail(command, text, times = 1) {
      failures.set(command, { text, times });
    },
    hold(command) {
      if (!held.has(command)) held.set(command, []);
    },
    release(command) {
      const waiting = held.get(command) ?? [];
      held.delete(command);
      for (const go of waiting) go();
    },
    emit(name, payload) {
      fake.host.emit?.(name, copy(payload));
    },
    updateStatus(patch) {
      const next = { ...state.status, ...copy(patch) };
      if (JSON.stringify(next) === JSON.stringify(state.status)) return;
      state.status = next;
      fake.emit('status', next);
    },
  };

  async function run(command: string, args: Record<string, unknown>): Promise<unknown> {
    fake.calls.push({ command, args });
    const waiting = held.get(command);
    if (waiting) await new Promise<void>((go) => waiting.push(go));
    else await Promise.resolve();
    const failure = failures.get(command);
    if (failure) {
      if (--failure.times <= 0) failures.delete(command);
      throw failure.text;
    }
    return copy(answer(command, args));
  }

  // One answer per command, typed by the command map: a command missing here does not compile.
  const answers: { [K in CommandName]: (args: CommandArgs<K>) => CommandResult<K> } = {
    status: () => state.status,
    permissions: () => state.permissions,
    request_permission: ({ permission }) => {
      if (state.keepsNoGrant?.includes(permission)) return state.permissions;
      state.permissions = state.permissions.map((row) =>
        row.id === permission ? { ...row, state: 'granted', action: null } : row,
      );
      return state.permissions;
    },
    sign_in: () => {
      fake.updateStatus({ account: 'signingIn' });
      setTimeout(
        () => fake.updateStatus({ account: 'signedIn', lastSynced: new Date().toISOString() }),
        1500,
      );
      return null;
    },
    sign_out: () => {
      fake.updateStatus({ account: 'signedOut', lastSynced: null });
      return null;
    },
    set_watch_window: ({ watchWindow: w }) => {
      if (w.before > 60 || w.afterStart > 180) {
        throw 'watch window must be at most 60 minutes before and 180 minutes after the start';
      }
      fake.updateStatus({ watchWindow: w });
      return w;
    },
    set_record_unscheduled: ({ recordUnscheduled: r }) => {
      fake.updateStatus({ recordUnscheduled: r });
      return r;
    },
    open_at_login: () => state.openAtLogin,
    set_open_at_login: ({ on }) => {
      state.openAtLogin = on ? 'on' : 'off';
      return state.openAtLogin;
    },
    stop_recording: ({ id }) => {
      const key = JSON.stringify(id);
      fake.updateStatus({
        live: state.status.live.filter((entry) => JSON.stringify(entry.id) !== key),
      });
      return null;
    },
    finish_setup: () => {
      fake.updateStatus({ setupComplete: true });
      return null;
    },
    take_section: () => {
      const section = state.pendingSection;
      state.pendingSection = null;
      return section;
    },
    recordings: () => state.recordings,
    meeting: ({ id }) => recording(id),
    acknowledge_cloud_notice: () => {
      fake.updateStatus({ cloud: 'available' });
      return null;
    },
    edit_segment: (args) => {
      const text = String(args.text).trim();
      if (text === '') throw 'a line cannot be empty';
      const page = recording(args.id);
      const line = page.transcript?.segments.find((s) => s.index === args.index);
      if (!line) throw `recording ${page.id} has no line ${String(args.index)}`;
      Object.assign(line, { text, edited: true });
      fake.emit('meeting-changed', page.id);
      return null;
    },
    rename_speaker: (args) => {
      const page = recording(args.id);
      const key = args.speaker;
      const speaker = page.transcript?.speakers.find(
        (s) => s.key.channel === key.channel && s.key.index === key.index,
      );
      if (!speaker) throw `recording ${page.id} has no speaker ${key.channel}:${key.index}`;
      speaker.name = typeof args.name === 'string' && args.name.trim() !== '' ? args.name.trim() : null;
      fake.emit('meeting-changed', page.id);
      return null;
    },
    skip_processing: ({ id }) => changeProcessing(id, { kind: 'skipped' }),
    transcribe: ({ id }) => {
      changeProcessing(id, { kind: 'queued' });
      return null;
    },
    reveal: () => null,
    reveal_recordings_folder: () => null,
  };

  function answer(command: string, args: Record<string, unknown>): unknown {
    if (!Object.hasOwn(answers, command)) throw `unknown command ${command}`;
    // The arguments as the page sent them, taken to be what the map says the bridge sends.
    const handler = answers[command as CommandName] as (args: Record<string, unknown>) => unknown;
    return handler(args);
  }

  function recording(id: unknown): MeetingPage {
    const page = typeof id === 'string' ? state.meetings[id] : undefined;
    if (!page) throw notARecording();
    return page;
  }

  // As the store does: the listing and the page change together, then both events go out.
  function changeProcessing(id: unknown, processing: MeetingPage['processing']): boolean {
    const row = state.recordings.recordings.find((r) => r.id === id);
    const page = typeof id === 'string' ? state.meetings[id] : undefined;
    if (!row && !page) throw notARecording();
    if (row) row.processing = processing;
    if (page) page.processing = processing;
    fake.emit('meeting-changed', id);
    fake.emit('recordings-changed', null);
    return true;
  }

  return fake;
}
