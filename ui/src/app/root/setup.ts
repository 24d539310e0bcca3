// The setup steps and gate from the status and the permission rows, and first-run setup
// finished by itself once nothing blocks it.

import { useCallback, useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { bridge } from '../../bridge/bridge';
import { platformRows, unkeptShare } from '../../model/platform';
import type { Route } from '../../model/root';
import { gate as gateOf, readyToFinish, setupSteps, type StepKey } from '../../model/setup';
import type { PermissionRow, Status } from '../../model/types';
import type { Os } from '../../runtime';

const finishRetryMs = 3000;

/**
 * The rows as Set up's requests answer them, and whether the last screen share it asked for was
 * not kept by the desktop (on Linux a grant is kept only when the share is remembered).
 */
export function useAnsweredRows(setRows: (rows: PermissionRow[]) => void) {
  const [unkeptShare, setUnkeptShare] = useState(false);
  const answered = useCallback(
    (rows: PermissionRow[], asked?: StepKey) => {
      setRows(rows);
      if (asked === 'screenRecording')
        setUnkeptShare(rows.find((r) => r.id === 'screenRecording')?.state !== 'granted');
    },
    [setRows],
  );
  return { answered, unkeptShare };
}

export function useSetup(
  status: Status | null,
  rows: PermissionRow[] | null,
  os: Os,
  browser: string | null,
  unkept = false,
) {
  const steps = useMemo(() => {
    if (!status || !rows) return null;
    const steps = setupSteps(
      status.account,
      platformRows(rows, os, browser),
      status.signInFailure ?? null,
      status.tokenUnreadable ?? null,
    );
    return unkept && os === 'linux' ? steps.map(unkeptShare) : steps;
  }, [status?.account, status?.signInFailure, status?.tokenUnreadable, rows, os, browser, unkept]);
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
