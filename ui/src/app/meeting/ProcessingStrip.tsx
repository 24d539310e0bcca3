// The strip above a meeting that says how its processing goes, and its actions.

import { useState } from 'preact/hooks';
import { bridge } from '../../bridge/bridge';
import type { Strip, StripAction } from '../../model/transcript';
import { CommandButton } from '../CommandButton';
import { focusLost, focusPageHeading, useAlive } from '../hooks';

const stripLabels: Record<StripAction, string> = {
  skip: "Don't process",
  retry: 'Retry',
  transcribe: 'Transcribe',
};

const strip = () => document.querySelector<HTMLElement>('main .strip');

/** The strip tells what the action did; the title stands in when the strip went too. */
const stripOrTitle = () => strip() ?? document.querySelector<HTMLElement>('main h1');

/** Runs a strip action, then loads the page again, which shows what happened. */
export function useStripActions(id: string, load: () => Promise<void>) {
  const [busy, setBusy] = useState(false);
  const alive = useAlive();

  const act = async (action: StripAction) => {
    setBusy(true);
    try {
      await (action === 'skip' ? bridge.skipProcessing(id) : bridge.transcribe(id));
    } catch {
      // The reload below shows what happened.
    }
    await load();
    if (alive.current) setBusy(false);
    // A focus lost meanwhile (a click on the page's background) goes to the strip, which tells
    // what happened; to the title, which comes first in the page, only when the strip went.
    if (focusLost()) strip()?.focus({ preventScroll: true });
    focusPageHeading();
  };

  return { busy, act };
}

interface StripProps {
  strip: Strip;
  busy: boolean;
  onAct: (action: StripAction) => void;
}

export function ProcessingStrip({ strip, busy, onAct }: StripProps) {
  return (
    <div class={`strip ${strip.tone}`} tabIndex={-1}>
      {strip.marker === 'spinner' && <span class="spinner" aria-hidden="true" />}
      {strip.marker === 'queued' && <span class="dot watch pulse" aria-hidden="true" />}
      {strip.marker === 'dot' && <span class="dot watch" aria-hidden="true" />}
      {strip.marker === 'failure' && <span class="dot fail" aria-hidden="true" />}
      <p class="strip-text">
        <b>{strip.bold}</b>
        {strip.rest}
      </p>
      {strip.actions.map((action) => (
        <CommandButton
          key={action}
          class={action === 'transcribe' ? 'btn small primary' : 'btn small'}
          busy={busy}
          successor={stripOrTitle}
          onClick={() => onAct(action)}
        >
          {stripLabels[action]}
        </CommandButton>
      ))}
    </div>
  );
}
