import { describe, expect, it } from 'vitest';
import { permissionRow, permissionRows } from '../../src/dev/fixtures';
import { linuxRows, platformRows, unkeptShare } from '../../src/model/platform';
import { attentionLine, gate, setupSteps } from '../../src/model/setup';

describe('the permission rows on Linux', () => {
  it('keep the states and which rows act, in the words of a Linux desktop', () => {
    const rows = permissionRows({
      screenRecording: 'denied',
      microphone: 'notDetermined',
      accessibility: 'denied',
      chromeAutomation: 'targetNotRunning',
    });
    const got = linuxRows(rows, 'Chromium');
    expect(got.map((r) => [r.id, r.state])).toEqual(rows.map((r) => [r.id, r.state]));
    expect(got.map((r) => r.action?.label)).toEqual(['Share Screen…', 'Allow', 'Turn On', 'Allow']);
    // A share the desktop was not let keep reads as refused: the hint says what to tick.
    // GNOME 43 names the box "Remember this selection", KDE "Allow restoring on future sessions".
    expect(got[0]!.action!.hint).toContain('“Remember this selection” (GNOME)');
    expect(got[0]!.action!.hint).toContain('“Allow restoring” (KDE)');
    expect(got[3]!.title).toBe('Automation for Chromium');
    expect(got[3]!.action!.hint).toBe('Chromium is not running. Allow opens it in the background.');
    const words = JSON.stringify(got);
    for (const mac of ['macOS', 'System Settings', 'Google Chrome', 'Mac']) expect(words).not.toContain(mac);
  });

  it('leave a row without an action without one', () => {
    const [row] = linuxRows([permissionRow('accessibility', 'granted')], 'Google Chrome');
    expect(row!.action).toBeNull();
    expect(row!.state).toBe('granted');
  });

  it('name either browser when none was found, and say so when none is installed', () => {
    const [row] = linuxRows([permissionRow('chromeAutomation', 'notInstalled')], null);
    expect(row!.title).toBe('Automation for Chrome or Chromium');
    expect(row!.why).toBe('Neither Google Chrome nor Chromium is installed. Needed only for Google Meet calls.');
  });

  it('are the program’s own on the Mac and on Windows', () => {
    const rows = permissionRows({ chromeAutomation: 'denied' });
    expect(platformRows(rows, 'mac', 'Chromium')).toBe(rows);
    expect(platformRows(rows, 'win', 'Chromium')).toBe(rows);
  });

  it('name the browser found when its automation was turned off', () => {
    const rows = permissionRows({ chromeAutomation: 'denied' });
    const lost = (r: typeof rows) => gate(true, setupSteps('signedIn', r));
    const linux = lost(linuxRows(rows, 'Chromium'));
    const mac = lost(rows);
    expect(linux.kind === 'lost' && attentionLine(linux.missing, 'Chromium')).toBe(
      'Automation for Chromium was turned off. Meet calls are not detected until it is back on.',
    );
    expect(mac.kind === 'lost' && attentionLine(mac.missing)).toBe(
      'Automation for Google Chrome was turned off. Meet calls are not detected until it is back on.',
    );
  });
});

describe('a screen share the desktop did not keep', () => {
  it('says so, with what to tick, in place of a permission turned off; other steps are as they were', () => {
    const steps = setupSteps('signedIn', linuxRows(permissionRows({ screenRecording: 'denied', microphone: 'denied' }), null));
    const said = gate(true, steps.map(unkeptShare));
    expect(said.kind === 'lost' && attentionLine(said.missing)).toBe(
      'Your desktop did not keep the screen share. Recordings fail until you share it again with ' +
        '“Remember this selection” (GNOME) or “Allow restoring” (KDE) ticked. ' +
        'Microphone was turned off. Recordings fail until it is back on.',
    );
    // A share that was kept since is simply granted.
    const granted = setupSteps('signedIn', linuxRows(permissionRows(), null));
    expect(granted.map(unkeptShare)).toEqual(granted);
  });
});
