// The setup steps and gate from the status and the permission rows, and first-run setup
// finished by itself once nothing blocks it.

import { useCallback, useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { bridge } from '../../bridge/bridge';
import { platformRows } from '../../model/platform';
import type { Route } from '../../model/root';
import { gate as gateOf, readyToFinish, setupSteps } from '../../model/setup';
import type { PermissionRow, Status } from '../../model/types';
import type { Os } from '../../runtime';

const finishRetryMs = 3000;

export function useSetup(status: Status | null, rows: PermissionRow[] | null, os: Os, browser: string | null) {
  const steps = useMemo(
    () =>
      status && rows
        ? setupSteps(
            status.account,
            platformRows(rows, os, browser),
            status.signInFailure ?? null,
            status.tokenUnreadable ?? null,
          )
        : null,
    [status?.account, status?.signInFailure, status?.tokenUnreadable, rows, os, browser],
  );
  const gate = useMemo(
    () => (status && steps ? gateOf(status.setupComplete, steps) : null),
    [status?.setupComplete, steps],
  );
  const finishable = gate !== null && steps !== null && readyToFinish(gate, steps);
  return { steps, gate, finishable };
}

/**
 * Finishes first-run setup by itself once nothing blocks, again 3 s after each failure; the
 * answer is the Continue and Finish action, which also asks at once.
 */
export function useFinishSetup(finishable: boolean, navigate: (to: Route) => void) {
  const [finishRetry, setFinishRetry] = useState(0);
  const finishing = useRef(false);
  const retryTimer = useRef<ReturnType<typeof setTimeout>>();

  useEffect(() => () => clearTimeout(retryTimer.current), []);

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

  return useCallback(() => {
    if (finishable) setFinishRetry((n) => n + 1);
    navigate('upcoming');
  }, [finishable, navigate]);
}
