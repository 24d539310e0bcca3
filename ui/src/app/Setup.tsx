// The Set up page: each step with its state and action, the progress and the way to finish.

import { useState } from 'preact/hooks';
import { bridge } from '../bridge/bridge';
import {
  activeStep,
  attentionLine,
  blockingSteps,
  stepsLine,
  type Gate,
  type Step,
  type StepKey,
} from '../model/setup';
import type { PermissionRow } from '../model/types';
import { Frame } from './Frame';
import { dragWindow, useAlive } from './hooks';
import { useBrowserLabel } from './platform';
import { CommandButton } from './CommandButton';
import { Check } from './icons';
import { StepSymbol } from './StepSymbol';

interface Props {
  steps: Step[];
  gate: Gate;
  setRows: (rows: PermissionRow[], asked?: StepKey) => void;
  onDone: () => void;
}

/** Where the user goes on once a step's action is done: the next step's, else the footer's. */
function nextAction(): HTMLElement | null {
  return (
    document.querySelector<HTMLElement>('main .group [data-step] button') ??
    document.querySelector<HTMLElement>('main .page-foot .btn.primary') ??
    document.querySelector<HTMLElement>('main h1')
  );
}

export function SetupPage({ steps, gate, setRows, onDone }: Props) {
  const [requesting, setRequesting] = useState(false);
  const alive = useAlive();
  const active = activeStep(steps, requesting);
  const lost = gate.kind === 'lost';
  const doneCount = steps.filter((s) => s.state.done).length;
  const browser = useBrowserLabel();

  const run = async (step: Step) => {
    if (step.key === 'google') {
      // The account value of the next status shows how the sign-in goes.
      bridge.signIn().catch(() => {});
      return;
    }
    setRequesting(true);
    try {
      const rows = await bridge.requestPermission(step.key);
      if (alive.current) setRows(rows, step.key);
    } catch {
      // The next poll shows the true state.
    } finally {
      if (alive.current) setRequesting(false);
    }
  };

  const footer =
    doneCount === steps.length ? (
      <div class="ready">
        <span class="check">
          <Check />
        </span>
        <h2>Ready</h2>
        <p>
          Qovmark now records every Zoom or Meet call on your calendar, and opens by itself when
          you log in. Change that in Settings.
        </p>
        <button class="btn primary large" onClick={onDone}>
          Continue
        </button>
      </div>
    ) : (
      <>
        <div
          class="progress"
          role="progressbar"
          aria-label="Set up progress"
          aria-valuemin={0}
          aria-valuemax={steps.length}
          aria-valuenow={doneCount}
        >
          <span style={{ width: `${(doneCount / steps.length) * 100}%` }} />
        </div>
        <span class="foot-count">{`${doneCount} of ${steps.length} done`}</span>
        {!lost && (
          <button
            class="btn primary"
            disabled={blockingSteps(steps).length > 0}
            onClick={onDone}
          >
            Finish
          </button>
        )}
      </>
    );

  return (
    <Frame footer={footer} focusableBody>
      <div class="setup-head" onMouseDown={dragWindow}>
        {lost ? (
          <span class="app-icon attention" aria-hidden="true">
            !
          </span>
        ) : (
          <span class="app-icon" aria-hidden="true">
            <span class="ring" />
          </span>
        )}
        <div>
          <h1 tabIndex={-1}>{lost ? 'Qovmark needs attention' : 'Set up Qovmark'}</h1>
          <p>{gate.kind === 'lost' ? attentionLine(gate.missing, browser) : stepsLine(steps.length)}</p>
        </div>
      </div>
      <ul class="group">
        {steps.map((step) => {
          const { state } = step;
          const classes = ['row'];
          if (step === active) classes.push('active');
          else if (!state.done) classes.push('dim');
          return (
            <li key={step.key} class={classes.join(' ')} data-step={step.key}>
              <StepSymbol step={step.key} />
              <div class="row-main">
                <div class="row-title">{step.title}</div>
                <div class="row-desc">{state.detail}</div>
              </div>
              {state.done ? (
                <span class="pill ok">{state.label}</span>
              ) : (
                <span class="pill miss">{state.pill ?? (lost && state.blocks ? 'Turned off' : 'Missing')}</span>
              )}
              {!state.done && state.action !== null && (
                <CommandButton
                  class="btn small primary"
                  busy={state.busy || requesting}
                  successor={nextAction}
                  onClick={() => void run(step)}
                >
                  {state.action}
                </CommandButton>
              )}
              {step === active && !state.done && state.hint && (
                <div class="row-hint">{state.hint}</div>
              )}
            </li>
          );
        })}
      </ul>
    </Frame>
  );
}
