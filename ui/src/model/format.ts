// Display formats shared by every screen. Times are local; locale-dependent parts use the
// default locale unless one is given.

import type { Permission, Platform } from './types';

const formatters = new Map<string, Intl.DateTimeFormat>();

function dateFormat(locale: string | undefined, options: Intl.DateTimeFormatOptions) {
  const key = `${locale ?? ''}|${JSON.stringify(options)}`;
  let format = formatters.get(key);
  if (!format) formatters.set(key, (format = new Intl.DateTimeFormat(locale, options)));
  return format;
}

const ms = (instant: string | number): number =>
  typeof instant === 'number' ? instant : Date.parse(instant);

const pad2 = (n: number): string => String(n).padStart(2, '0');

// The desktop's 12- or 24-hour clock where the program tells it, which the tray menu follows too;
// the locale's otherwise.
let hour12: boolean | undefined;

export function followDesktopClock(twelve: boolean | null | undefined): void {
  hour12 = typeof twelve === 'boolean' ? twelve : undefined;
}

export function timeOfDay(instant: string | number, locale?: string): string {
  const options: Intl.DateTimeFormatOptions = { hour: 'numeric', minute: '2-digit' };
  if (hour12 !== undefined) options.hour12 = hour12;
  return dateFormat(locale, options).format(ms(instant));
}

function localMidnight(t: number): number {
  const d = new Date(t);
  return new Date(d.getFullYear(), d.getMonth(), d.getDate()).getTime();
}

export function dayAndTime(instant: string | number, clock: number, locale?: string): string {
  const t = ms(instant);
  const days = Math.round((localMidnight(t) - localMidnight(clock)) / 86400000);
  const time = timeOfDay(t, locale);
  if (days === 0) return `Today ${time}`;
  if (days === -1) return `Yesterday ${time}`;
  if (days === 1) return `Tomorrow ${time}`;
  const sameYear = new Date(t).getFullYear() === new Date(clock).getFullYear();
  const day = dateFormat(
    locale,
    sameYear
      ? { weekday: 'short', month: 'short', day: 'numeric' }
      : { month: 'short', day: 'numeric', year: 'numeric' },
  ).format(t);
  return `${day} ${time}`;
}

/** "Monday, March 3": the Upcoming screen's heading. */
export function longDate(clock: number, locale?: string): string {
  return dateFormat(locale, { weekday: 'long', month: 'long', day: 'numeric' }).format(clock);
}

/**
 * Elapsed times and durations: 0:07, 12:34, 1:02:03. Whole seconds only, the fraction dropped as
 * the player's clock drops it: a call of 29.8 s reads 0:29, as the 30-second rule that refuses it
 * counts, and a length reads the same in the list, on its page and in the player.
 */
export function durationClock(seconds: number): string {
  const s = Math.max(0, Math.floor(seconds));
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  return h === 0 ? `${m}:${pad2(s % 60)}` : `${h}:${pad2(m)}:${pad2(s % 60)}`;
}

/** Player positions and transcript times: 00:07, 12:34, 1:02:03. */
export function mediaClock(milliseconds: number): string {
  const s = Math.max(0, Math.floor(milliseconds / 1000));
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  return h === 0 ? `${pad2(m)}:${pad2(s % 60)}` : `${h}:${pad2(m)}:${pad2(s % 60)}`;
}

/** Decimal units; past 999.9 GB in terabytes, which keep the text as short as the column. */
export function size(bytes: number): string {
  if (Math.round(bytes / 1e8) >= 10000) return `${(Math.round(bytes / 1e11) / 10).toFixed(1)} TB`;
  if (bytes >= 1e9) return `${(Math.round(bytes / 1e8) / 10).toFixed(1)} GB`;
  if (bytes >= 1e6) return `${Math.round(bytes / 1e6)} MB`;
  if (bytes >= 1e3) return `${Math.round(bytes / 1e3)} KB`;
  return `${bytes} B`;
}

// A half minute counts as the next whole one on either side of the clock; Math.round alone
// would turn half a minute ago into none.
export function minutesUntil(instant: string | number, clock: number): number {
  const minutes = (ms(instant) - clock) / 60000;
  return Math.sign(minutes) * Math.round(Math.abs(minutes)) || 0;
}

export function startsIn(start: string | number, clock: number): string {
  const n = minutesUntil(start, clock);
  if (n > 0) return `Starts in ${n} min`;
  if (n === 0) return 'Starting now';
  return `Started ${-n} min ago`;
}

export function ago(instant: string | number, clock: number): string {
  const n = Math.max(0, -minutesUntil(instant, clock));
  if (n < 1) return 'just now';
  if (n < 60) return `${n} min ago`;
  const h = Math.floor(n / 60);
  return h < 24 ? `${h} h ago` : `${Math.floor(h / 24)} d ago`;
}

/** Seconds from an instant to the clock, never below zero. */
export function elapsedSeconds(since: string, clock: number): number {
  return Math.max(0, (clock - ms(since)) / 1000);
}

const platformLabels: Record<Platform, string> = { zoom: 'Zoom', meet: 'Meet', slack: 'Slack' };

export function platformLabel(platform: Platform): string {
  return platformLabels[platform] ?? platform;
}

const permissionLabels: Record<Permission, string> = {
  screenRecording: 'Screen Recording',
  microphone: 'Microphone',
  accessibility: 'Accessibility',
  chromeAutomation: 'Chrome Automation',
};

export function permissionLabel(permission: Permission): string {
  return permissionLabels[permission] ?? permission;
}
