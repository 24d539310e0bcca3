// Section entries at the top, the recorder's live and next activity at the bottom.

import type { ComponentChildren } from 'preact';
import { durationClock, elapsedSeconds, platformLabel, startsIn, timeOfDay } from '../model/format';
import { losingLine, lostBrief } from '../model/loss';
import { sessionKey } from '../model/root';
import type { Gate } from '../model/setup';
import type { ActivityView, LiveView, Section } from '../model/types';
import { CommandButton } from './CommandButton';
import { dragWindow } from './hooks';
import { Calendar, Cog, Film, Warning } from './icons';

interface Props {
  route: Section;
  gate: Gate;
  activity: ActivityView | null;
  live: LiveView[];
  clock: number;
  stopping: ReadonlySet<string>;
  onNavigate: (section: Section) => void;
  onStop: (entry: LiveView) => void;
}

const entries: { section: Section; label: string; icon: () => ComponentChildren }[] = [
  { section: 'upcoming', label: 'Upcoming', icon: Calendar },
  { section: 'recordings', label: 'Recordings', icon: Film },
  { section: 'settings', label: 'Settings', icon: Cog },
];

export function Sidebar(props: Props) {
  const { route, gate, onNavigate } = props;
  const firstRun = gate.kind === 'firstRun';
  return (
    <nav class="sidebar" aria-label="Sections" onMouseDown={dragWindow}>
      <ul class="nav">
        {(route === 'setup' || gate.kind !== 'ready') && (
          <li>
            <button
              class="nav-item"
              aria-current={route === 'setup' ? 'page' : undefined}
              onClick={() => onNavigate('setup')}
            >
              <Warning />
              Set up
              {gate.kind === 'lost' && (
                <span class="badge" role="img" aria-label={`${gate.missing.length} turned off`}>
                  {gate.missing.length}
                </span>
              )}
            </button>
          </li>
        )}
        {entries.map(({ section, label, icon: Icon }) => (
          <li key={section}>
            <button
              class="nav-item"
              disabled={firstRun}
              aria-current={route === section ? 'page' : undefined}
              onClick={() => onNavigate(section)}
            >
              <Icon />
              {label}
            </button>
          </li>
        ))}
      </ul>
      <div class="cards">
        {props.live.length > 0
          ? props.live.map((entry) => (
              <LiveCard
                key={sessionKey(entry.id)}
                entry={entry}
                clock={props.clock}
                stopping={props.stopping.has(sessionKey(entry.id))}
                onStop={props.onStop}
              />
            ))
          : props.activity && <ActivityCard activity={props.activity} clock={props.clock} />}
      </div>
    </nav>
  );
}

function Card(props: {
  activity: string;
  label: string;
  dot?: string;
  title: string;
  children: ComponentChildren;
}) {
  return (
    <div class="card" data-activity={props.activity}>
      <div class="card-label">
        {props.dot && <span class={`dot ${props.dot}`} />}
        {props.label}
      </div>
      <div class="card-title" title={props.title}>
        {props.title}
      </div>
      {props.children}
    </div>
  );
}

function LiveCard(props: {
  entry: LiveView;
  clock: number;
  stopping: boolean;
  onStop: (entry: LiveView) => void;
}) {
  const { entry, clock, stopping } = props;
  if (entry.startedAt === null) {
    return (
      <Card activity="saving" label="Saving" dot="rec" title={entry.title}>
        <div class="card-sub">{platformLabel(entry.platform)}</div>
      </Card>
    );
  }
  return (
    <Card activity="recording" label="Recording" dot="rec pulse" title={entry.title}>
      <div class="card-elapsed">{durationClock(elapsedSeconds(entry.startedAt, clock))}</div>
      {lostBrief(entry.lost) && (
        <div class="card-sub losing" title={losingLine(entry.lost) ?? undefined}>
          {lostBrief(entry.lost)}
        </div>
      )}
      <CommandButton class="btn small danger" busy={stopping} onClick={() => props.onStop(entry)}>
        {stopping ? 'Stopping…' : 'Stop'}
      </CommandButton>
    </Card>
  );
}

function ActivityCard({ activity, clock }: { activity: ActivityView; clock: number }) {
  if (activity.kind === 'failed') {
    return (
      <Card activity="failed" label="Not recording" title={activity.session.title}>
        <div class="card-sub">{activity.reason}</div>
      </Card>
    );
  }
  if (activity.kind === 'watching') {
    const m = activity.meeting;
    return (
      <Card activity="watching" label="Watching" dot="watch pulse" title={m.title}>
        <div class="card-sub">{`${startsIn(m.start, clock)} · ${platformLabel(m.platform)}`}</div>
      </Card>
    );
  }
  if (activity.kind === 'idle' && activity.next) {
    const { meeting: m, opensAt } = activity.next;
    return (
      <Card activity="next" label="Next" title={m.title}>
        <div class="card-sub">
          {`${timeOfDay(m.start)} · ${platformLabel(m.platform)} · watching from ${timeOfDay(opensAt)}`}
        </div>
      </Card>
    );
  }
  return null;
}
