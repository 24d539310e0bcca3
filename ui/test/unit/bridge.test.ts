import { afterEach, describe, expect, it, vi } from 'vitest';
import { bridge, setTransport } from '../../src/bridge/bridge';
import { commandNames } from '../../src/bridge/commands';
import { CommandError, errorCode, hostTransport, type Host } from '../../src/bridge/native';

function host(reply: (command: string, args: object) => Promise<unknown>): Host {
  return { invoke: reply };
}

describe('the transport over the host', () => {
  it('passes the command and its arguments and answers the reply', async () => {
    const seen: [string, object][] = [];
    const t = hostTransport(host(async (c, a) => (seen.push([c, a]), { ok: 1 })));
    await expect(t.invoke('status', {})).resolves.toEqual({ ok: 1 });
    expect(seen).toEqual([['status', {}]]);
  });

  it.each<[string, unknown, string]>([
    ['a text', 'recording 5 does not exist', 'recording 5 does not exist'],
    ['an Error', new Error('sending on a closed channel'), 'sending on a closed channel'],
    ['another value', { code: 3 }, '{"code":3}'],
  ])('rejects with the error text when the host rejects with %s', async (_name, reason, text) => {
    const t = hostTransport(host(() => Promise.reject(reason)));
    const error = await t.invoke('finish_setup', {}).catch((e: unknown) => e);
    expect(error).toBeInstanceOf(CommandError);
    expect((error as Error).message).toBe(text);
  });

  it.each<[string, unknown, string, string | null]>([
    [
      'a coded refusal',
      { message: 'not a recording', code: 'notARecording' },
      'not a recording',
      'notARecording',
    ],
    ['a refusal without a code', { message: 'database is locked' }, 'database is locked', null],
    ['a code the page does not know', { message: 'gone', code: 'elsewhere' }, 'gone', null],
    ['a text', 'not a recording', 'not a recording', null],
  ])('keeps the code of %s apart from its text', async (_name, reason, text, code) => {
    const t = hostTransport(host(() => Promise.reject(reason)));
    const error = await t.invoke('meeting', { id: 'r1' }).catch((e: unknown) => e);
    expect(error).toBeInstanceOf(CommandError);
    expect((error as Error).message).toBe(text);
    expect(errorCode(error)).toBe(code);
  });

  it('rejects when there is no host', async () => {
    await expect(hostTransport(undefined).invoke('status', {})).rejects.toBeInstanceOf(CommandError);
  });

  it('delivers emitted events to the listeners of that name until they unlisten', async () => {
    const h = host(async () => null);
    const t = hostTransport(h);
    const got: unknown[] = [];
    const un1 = await t.listen('status', (p) => got.push(['a', p]));
    await t.listen('status', (p) => got.push(['b', p]));
    await t.listen('navigate', (p) => got.push(['n', p]));
    h.emit?.('status', 1);
    un1();
    h.emit?.('status', 2);
    h.emit?.('meeting-changed', 'x');
    expect(got).toEqual([['a', 1], ['b', 1], ['b', 2]]);
  });

  it('goes on delivering when one handler throws', async () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    const h = host(async () => null);
    const t = hostTransport(h);
    const got: unknown[] = [];
    await t.listen('status', () => {
      throw new Error('boom');
    });
    await t.listen('status', (p) => got.push(p));
    h.emit?.('status', 7);
    expect(got).toEqual([7]);
    expect(error).toHaveBeenCalledOnce();
    error.mockRestore();
  });

  it('forwards window drags to the host when it offers them', () => {
    let drags = 0;
    hostTransport({ invoke: async () => null, startDragging: () => (drags += 1) }).startDragging();
    hostTransport({ invoke: async () => null }).startDragging();
    expect(drags).toBe(1);
  });
});

describe('the bridge', () => {
  afterEach(() => setTransport(hostTransport(undefined)));

  it('sends each command by its name with its argument keys', async () => {
    const sent: [string, object][] = [];
    setTransport({
      invoke: async (command, args) => (sent.push([command, args]), null),
      listen: async () => () => {},
      startDragging: () => {},
    });
    const id = { scheduled: 'ev' };
    const speaker = { channel: 1, index: 2 };
    await bridge.status();
    await bridge.permissions();
    await bridge.requestPermission('microphone');
    await bridge.signIn();
    await bridge.signOut();
    await bridge.setWatchWindow({ before: 5, afterStart: 15 });
    await bridge.setRecordUnscheduled({ slack: true });
    await bridge.openAtLogin();
    await bridge.setOpenAtLogin(true);
    await bridge.stopRecording(id);
    await bridge.finishSetup();
    await bridge.takeSection();
    await bridge.recordings();
    await bridge.reveal('/v/a.mp4');
    await bridge.revealRecordingsFolder();
    await bridge.meeting('r1');
    await bridge.editSegment('r1', 4, 'hello');
    await bridge.renameSpeaker('r1', speaker, null);
    await bridge.skipProcessing('r1');
    await bridge.transcribe('r1');
    await bridge.acknowledgeCloudNotice();
    expect(sent).toEqual([
      ['status', {}],
      ['permissions', {}],
      ['request_permission', { permission: 'microphone' }],
      ['sign_in', {}],
      ['sign_out', {}],
      ['set_watch_window', { watchWindow: { before: 5, afterStart: 15 } }],
      ['set_record_unscheduled', { recordUnscheduled: { slack: true } }],
      ['open_at_login', {}],
      ['set_open_at_login', { on: true }],
      ['stop_recording', { id }],
      ['finish_setup', {}],
      ['take_section', {}],
      ['recordings', {}],
      ['reveal', { path: '/v/a.mp4' }],
      ['reveal_recordings_folder', {}],
      ['meeting', { id: 'r1' }],
      ['edit_segment', { id: 'r1', index: 4, text: 'hello' }],
      ['rename_speaker', { id: 'r1', speaker, name: null }],
      ['skip_processing', { id: 'r1' }],
      ['transcribe', { id: 'r1' }],
      ['acknowledge_cloud_notice', {}],
    ]);
    // Every command of the map has its operation.
    expect(new Set(sent.map(([command]) => command))).toEqual(new Set(commandNames));
  });

  it('listens to the four events by their names', async () => {
    const names: string[] = [];
    setTransport({
      invoke: async () => null,
      listen: async (name) => (names.push(name), () => {}),
      startDragging: () => {},
    });
    await bridge.onStatus(() => {});
    await bridge.onNavigate(() => {});
    await bridge.onRecordingsChanged(() => {});
    await bridge.onMeetingChanged(() => {});
    expect(names).toEqual(['status', 'navigate', 'recordings-changed', 'meeting-changed']);
  });
});
