// The application root: route, status, permission rows, clock and the stop action, and the
// choice of the page to show.

import { useCallback, useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { bridge } from '../bridge/bridge';
import {
  clockInterval,
  isSection,
  liveKeys,
  pendingSectionTaker,
  permissionsInterval,
  pruneStopping,
  sectionOf,
  sessionKey,
  StatusSequence,
  type Route,
} from '../model/root';
import { platformRows } from '../model/platform';
import { gate as gateOf, readyToFinish, setupSteps } from '../model/setup';
import type { LiveView, PermissionRow, Status } from '../model/types';
import type { Os } from '../runtime';
import { CloudNotice } from './CloudNotice';
import { MeetingPage } from './Meeting';
import { PlatformContext } from './platform';
import { RecordingsPage } from './Recordings';
import { SettingsPage } from './Settings';
import { SetupPage } from './Setup';
import { Sidebar } from './Sidebar';
import { UpcomingPage } from './Upcoming';

// Module scope: mounting the root again must not ask for the pending section again.
const takePendingSection = pendingSectionTaker();

const finishRetryMs = 3000;

export function App({ os, browser = null }: { os: Os; browser?: string | null }) {
  const [route, setRoute] = useState<Route>('upcoming');
  const [status, setStatus] = useState<Status | null>(null);
  const [rows, setRows] = useState<PermissionRow[] | null>(null);
  const [acknowledged, setAcknowledged] = useState(false);
  const [stopping, setStopping] = useState<ReadonlySet<string>>(() => new Set());
  const [finishRetry, setFinishRetry] = useState(0);
  const [clock, setClock] = useState(() => Date.now());
  const finishing = useRef(false);
  const retryTimer = useRef<ReturnType<typeof setTimeout>>();
  const navigations = useRef(0);

  const navigate = useCallback((to: Route) => {
    navigations.current += 1;
    setRoute(to);
  }, []);

  useEffect(() => {
    let alive = true;
    const sequence = new StatusSequence();
    const apply = (n: number, doc: Status) => {
      if (alive && sequence.accept(n)) setStatus(doc);
    };
    const listening = bridge.onStatus((doc) => apply(sequence.issue(), doc));
    void listening.then(() => {
      if (!alive) return;
      const n = sequence.issue();
      bridge.status().then(
        (doc) => apply(n, doc),
        () => {},
      );
    });
    return () => {
      alive = false;
      void listening.then((unlisten) => unlisten());
    };
  }, []);

  useEffect(() => () => clearTimeout(retryTimer.current), []);

  useEffect(() => {
    const listening = bridge.onNavigate((section) => {
      if (isSection(section)) navigate(section);
    });
    void takePendingSection(listening, bridge.takeSection, () => navigations.current, setRoute);
    return () => void listening.then((unlisten) => unlisten());
  }, [navigate]);

  const section = sectionOf(route);
  useEffect(() => {
    let alive = true;
    const ask = () =>
      bridge.permissions().then(
        (answer) => {
          if (alive) setRows(answer);
        },
        () => {},
      );
    void ask();
    const timer = setInterval(ask, permissionsInterval(section));
    window.addEventListener('focus', ask);
    return () => {
      alive = false;
      clearInterval(timer);
      window.removeEventListener('focus', ask);
    };
  }, [section]);

  const tick = clockInterval(status);
  useEffect(() => {
    setClock(Date.now());
    const timer = setInterval(() => setClock(Date.now()), tick);
    return () => clearInterval(timer);
  }, [tick]);

  const live = JSON.stringify(status ? liveKeys(status.live) : []);
  useEffect(() => {
    setStopping((prev) => pruneStopping(prev, JSON.parse(live) as string[]));
  }, [live]);

  const stop = useCallback((entry: LiveView) => {
    const key = sessionKey(entry.id);
    setStopping((prev) => new Set(prev).add(key));
    bridge.stopRecording(entry.id).catch(() =>
      setStopping((prev) => {
        if (!prev.has(key)) return prev;
        const next = new Set(prev);
        next.delete(key);
        return next;
      }),
    );
  }, []);

  const steps = useMemo(
    () =>
      status && rows
        ? setupSteps(status.account, platformRows(rows, os, browser), status.signInFailure ?? null)
        : null,
    [status?.account, status?.signInFailure, rows, os, browser],
  );
  const gate = useMemo(
    () => (status && steps ? gateOf(status.setupComplete, steps) : null),
    [status?.setupComplete, steps],
  );
  const finishable = gate !== null && steps !== null && readyToFinish(gate, steps);
  const firstRun = gate?.kind === 'firstRun';
  // A page that went through first-run setup belongs to a first install, not an update.
  const installed = useRef(false);
  const platform = useMemo(() => ({ os, browser }), [os, browser]);
  if (firstRun) installed.current = true;

  // First run keeps the Set up page; this is not a navigation.
  useEffect(() => {
    if (firstRun && sectionOf(route) !== 'setup') setRoute('setup');
  }, [firstRun, route]);

  // Finish first-run setup by itself once nothing blocks, again 3 s after each failure.
  useEffect(() => {
    if (!finishable || finishing.current) return;
    finishing.current = true;
    bridge.finishSetup().then(
      () => {
        finishing.current = false;
      },
      () => {
        finishing.current = false;
        retryTimer.current = setTimeout(() => setFinishRetry((n) => n + 1), finishRetryMs);
      },
    );
  }, [finishable, finishRetry]);

  const done = useCallback(() => {
    if (finishable) setFinishRetry((n) => n + 1);
    navigate('upcoming');
  }, [finishable, navigate]);

  const fix = useCallback(() => navigate('setup'), [navigate]);
  const openMeeting = useCallback((id: string) => navigate({ meeting: id }), [navigate]);
  const backToRecordings = useCallback(() => navigate('recordings'), [navigate]);
  // Shown at once; the next status document replaces it.
  const patch = useCallback(
    (members: Partial<Status>) => setStatus((held) => held && { ...held, ...members }),
    [],
  );

  const acknowledge = useCallback(() => {
    setAcknowledged(true);
    bridge.acknowledgeCloudNotice().catch(() => setAcknowledged(false));
  }, []);

  const sidebar = (
    <Sidebar
      route={firstRun ? 'setup' : section}
      gate={gate ?? { kind: 'ready' }}
      activity={status?.activity ?? null}
      live={status?.live ?? []}
      clock={clock}
      stopping={stopping}
      onNavigate={navigate}
      onStop={stop}
    />
  );

  if (!status || !rows || !steps || !gate) {
    return (
      <div class="app">
        {sidebar}
        <main class="main" />
      </div>
    );
  }

  const shown: Route = firstRun ? 'setup' : route;
  let page;
  if (typeof shown !== 'string') {
    page = (
      <MeetingPage
        key={shown.meeting}
        id={shown.meeting}
        cloud={status.cloud}
        clock={clock}
        onBack={backToRecordings}
      />
    );
  } else if (shown === 'setup') {
    page = <SetupPage steps={steps} gate={gate} setRows={setRows} onDone={done} />;
  } else if (shown === 'upcoming') {
    page = <UpcomingPage status={status} gate={gate} clock={clock} onFix={fix} />;
  } else if (shown === 'recordings') {
    page = (
      <RecordingsPage
        gate={gate}
        cloud={status.cloud}
        os={os}
        clock={clock}
        onFix={fix}
        onOpen={openMeeting}
      />
    );
  } else {
    page = (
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

  return (
    <PlatformContext.Provider value={platform}>
      <div class="app">
        {sidebar}
        <main class="main">{page}</main>
        {!firstRun && !acknowledged && status.cloud === 'noticePending' && (
          <CloudNotice os={os} firstInstall={installed.current} onContinue={acknowledge} />
        )}
      </div>
    </PlatformContext.Provider>
  );
}
