// The page the route names, with what it needs from the root.

import { useCallback } from 'preact/hooks';
import type { Route } from '../../model/root';
import type { Gate, Step } from '../../model/setup';
import type { PermissionRow, Status } from '../../model/types';
import type { Os } from '../../runtime';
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
  setRows: (rows: PermissionRow[]) => void;
  patch: (members: Partial<Status>) => void;
  navigate: (to: Route) => void;
  onDone: () => void;
}

export function ShownPage({ shown, status, steps, gate, os, clock, setRows, patch, navigate, onDone }: Props) {
  const fix = useCallback(() => navigate('setup'), [navigate]);
  const openMeeting = useCallback((id: string) => navigate({ meeting: id }), [navigate]);
  const backToRecordings = useCallback(() => navigate('recordings'), [navigate]);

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
        os={os}
        clock={clock}
        onFix={fix}
        onOpen={openMeeting}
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
