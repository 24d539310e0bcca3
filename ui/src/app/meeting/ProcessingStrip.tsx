// The strip above a meeting that says how its processing goes, and its actions.

import { useState } from 'preact/hooks';
import { bridge } from '../../bridge/bridge';
import type { Strip, StripAction } from '../../model/transcript';
import { focusLost, focusPageHeading, useAlive } from '../hooks';

const stripLabels: Record<StripAction, string> = {
  skip: "Don't process",
  retry: 'Retry',
  transcribe: 'Transcribe',
};

/** Runs a strip action, then loads the page again, which shows what happened. */
export function useStripActions(id: string, load: () => Promise<void>) {
  const [busy, setBusy] = useState(false);
  const alive = useAlive();

  const strip = () => document.querySelector<HTMLElement>('main .strip');
  const act = async (action: StripAction) => {
    // Its buttons are disabled meanwhile and may go: the strip, which tells what happened, keeps
    // the focus, and the title takes it should the strip go too.
    strip()?.focus({ preventScroll: true });
    setBusy(true);
    try {
      await (action === 'skip' ? bridge.skipProcessing(id) : bridge.transcribe(id));
    } catch {
      // The reload below shows what happened.
    }
    await load();
    if (alive.current) setBusy(false);
    // The strip first; the title, which comes first in the page, only when the strip went.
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
        <button
          key={action}
          class={action === 'transcribe' ? 'btn small primary' : 'btn small'}
          disabled={busy}
          onClick={() => onAct(action)}
        >
          {stripLabels[action]}
        </button>
      ))}
    </div>
  );
}
