import { describe, expect, it } from 'vitest';
import {
  ago,
  dayAndTime,
  durationClock,
  longDate,
  mediaClock,
  permissionLabel,
  platformLabel,
  size,
  startsIn,
  timeOfDay,
  followDesktopClock,
} from '../../src/model/format';

// Newer ICU puts a narrow no-break space before AM/PM.
const plain = (text: string) => text.replace(/\u202f/g, ' ');
const local = (y: number, mo: number, d: number, h: number, mi: number, s = 0) =>
  new Date(y, mo - 1, d, h, mi, s).getTime();

describe('time zone of the tests', () => {
  it('has daylight saving', () => {
    expect(new Date(2025, 0, 15).getTimezoneOffset()).toBe(300);
    expect(new Date(2025, 6, 15).getTimezoneOffset()).toBe(240);
  });
});

describe('durationClock', () => {
  it.each([
    [0, '0:00'],
    [7, '0:07'],
    [0.5, '0:00'],
    [29.8, '0:29'],
    [30, '0:30'],
    [90, '1:30'],
    [754, '12:34'],
    [3599.9, '59:59'],
    [3600, '1:00:00'],
    [3723, '1:02:03'],
    [36000, '10:00:00'],
    [445_507, '123:45:07'],
    [-5, '0:00'],
  ])('%s s reads %s', (seconds, text) => {
    expect(durationClock(seconds)).toBe(text);
  });
});

describe('mediaClock', () => {
  it.each([
    [0, '00:00'],
    [999, '00:00'],
    [7000, '00:07'],
    [90000, '01:30'],
    [754999, '12:34'],
    [3599999, '59:59'],
    [3600000, '1:00:00'],
    [3723000, '1:02:03'],
    [-1, '00:00'],
  ])('%s ms reads %s', (milliseconds, text) => {
    expect(mediaClock(milliseconds)).toBe(text);
  });
});

describe('size', () => {
  it.each([
    [0, '0 B'],
    [5, '5 B'],
    [999, '999 B'],
    [1000, '1 KB'],
    [1499, '1 KB'],
    [1500, '2 KB'],
    [999_999, '1000 KB'],
    [1_000_000, '1 MB'],
    [734_400_000, '734 MB'],
    [999_999_999, '1000 MB'],
    [1_000_000_000, '1.0 GB'],
    [1_150_000_000, '1.2 GB'],
    [1_249_999_999, '1.2 GB'],
    [1_250_000_000, '1.3 GB'],
    [12_345_000_000, '12.3 GB'],
    [999_949_999_999, '999.9 GB'],
    [999_950_000_000, '1.0 TB'],
    [1_234_500_000_000, '1.2 TB'],
  ])('%s bytes read %s', (bytes, text) => {
    expect(size(bytes)).toBe(text);
  });
});

describe('startsIn and ago', () => {
  const clock = Date.UTC(2025, 2, 3, 15, 0, 0);
  const at = (seconds: number) => clock + seconds * 1000;

  it.each([
    [240, 'Starts in 4 min'],
    [29, 'Starting now'],
    [30, 'Starts in 1 min'],
    [0, 'Starting now'],
    [-29, 'Starting now'],
    [-30, 'Started 1 min ago'],
    [-300, 'Started 5 min ago'],
    [-7200, 'Started 120 min ago'],
  ])('a start %s s away reads %s', (seconds, text) => {
    expect(startsIn(at(seconds), clock)).toBe(text);
  });

  it.each([
    [300, 'just now'],
    [0, 'just now'],
    [-29, 'just now'],
    [-30, '1 min ago'],
    [-12 * 60, '12 min ago'],
    [-(59 * 60 + 29), '59 min ago'],
    [-(59 * 60 + 30), '1 h ago'],
    [-3 * 3600, '3 h ago'],
    [-(23 * 3600 + 59 * 60), '23 h ago'],
    [-24 * 3600, '1 d ago'],
    [-49 * 3600, '2 d ago'],
  ])('%s s from the clock reads %s', (seconds, text) => {
    expect(ago(at(seconds), clock)).toBe(text);
  });

  it('reads RFC 3339 text as well as numbers', () => {
    expect(ago('2025-03-03T14:48:00Z', clock)).toBe('12 min ago');
    expect(startsIn('2025-03-03T15:04:00.000Z', clock)).toBe('Starts in 4 min');
  });
});

describe('timeOfDay and dayAndTime', () => {
  const clock = local(2025, 3, 3, 15, 0);

  it('shows the hour and two-digit minute of the locale', () => {
    expect(plain(timeOfDay(local(2025, 3, 3, 9, 5), 'en-US'))).toBe('9:05 AM');
    expect(timeOfDay(local(2025, 3, 3, 21, 5), 'de-DE')).toBe('21:05');
  });

  it("follows the desktop's clock where the program tells it, in every locale", () => {
    try {
      followDesktopClock(false);
      expect(timeOfDay(local(2025, 3, 3, 21, 5), 'en-US')).toBe('21:05');
      expect(dayAndTime(local(2025, 3, 3, 9, 5), clock, 'en-US')).toBe('Today 09:05');
      followDesktopClock(true);
      expect(plain(timeOfDay(local(2025, 3, 3, 21, 5), 'de-DE'))).toMatch(/^9:05\s?PM$/i);
      followDesktopClock(null);
      expect(plain(timeOfDay(local(2025, 3, 3, 9, 5), 'en-US'))).toBe('9:05 AM');
    } finally {
      followDesktopClock(undefined);
    }
  });

  it.each([
    ['the same day', local(2025, 3, 3, 9, 5), clock, 'Today 9:05 AM'],
    ['the day before', local(2025, 3, 2, 9, 5), clock, 'Yesterday 9:05 AM'],
    ['the day after', local(2025, 3, 4, 9, 5), clock, 'Tomorrow 9:05 AM'],
    ['two minutes past local midnight', local(2025, 3, 4, 0, 1), local(2025, 3, 3, 23, 59), 'Tomorrow 12:01 AM'],
    ['later in the year', local(2025, 3, 5, 9, 5), clock, 'Wed, Mar 5 9:05 AM'],
    ['another year', local(2024, 12, 30, 9, 5), clock, 'Dec 30, 2024 9:05 AM'],
    // 9 March 2025 has 23 hours here.
    ['the day before, across the clock change', local(2025, 3, 9, 23, 30), local(2025, 3, 10, 0, 30), 'Yesterday 11:30 PM'],
    ['the day after, across the clock change', local(2025, 11, 3, 1, 0), local(2025, 11, 2, 0, 30), 'Tomorrow 1:00 AM'],
  ])('%s', (_name, instant, at, text) => {
    expect(plain(dayAndTime(instant, at, 'en-US'))).toBe(text);
  });

  it('writes the long date of the heading', () => {
    expect(longDate(clock, 'en-US')).toBe('Monday, March 3');
  });
});

describe('labels', () => {
  it('names platforms and permissions', () => {
    expect(['zoom', 'meet', 'slack'].map((p) => platformLabel(p as 'zoom'))).toEqual([
      'Zoom',
      'Meet',
      'Slack',
    ]);
    expect(
      ['screenRecording', 'microphone', 'accessibility', 'chromeAutomation'].map((p) =>
        permissionLabel(p as 'microphone'),
      ),
    ).toEqual(['Screen Recording', 'Microphone', 'Accessibility', 'Chrome Automation']);
  });
});
