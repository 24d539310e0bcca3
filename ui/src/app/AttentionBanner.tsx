// The banner that the other screens show while setup is lost, with the way back to Set up.

import { meaningOf, type Gate } from '../model/setup';
import { Warning } from './icons';
import { useBrowserLabel } from './platform';

export function AttentionBanner({ gate, onFix }: { gate: Gate; onFix: () => void }) {
  const browser = useBrowserLabel();
  if (gate.kind !== 'lost') return null;
  return (
    <div class="banner">
      <Warning />
      <div class="banner-lines">
        {gate.missing.map((step) => {
          const { what, effect } = meaningOf(step, browser);
          return (
            <div key={step.key}>
              <b>{what}</b> {effect}
            </div>
          );
        })}
      </div>
      <button class="btn small primary" onClick={onFix}>
        Fix…
      </button>
    </div>
  );
}
