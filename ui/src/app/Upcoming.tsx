// Today's meetings with what the recorder will do about each.

import { useContext, useState } from 'preact/hooks';
import { bridge } from '../bridge/bridge';
import { longDate, platformLabel, timeOfDay } from '../model/format';
import { losingLine } from '../model/loss';
import { browserLabel } from '../model/platform';
import type { Gate } from '../model/setup';
import type { Status, UpcomingView } from '../model/types';
import {
  byStart,
  planPill,
  recordingElapsed,
  recordingLost,
  refreshKey,
  syncLine,
  watchNote,
} from '../model/upcoming';
import { AttentionBanner } from './AttentionBanner';
import { Frame } from './Frame';
import { useAlive, useRefresh } from './hooks';
import { PlatformContext } from './platform';

interface Props {
  status: Status;
  gate: Gate;
  clock: number;
  onFix: () => void;
}

export function UpcomingPage({ status, gate, clock, onFix }: Props) {
  const [list, setList] = useState<UpcomingView[] | null>(null);
  const alive = useAlive();
  const { os, browser } = useContext(PlatformContext);
  const automationBrowser = os === 'linux' ? browserLabel(os, browser) : undefined;
  const load = () => {
    bridge.recordings().then(
      (view) => {
        if (alive.current) setList(view.upcoming);
      },
      () => {},
    );
  };
  // A change of what the recorder is doing asks again at once and restarts the schedule.
  const key = refreshKey(status);
  useRefresh(load, { every: 30000, focus: true }, [key]);

  return (
    <Frame title="Upcoming">
      <AttentionBanner gate={gate} onFix={onFix} />
      <h2 class="section-head">
        {`Today, ${longDate(clock)}`}
        <span class="right">{syncLine(status.account, status.lastSynced, clock, status.tokenUnreadable ?? null)}</span>
      </h2>
      {list !== null &&
        (list.length === 0 ? (
          <p class="empty">No meetings with a Zoom or Meet link today.</p>
        ) : (
          <ul class="group">
            {byStart(list).map(({ meeting, plan }) => {
              const elapsed =
                plan.kind === 'recording'
                  ? recordingElapsed(meeting.eventId, status.live, clock)
                  : null;
              const pill = planPill(plan, elapsed, automationBrowser);
              const losing =
                plan.kind === 'recording' ? losingLine(recordingLost(meeting.eventId, status.live)) : null;
              const classes = ['row'];
              if (plan.kind === 'missed') classes.push('dim');
              if (plan.kind === 'recording') classes.push('live');
              const title = (
                <>
                  <span class="t" title={meeting.title}>
                    {meeting.title}
                  </span>
                  <span class="platform">{platformLabel(meeting.platform)}</span>
                </>
              );
              return (
                <li key={meeting.eventId} class={classes.join(' ')} data-plan={plan.kind}>
                  <span class="row-time">{timeOfDay(meeting.start)}</span>
                  {plan.kind === 'failed' ? (
                    // Not being recorded: the reason stands under the title while the meeting goes on.
                    <div class="row-main">
                      <div class="title-line">{title}</div>
                      <div class="row-desc error">{plan.reason}</div>
                    </div>
                  ) : losing !== null ? (
                    // Recording, but the machine is behind: what the file is missing so far.
                    <div class="row-main">
                      <div class="title-line">{title}</div>
                      <div class="row-desc losing">{losing}</div>
                    </div>
                  ) : (
                    <div class="row-main title-line">{title}</div>
                  )}
                  <span class={`pill ${pill.tone}`}>
                    {pill.dot && (
                      <span class={pill.dot === 'watch' ? 'dot watch pulse' : `dot ${pill.dot}`} />
                    )}
                    {pill.text}
                  </span>
                </li>
              );
            })}
          </ul>
        ))}
      <p class="note">{watchNote(status)}</p>
    </Frame>
  );
}
