// The coloured symbol of a setup step, shown by the Set up page and by Settings.

import type { StepKey } from '../model/setup';
import { Automation, Display, Figure, GoogleMark, Microphone, Warning } from './icons';

const symbols: Record<StepKey, { tone: string; Icon: () => preact.JSX.Element }> = {
  google: { tone: 'google', Icon: GoogleMark },
  screenRecording: { tone: 'blue', Icon: Display },
  microphone: { tone: 'red', Icon: Microphone },
  accessibility: { tone: 'purple', Icon: Figure },
  chromeAutomation: { tone: 'orange', Icon: Automation },
};

export function StepSymbol({ step }: { step: StepKey }) {
  const { tone, Icon } = symbols[step] ?? { tone: 'grey', Icon: Warning };
  return (
    <span class={`symbol ${tone}`}>
      <Icon />
    </span>
  );
}
