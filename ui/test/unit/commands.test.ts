import { readFileSync } from 'node:fs';
import { afterEach, describe, expect, it, vi } from 'vitest';
import {
  commandNames,
  errorCodes,
  type CommandArgs,
  type CommandName,
  type CommandResult,
} from '../../src/bridge/commands';
import { createFakeHost } from '../../src/dev/fakeHost';
import { cannedState } from '../../src/dev/mock';

// The list the program's command table is checked against too.
const shared = JSON.parse(
  readFileSync(new URL('../../../app/commands.json', import.meta.url), 'utf8'),
) as { commands: string[]; errorCodes: string[] };

const sorted = (names: readonly string[]) => [...names].sort();

describe('the command contract', () => {
  afterEach(() => vi.useRealTimers());

  it('maps exactly the listed commands and knows exactly the listed refusal codes', () => {
    expect(new Set(shared.commands).size).toBe(shared.commands.length);
    expect(sorted(commandNames)).toEqual(sorted(shared.commands));
    expect([...errorCodes]).toEqual(shared.errorCodes);
  });

  it('has the development stand-in answer every listed command and refuse any other', async () => {
    vi.useFakeTimers();
    const fake = createFakeHost(cannedState(null, Date.parse('2025-03-03T12:00:00Z')));
    const unknown = (reason: unknown) => String(reason).startsWith('unknown command');
    for (const name of shared.commands) {
      // Arguments left out make some answers fail, but never as an unknown command.
      const reason = await fake.host.invoke(name, {}).then(
        () => null,
        (e: unknown) => e,
      );
      expect(unknown(reason), name).toBe(false);
    }
    for (const name of ['quit', 'Status', 'status ', '__proto__', 'toString']) {
      await expect(fake.host.invoke(name, {})).rejects.toBe(`unknown command ${name}`);
    }
  });

  it('types each command by its name, so a wrong argument or reply does not compile', () => {
    // tsc checks this file with the build: each marked line must stay an error.
    const args: CommandArgs<'edit_segment'>[] = [
      { id: 'r1', index: 4, text: 'hello' },
      // @ts-expect-error the index is a number
      { id: 'r1', index: '4', text: 'hello' },
      // @ts-expect-error the text is missing
      { id: 'r1', index: 4 },
    ];
    const none: CommandArgs<'status'>[] = [
      {},
      // @ts-expect-error status takes no argument
      { id: 'r1' },
    ];
    // @ts-expect-error no such command
    const name: CommandName = 'quit';
    // @ts-expect-error the meeting command answers a page, not a list
    const reply: CommandResult<'meeting'> = [];
    expect([args.length, none.length, name, reply]).toEqual([3, 2, 'quit', []]);
  });
});
