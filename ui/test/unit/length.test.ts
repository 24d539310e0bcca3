import { describe, expect, it } from 'vitest';
import { mediaClock } from '../../src/model/format';
import { knownLength, lengthText, lossLine, playerLength } from '../../src/model/length';

const page = (durationSeconds: number | null) => ({
  startedAt: '2025-03-02T12:00:00Z',
  endedAt: '2025-03-02T12:10:00Z',
  durationSeconds,
});

describe('knownLength', () => {
  it('takes the catalogued seconds and the stored span in milliseconds', () => {
    expect(knownLength(page(75.5))).toEqual({ catalogued: 75500, span: 600000 });
    expect(knownLength(page(null))).toEqual({ catalogued: null, span: 600000 });
    expect(knownLength(null)).toEqual({ catalogued: null, span: 0 });
    expect(knownLength({ ...page(null), endedAt: '2025-03-02T11:00:00Z' }).span).toBe(0);
  });
});

describe('playerLength', () => {
  const catalogued = { catalogued: 75000, span: 600000 };
  const uncatalogued = { catalogued: null, span: 600000 };
  it.each([
    ['a file that says its length', 75.25, catalogued, 75250],
    ['no metadata yet', null, catalogued, 75000],
    ['a header that says 0', 0, catalogued, 75000],
    ['a length that cannot be read', Number.NaN, catalogued, 75000],
    ['a stream without an end', Number.POSITIVE_INFINITY, catalogued, 75000],
    ['only the first fragments', 2, catalogued, 75000],
    ['nothing catalogued, the file knows', 61, uncatalogued, 61000],
    ['nothing catalogued, the file knows less than the span', 2, uncatalogued, 2000],
    ['nothing catalogued nor known', Number.POSITIVE_INFINITY, uncatalogued, 600000],
    ['nothing known at all', null, { catalogued: null, span: 0 }, 0],
  ])('%s', (_, media, known, expected) => {
    expect(playerLength(media, known)).toBe(expected);
  });
});

describe('lengthText', () => {
  // The list and the facts line show lengthText, the player mediaClock of the same length: the
  // same whole seconds, on either side of the 30-second rule and of an hour.
  it.each<[number | null, string, string | null]>([
    [null, '—', null],
    [29.8, '0:29', '00:29'],
    [30, '0:30', '00:30'],
    [52.6, '0:52', '00:52'],
    [3599.9, '59:59', '59:59'],
    [36000, '10:00:00', '10:00:00'],
    [445_507.9, '123:45:07', '123:45:07'],
  ])('%s s', (seconds, listed, played) => {
    expect(lengthText(seconds)).toBe(listed);
    if (seconds !== null) expect(mediaClock(playerLength(seconds, knownLength({ ...page(seconds) })))).toBe(played);
  });
});

describe('lossLine', () => {
  it.each<[{ pictureSeconds: number; soundSeconds: number } | null | undefined, string | null]>([
    [undefined, null],
    [null, null],
    [{ pictureSeconds: 0, soundSeconds: 0 }, null],
    [{ pictureSeconds: 12, soundSeconds: 0 }, "12 s of this recording's picture could not be saved."],
    [{ pictureSeconds: 0, soundSeconds: 1 }, "1 s of this recording's sound could not be saved."],
    [{ pictureSeconds: 41, soundSeconds: 3 }, "41 s of this recording's picture and 3 s of its sound could not be saved."],
  ])('%j', (lost, line) => {
    expect(lossLine(lost)).toBe(line);
  });
});
