// The back end as the screens see it: one operation per command and one per event.

import type {
  Permission,
  RecordUnscheduled,
  SessionId,
  SpeakerKey,
  Status,
  WatchWindowMinutes,
} from '../model/types';
import type { CommandArgs, CommandName, CommandResult } from './commands';
import { hostTransport, type Transport, type Unlisten } from './native';

let transport: Transport = hostTransport(typeof window === 'undefined' ? undefined : window.qovmark);

/** Replaces the transport as a whole; only the development module and tests do. */
export function setTransport(next: Transport): void {
  transport = next;
}

// Typed by the command map: a wrong name or argument does not compile.
function call<K extends CommandName>(command: K, args: CommandArgs<K>): Promise<CommandResult<K>> {
  return transport.invoke(command, args) as Promise<CommandResult<K>>;
}

async function done<K extends CommandName>(command: K, args: CommandArgs<K>): Promise<void> {
  await call(command, args);
}

function on<T>(event: string, handler: (payload: T) => void): Promise<Unlisten> {
  return transport.listen(event, (payload) => handler(payload as T));
}

export const bridge = {
  status: () => call('status', {}),
  permissions: () => call('permissions', {}),
  requestPermission: (permission: Permission) => call('request_permission', { permission }),
  signIn: () => done('sign_in', {}),
  signOut: () => done('sign_out', {}),
  setWatchWindow: (watchWindow: WatchWindowMinutes) => done('set_watch_window', { watchWindow }),
  setRecordUnscheduled: (recordUnscheduled: RecordUnscheduled) =>
    call('set_record_unscheduled', { recordUnscheduled }),
  openAtLogin: () => call('open_at_login', {}),
  setOpenAtLogin: (on: boolean) => call('set_open_at_login', { on }),
  stopRecording: (id: SessionId) => done('stop_recording', { id }),
  finishSetup: () => done('finish_setup', {}),
  takeSection: () => call('take_section', {}),
  recordings: () => call('recordings', {}),
  reveal: (path: string) => done('reveal', { path }),
  revealRecordingsFolder: () => done('reveal_recordings_folder', {}),
  meeting: (id: string) => call('meeting', { id }),
  editSegment: (id: string, index: number, text: string) =>
    done('edit_segment', { id, index, text }),
  renameSpeaker: (id: string, speaker: SpeakerKey, name: string | null) =>
    done('rename_speaker', { id, speaker, name }),
  skipProcessing: (id: string) => done('skip_processing', { id }),
  transcribe: (id: string) => done('transcribe', { id }),
  acknowledgeCloudNotice: () => done('acknowledge_cloud_notice', {}),

  onStatus: (handler: (status: Status) => void) => on('status', handler),
  onNavigate: (handler: (section: unknown) => void) => on('navigate', handler),
  onRecordingsChanged: (handler: () => void) => on('recordings-changed', () => handler()),
  onMeetingChanged: (handler: (id: string) => void) => on('meeting-changed', handler),

  startDragging: () => transport.startDragging(),
};

export type Bridge = typeof bridge;
