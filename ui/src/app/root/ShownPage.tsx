// The page the route names, with what it needs from the root.

import { useCallback, useEffect, useRef } from 'preact/hooks';
import type { Route } from '../../model/root';
import type { Gate, Step, StepKey } from '../../model/setup';
import type { PermissionRow, Status } from '../../model/types';
import type { Os } from '../../runtime';
import { focusPageHeading } from '../hooks';
import { MeetingPage } from '../Meeting';
import { RecordingsPage } from '../Recordings';
import { SettingsPage } from '../Settings';
import { SetupPage } from '../Setup';
import { UpcomingPage } from '../Upcoming';

interface Props {
  shown: Route;
  status: Status;
  steps: Step[];
  gate: Gate;
  os: Os;
  clock: number;
  setRows: (rows: PermissionRow[], asked?: StepKey) => void;
  patch: (members: Partial<Status>) => void;
  navigate: (to: Route) => void;
  onDone: () => void;
}

export function ShownPage({ shown, status, steps, gate, os, clock, setRows, patch, navigate, onDone }: Props) {
  const fix = useCallback(() => navigate('setup'), [navigate]);
  const openMeeting = useCallback((id: string) => navigate({ meeting: id }), [navigate]);
  // Back lands on the row of the meeting left, where the user goes on from.
  const left = useRef<string | null>(null);
  const backToRecordings = useCallback(() => {
    left.current = typeof shown === 'string' ? null : shown.meeting;
    navigate('recordings');
  }, [navigate, shown]);
  const key = typeof shown === 'string' ? shown : `meeting ${shown.meeting}`;
  // Cleared as the render leaves Recordings, not in an effect: a Back pressed before the meeting
  // page's effects ran flushes them first, and that stale clearing would forget the row.
  if (key !== 'recordings') left.current = null;
  // What had the focus went with the page it was on: the new page's heading takes it (not the
  // first page, where the keyboard starts from the top).
  const first = useRef(true);
  useEffect(() => {
    if (!first.current) focusPageHeading();
    first.current = false;
  }, [key]);

  if (typeof shown !== 'string') {
    return (
      <MeetingPage
        key={shown.meeting}
        id={shown.meeting}
        cloud={status.cloud}
        clock={clock}
        onBack={backToRecordings}
      />
    );
  }
  if (shown === 'setup') return <SetupPage steps={steps} gate={gate} setRows={setRows} onDone={onDone} />;
  if (shown === 'upcoming') return <UpcomingPage status={status} gate={gate} clock={clock} onFix={fix} />;
  if (shown === 'recordings') {
    return (
      <RecordingsPage
        gate={gate}
        cloud={status.cloud}
        recordingsFolder={status.recordingsFolder}
        os={os}
        clock={clock}
        onFix={fix}
        onOpen={openMeeting}
        returnTo={left.current}
      />
    );
  }
  return (
    <SettingsPage
      status={status}
      steps={steps}
      gate={gate}
      os={os}
      clock={clock}
      patch={patch}
      onFix={fix}
    />
  );
}
