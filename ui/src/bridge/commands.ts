// The commands the program answers, each with its argument object and its reply, and the codes
// of the refusals the page acts on. The program's table, this map and the development stand-in
// are each checked against app/commands.json by their tests.

import type {
  MeetingPage,
  OpenAtLogin,
  Permission,
  PermissionRow,
  RecordUnscheduled,
  RecordingsView,
  Section,
  SessionId,
  SpeakerKey,
  Status,
  WatchWindowMinutes,
} from '../model/types';

/** The argument object of a command that takes none. */
export type NoArgs = Record<string, never>;

// A command's types: nothing at run time but its name as a key.
const command = <Args extends object, Result>() => ({}) as { args: Args; result: Result };

export const commands = {
  status: command<NoArgs, Status>(),
  permissions: command<NoArgs, PermissionRow[]>(),
  request_permission: command<{ permission: Permission }, PermissionRow[]>(),
  sign_in: command<NoArgs, null>(),
  sign_out: command<NoArgs, null>(),
  set_watch_window: command<{ watchWindow: WatchWindowMinutes }, WatchWindowMinutes>(),
  set_record_unscheduled: command<{ recordUnscheduled: RecordUnscheduled }, RecordUnscheduled>(),
  open_at_login: command<NoArgs, OpenAtLogin>(),
  set_open_at_login: command<{ on: boolean }, OpenAtLogin>(),
  stop_recording: command<{ id: SessionId }, null>(),
  finish_setup: command<NoArgs, null>(),
  take_section: command<NoArgs, Section | null>(),
  recordings: command<NoArgs, RecordingsView>(),
  reveal: command<{ path: string }, null>(),
  reveal_recordings_folder: command<NoArgs, null>(),
  meeting: command<{ id: string }, MeetingPage>(),
  edit_segment: command<{ id: string; index: number; text: string }, null>(),
  rename_speaker: command<{ id: string; speaker: SpeakerKey; name: string | null }, null>(),
  /** Answers false when the job is being transcribed or the recording has a transcript. */
  skip_processing: command<{ id: string }, boolean>(),
  transcribe: command<{ id: string }, null>(),
  acknowledge_cloud_notice: command<NoArgs, null>(),
};

export type Commands = typeof commands;
export type CommandName = keyof Commands;
export type CommandArgs<K extends CommandName> = Commands[K]['args'];
export type CommandResult<K extends CommandName> = Commands[K]['result'];

export const commandNames = Object.keys(commands) as CommandName[];

/** The codes of the refusals the page tells apart; any other refusal is only its text. */
export const errorCodes = ['notARecording'] as const;
export type ErrorCode = (typeof errorCodes)[number];
