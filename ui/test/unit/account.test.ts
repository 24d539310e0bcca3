// app/account_texts.json is the table the tray's side is held to as well: in each account
// state the page says what the tray menu and the window's subtitle say.
import { readFileSync } from 'node:fs';
import { describe, expect, it } from 'vitest';
import { accountRow } from '../../src/model/settings';
import { attentionLine, gate, googleStep } from '../../src/model/setup';
import type { Account } from '../../src/model/types';

interface AccountTexts {
  name: string;
  account: Account;
  tokenUnreadable: string | null;
  tray: string[];
  settings: { title: string; description: string };
  banner: string | null;
}

const table: { states: AccountTexts[] } = JSON.parse(
  readFileSync(new URL('../../../app/account_texts.json', import.meta.url), 'utf8'),
);

describe('the account texts', () => {
  it.each(table.states.map((row) => [row.name, row] as const))('%s', (_name, row) => {
    const { title, description } = accountRow(row.account, null, 0, row.tokenUnreadable);
    expect({ title, description }).toEqual(row.settings);
    const lost = gate(true, [googleStep(row.account, null, row.tokenUnreadable)]);
    expect(lost.kind === 'lost' ? attentionLine(lost.missing) : null).toBe(row.banner);
  });

  it('names the same state on the page as in the tray while the kept sign-in cannot be read', () => {
    const unreadable = table.states.filter((row) => row.tokenUnreadable !== null);
    expect(unreadable.length).toBeGreaterThan(0);
    for (const row of unreadable) {
      expect(row.settings.title).toBe(row.tray[0]);
      expect(row.banner?.startsWith(`${row.tray[0]}.`)).toBe(true);
      // The tray's second line is the page's word on what still records.
      expect(row.banner).toContain(row.tray[1]);
    }
  });
});
