// What the user may change: open at login, the watch window, Slack huddles; and the folder,
// the Google account and the permissions as they stand.

import { useCallback, useContext, useEffect, useRef, useState } from 'preact/hooks';
import type { ComponentChildren } from 'preact';
import { bridge } from '../bridge/bridge';
import { errorText } from '../bridge/native';
import {
  accountRow,
  exampleSpan,
  openAtLoginText,
  stepperValue,
  type AccountButton,
} from '../model/settings';
import type { Gate, Step } from '../model/setup';
import type { OpenAtLogin, Status, WatchWindowMinutes } from '../model/types';
import { fileManagerName, type Os } from '../runtime';
import { AttentionBanner } from './AttentionBanner';
import { CommandButton } from './CommandButton';
import { Frame } from './Frame';
import { PlatformContext } from './platform';
import { useAlive, useRefresh, useRevealFailure } from './hooks';
import { Clock, Cog, Folder, GoogleMark } from './icons';
import { StepSymbol } from './StepSymbol';

interface Props {
  status: Status;
  steps: Step[];
  gate: Gate;
  os: Os;
  clock: number;
  patch: (members: Partial<Status>) => void;
  onFix: () => void;
}

// Watch-window changes reach the back end one after another in the order they were made,
// also across visits of this screen.
let watchChain: Promise<unknown> = Promise.resolve();

function sendWatchWindow(pair: WatchWindowMinutes): void {
  watchChain = watchChain.then(() => bridge.setWatchWindow(pair)).catch(() => {});
}

export function SettingsPage({ status, steps, gate, os, clock, patch, onFix }: Props) {
  return (
    <Frame title="Settings">
      <AttentionBanner gate={gate} onFix={onFix} />
      <GeneralSection os={os} />
      <WatchWindowSection watchWindow={status.watchWindow} patch={patch} />
      <SlackSection status={status} patch={patch} />
      <RecordingsSection status={status} os={os} />
      <AccountSection status={status} clock={clock} />
      <PermissionsSection steps={steps} onFix={onFix} />
    </Frame>
  );
}

function GeneralSection({ os }: { os: Os }) {
  const alive = useAlive();
  const login = useOpenAtLogin(alive);
  const { tray } = useContext(PlatformContext);
  const loginText = openAtLoginText(login.value, os, tray);

  return (
    <>
      <h2 class="section-head">General</h2>
      <ul class="group">
        <SettingRow
          symbol={<SymbolTile tone="grey"><Cog /></SymbolTile>}
          title="Open at login"
          controls={
            <Switch
              on={login.value === 'on'}
              label="Open at login"
              busy={login.changing}
              disabled={login.value === null || login.value === 'unavailable'}
              onChange={login.change}
            />
          }
        >
          {loginText !== null && <div class="row-desc">{loginText}</div>}
          {login.error !== null && (
            <div class="row-desc error" role="alert">{`Could not change: ${login.error}`}</div>
          )}
        </SettingRow>
      </ul>
    </>
  );
}

function WatchWindowSection({
  watchWindow,
  patch,
}: {
  watchWindow: WatchWindowMinutes;
  patch: Props['patch'];
}) {
  const changeWatch = (member: keyof WatchWindowMinutes, value: number) => {
    const pair = { ...watchWindow, [member]: value };
    patch({ watchWindow: pair });
    sendWatchWindow(pair);
  };
  const { before, afterStart } = watchWindow;

  return (
    <>
      <h2 class="section-head">Watch window</h2>
      <ul class="group">
        <SettingRow
          symbol={<SymbolTile tone="blue"><Clock /></SymbolTile>}
          title="Start watching"
          controls={
            <Stepper
              value={before}
              min={0}
              max={60}
              label="Start watching"
              onCommit={(v) => changeWatch('before', v)}
            />
          }
        >
          <div class="row-desc">before the meeting start time</div>
        </SettingRow>
        <SettingRow
          symbol={<span class="symbol blank" />}
          title="Stop watching"
          controls={
            <Stepper
              value={afterStart}
              min={0}
              max={180}
              label="Stop watching"
              onCommit={(v) => changeWatch('afterStart', v)}
            />
          }
        >
          <div class="row-desc">after the start time, if you never joined</div>
        </SettingRow>
      </ul>
      <p class="note">
        {'Qovmark looks for a Zoom or Meet join from '}
        <span class="example">{exampleSpan(before, afterStart)}</span>
        {' for a 10:00 meeting. A recording runs until you leave, even past the window.'}
      </p>
    </>
  );
}

function SlackSection({ status, patch }: { status: Status; patch: Props['patch'] }) {
  const alive = useAlive();
  const [slack, setSlack] = useState<{ busy: boolean; error: string | null }>({ busy: false, error: null });

  const changeSlack = async (on: boolean) => {
    setSlack({ busy: true, error: null });
    try {
      const stored = await bridge.setRecordUnscheduled({ slack: on });
      if (!alive.current) return;
      patch({ recordUnscheduled: stored });
      setSlack({ busy: false, error: null });
    } catch (e) {
      if (alive.current) setSlack({ busy: false, error: errorText(e) });
    }
  };

  return (
    <>
      <h2 class="section-head">Slack</h2>
      <ul class="group">
        <SettingRow
          symbol={<span class="symbol slack">#</span>}
          title="Record Slack huddles"
          controls={
            <Switch
              on={status.recordUnscheduled.slack}
              label="Record Slack huddles"
              busy={slack.busy}
              onChange={(on) => void changeSlack(on)}
            />
          }
        >
          <div class="row-desc">
            Huddles have no calendar event. When on, every huddle records from join to leave.
          </div>
          {slack.error !== null && (
            <div class="row-desc error" role="alert">{`Could not save: ${slack.error}`}</div>
          )}
        </SettingRow>
      </ul>
    </>
  );
}

function RecordingsSection({ status, os }: { status: Status; os: Os }) {
  const manager = fileManagerName(os);
  const [revealFailure, reveal] = useRevealFailure(manager);

  return (
    <>
      <h2 class="section-head">Recordings</h2>
      <ul class="group">
        <SettingRow
          symbol={<SymbolTile tone="grey"><Folder /></SymbolTile>}
          title="Save to"
          controls={
            <button
              class="btn small"
              onClick={() =>
                reveal(bridge.revealRecordingsFolder(), `The recordings folder is ${status.recordingsFolder}.`)
              }
            >
              {`Show in ${manager}`}
            </button>
          }
        >
          <div class="row-desc path" title={status.recordingsFolder}>
            {status.recordingsFolder}
          </div>
          {revealFailure !== null && (
            <div class="row-desc error" role="alert">
              {revealFailure}
            </div>
          )}
        </SettingRow>
      </ul>
    </>
  );
}

function AccountSection({ status, clock }: { status: Status; clock: number }) {
  const account = accountRow(status.account, status.lastSynced, clock, status.tokenUnreadable ?? null);

  return (
    <>
      <h2 class="section-head">Google account</h2>
      <ul class="group">
        <li class="row" data-account={status.account} tabIndex={-1}>
          <span class="symbol google"><GoogleMark /></span>
          <div class="row-main">
            <div class="row-title">{account.title}</div>
            <div class="row-desc">{account.description}</div>
          </div>
          {account.buttons.map((b) => (
            <AccountAction key={b} button={b} />
          ))}
        </li>
      </ul>
    </>
  );
}

function PermissionsSection({ steps, onFix }: { steps: Step[]; onFix: () => void }) {
  const permissions = steps.filter((s) => s.key !== 'google');

  return (
    <>
      {permissions.length > 0 && (
        <>
          <h2 class="section-head">Permissions</h2>
          <ul class="group">
            {permissions.map((step) => (
              <li key={step.key} class="row" data-step={step.key}>
                <StepSymbol step={step.key} />
                <div class="row-main">
                  <div class="row-title">{step.title}</div>
                </div>
                {step.state.done ? (
                  <span class="pill ok">{step.state.label}</span>
                ) : (
                  <>
                    <span class="pill miss">{step.state.blocks ? 'Missing' : 'Not running'}</span>
                    <button class="btn small primary" onClick={onFix}>
                      Fix…
                    </button>
                  </>
                )}
              </li>
            ))}
          </ul>
        </>
      )}
    </>
  );
}

function AccountAction({ button }: { button: AccountButton }) {
  // The account's next state may offer other buttons, or none while the browser signs in: the
  // row, which tells that state, keeps the focus.
  const successor = () => {
    const row = document.querySelector<HTMLElement>('[data-account]');
    return row?.querySelector<HTMLElement>('button') ?? row;
  };
  if (button === 'signOut') {
    return (
      <CommandButton class="btn small" busy={false} successor={successor} onClick={() => void bridge.signOut().catch(() => {})}>
        Sign Out
      </CommandButton>
    );
  }
  return (
    <CommandButton class="btn small primary" busy={false} successor={successor} onClick={() => void bridge.signIn().catch(() => {})}>
      {button === 'signIn' ? 'Sign In…' : 'Sign In Again…'}
    </CommandButton>
  );
}

/** The open-at-login value, fetched when shown and on focus; only the newest answer counts. */
function useOpenAtLogin(alive: { current: boolean }) {
  const [value, setValue] = useState<OpenAtLogin | null>(null);
  const [changing, setChanging] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const requests = useRef(0);
  const inChange = useRef(false);

  const fetch = useCallback(async (keepError: boolean) => {
    const n = ++requests.current;
    try {
      const answer = await bridge.openAtLogin();
      if (alive.current && n === requests.current) {
        setValue(answer);
        if (!keepError) setError(null);
      }
    } catch {
      // The next fetch tells.
    }
  }, []);

  useRefresh(
    () => {
      if (!inChange.current) void fetch(false);
    },
    { focus: true },
  );

  const change = async (on: boolean) => {
    const n = ++requests.current;
    inChange.current = true;
    setChanging(true);
    setError(null);
    try {
      const answer = await bridge.setOpenAtLogin(on);
      if (alive.current && n === requests.current) setValue(answer);
    } catch (e) {
      if (alive.current) {
        setError(errorText(e));
        void fetch(true);
      }
    } finally {
      inChange.current = false;
      if (alive.current) setChanging(false);
    }
  };

  return { value, changing, error, change: (on: boolean) => void change(on) };
}

const SymbolTile = ({ tone, children }: { tone: string; children: ComponentChildren }) => (
  <span class={`symbol ${tone}`}>{children}</span>
);

/** A row of a settings group: descriptions under the title, the controls at the right. */
function SettingRow(props: {
  symbol: ComponentChildren;
  title: string;
  controls: ComponentChildren;
  children?: ComponentChildren;
}) {
  return (
    <li class="row">
      {props.symbol}
      <div class="row-main">
        <div class="row-title">{props.title}</div>
        {props.children}
      </div>
      {props.controls}
    </li>
  );
}

interface SwitchProps {
  on: boolean;
  label: string;
  /** A change runs. */
  busy: boolean;
  disabled?: boolean;
  onChange: (on: boolean) => void;
}

function Switch({ on, label, busy, disabled = false, onChange }: SwitchProps) {
  return (
    <CommandButton
      role="switch"
      aria-checked={on}
      aria-label={label}
      class={busy ? 'switch busy' : 'switch'}
      busy={busy}
      disabled={disabled}
      onClick={() => onChange(!on)}
    >
      <span class="knob" />
    </CommandButton>
  );
}

interface StepperProps {
  value: number;
  min: number;
  max: number;
  label: string;
  onCommit: (value: number) => void;
}

/** A number of minutes: typing changes the text only; Enter, leaving or an arrow commits. */
function Stepper({ value, min, max, label, onCommit }: StepperProps) {
  const [text, setText] = useState(String(value));
  useEffect(() => setText(String(value)), [value]);

  const commit = (typed: string) => {
    const next = stepperValue(typed, min, max);
    if (next === null) {
      setText(String(value));
      return;
    }
    setText(String(next));
    if (next !== value) onCommit(next);
  };

  return (
    <span class="stepper">
      <input
        inputMode="numeric"
        aria-label={label}
        value={text}
        onInput={(e) => setText(e.currentTarget.value)}
        role="spinbutton"
        aria-valuemin={min}
        aria-valuemax={max}
        aria-valuenow={value}
        onKeyDown={(e) => {
          if (e.key === 'Enter') commit(e.currentTarget.value);
          else if (e.key === 'Escape') setText(String(value));
          else if (e.key === 'ArrowUp' || e.key === 'ArrowDown') {
            // From what is typed, as the arrow buttons would after Enter.
            e.preventDefault();
            const from = stepperValue(e.currentTarget.value, min, max) ?? value;
            commit(String(from + (e.key === 'ArrowUp' ? 1 : -1)));
          }
        }}
        onBlur={(e) => commit(e.currentTarget.value)}
      />
      <span class="unit">min</span>
      <span class="arrows">
        <button aria-label={`${label} up`} onClick={() => commit(String(value + 1))}>
          ▲
        </button>
        <button aria-label={`${label} down`} onClick={() => commit(String(value - 1))}>
          ▼
        </button>
      </span>
    </span>
  );
}
