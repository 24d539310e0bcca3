// The application root: the sidebar, the page the route names and the cloud notice, over the
// status, route, permission rows, clock and setup state of ./root.

import { useCallback, useEffect, useMemo, useState } from 'preact/hooks';
import { bridge } from '../bridge/bridge';
import { sectionOf, type Route } from '../model/root';
import type { Os } from '../runtime';
import { CloudNotice } from './CloudNotice';
import { PlatformContext } from './platform';
import { useClock } from './root/clock';
import { usePermissionRows } from './root/permissions';
import { useRoute } from './root/route';
import { useAnsweredRows, useFinishSetup, useSetup } from './root/setup';
import { ShownPage } from './root/ShownPage';
import { useStatus } from './root/status';
import { useStopping } from './root/stopping';
import { Sidebar } from './Sidebar';

export function App({
  os,
  browser = null,
  tray = true,
}: {
  os: Os;
  browser?: string | null;
  tray?: boolean;
}) {
  const { status, patch } = useStatus();
  const { route, navigate, setRoute } = useRoute();
  const section = sectionOf(route);
  const { rows, setRows } = usePermissionRows(section);
  const clock = useClock(status);
  const { stopping, stop } = useStopping(status);
  const { answered, unkeptShare } = useAnsweredRows(setRows);
  const { steps, gate, finishable } = useSetup(status, rows, os, browser, unkeptShare);
  const [acknowledged, setAcknowledged] = useState(false);

  const firstRun = gate?.kind === 'firstRun';
  const platform = useMemo(() => ({ os, browser, tray }), [os, browser, tray]);

  // First run keeps the Set up page; this is not a navigation.
  useEffect(() => {
    if (firstRun && sectionOf(route) !== 'setup') setRoute('setup');
  }, [firstRun, route]);

  const done = useFinishSetup(finishable, navigate);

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

  // One tree before and after the status: the sidebar's buttons stay, and keep the focus.
  if (!status || !rows || !steps || !gate) {
    return (
      <PlatformContext.Provider value={platform}>
        <div class="app">
          {sidebar}
          <main class="main" />
        </div>
      </PlatformContext.Provider>
    );
  }

  const shown: Route = firstRun ? 'setup' : route;
  return (
    <PlatformContext.Provider value={platform}>
      <div class="app">
        {sidebar}
        <main class="main">
          <ShownPage
            shown={shown}
            status={status}
            steps={steps}
            gate={gate}
            os={os}
            clock={clock}
            setRows={answered}
            patch={patch}
            navigate={navigate}
            onDone={done}
          />
        </main>
        {!firstRun && !acknowledged && status.cloud === 'noticePending' && (
          <CloudNotice os={os} onContinue={acknowledge} />
        )}
      </div>
    </PlatformContext.Provider>
  );
}
